"""glem: learn a hierarchical partition of a numeric data set, then reduce it to a
representative subset or expand it with synthetic rows drawn partition by partition."""

from importlib.metadata import PackageNotFoundError, version

from ._openmp_waits import brief_waits

with brief_waits():
    from ._glem_cpp import (
        GENERATION_STRATEGIES,
        GLEM,
        REDUCTION_METHODS,
        SETTING_NAMES,
        SPLIT_STRATEGIES,
        TARGET_MODES,
        GLEMConfig,
        ParamRecommendation,
        PartitionInfo,
        PartitionTree,
        centroid_fps,
        compute_pairwise_target,
        medoid_fps,
    )
from .frontend import augment, expand, reduce

try:
    __version__ = version("glem")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0.0.0"

__all__ = [
    "GENERATION_STRATEGIES",
    "GLEM",
    "REDUCTION_METHODS",
    "SETTING_NAMES",
    "SPLIT_STRATEGIES",
    "TARGET_MODES",
    "augment",
    "expand",
    "reduce",
    "GLEMConfig",
    "ParamRecommendation",
    "PartitionInfo",
    "PartitionTree",
    "centroid_fps",
    "compute_pairwise_target",
    "medoid_fps",
    "__version__",
]
