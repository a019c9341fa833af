"""glem (Generative Local Expansion Model): native C++ backend of the glem package"""

from collections.abc import Buffer, Sequence
from typing import Literal, Self, overload

import numpy as np
import numpy.typing as npt

_Matrix = npt.ArrayLike  # anything convertible to a 2-D float64 array
_Setting = bool | int | float | str

REDUCTION_METHODS: tuple[str, ...]
GENERATION_STRATEGIES: tuple[str, ...]
SPLIT_STRATEGIES: tuple[str, ...]
TARGET_MODES: tuple[str, ...]
SETTING_NAMES: tuple[str, ...]

class GLEMConfig:
    n_partitions: int
    min_samples_leaf: int
    max_depth: int
    n_bins: int
    n_threads: int
    random_state: int
    y_weight: float
    auto_tune: bool
    bandwidth: str
    split_strategy: str
    l2_regularization: float
    l1_regularization: float
    target_mode: str
    generation_strategy: str
    skip_expander: bool
    feature_fraction: float
    min_split_gain: float
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, **settings: _Setting) -> None: ...

class PartitionInfo:
    @property
    def id(self) -> int: ...
    @property
    def size(self) -> int: ...
    @property
    def mean_abs_z(self) -> float: ...
    @property
    def variance(self) -> float: ...

class ParamRecommendation:
    @property
    def n_partitions(self) -> int: ...
    @property
    def min_samples_leaf(self) -> int: ...

class PartitionTree:
    def apply(self, X: _Matrix) -> npt.NDArray[np.int32]: ...
    @property
    def feature_importances_(self) -> npt.NDArray[np.float64]: ...
    @property
    def n_leaves(self) -> int: ...

class GLEM:
    @overload
    def __init__(self, config: GLEMConfig = ...) -> None: ...
    @overload
    def __init__(self, config: GLEMConfig = ..., **settings: _Setting) -> None: ...
    def fit(
        self, X: _Matrix, y: npt.ArrayLike | None = None, feature_types: Sequence[str] | None = None
    ) -> Self: ...
    @overload
    def reduce(
        self,
        n: int | None = None,
        ratio: float | None = None,
        method: str = "centroid_fps",
        variance_weighted: bool = True,
        n_parts: int | None = None,
        with_weights: Literal[False] = False,
        covering: bool = False,
    ) -> npt.NDArray[np.float64]: ...
    @overload
    def reduce(
        self,
        n: int | None = None,
        ratio: float | None = None,
        method: str = "centroid_fps",
        variance_weighted: bool = True,
        n_parts: int | None = None,
        *,
        with_weights: Literal[True],
        covering: bool = False,
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...
    @overload
    def reduce_indices(
        self,
        n: int | None = None,
        ratio: float | None = None,
        method: str = "centroid_fps",
        variance_weighted: bool = True,
        n_parts: int | None = None,
        with_weights: Literal[False] = False,
        covering: bool = False,
    ) -> list[int]: ...
    @overload
    def reduce_indices(
        self,
        n: int | None = None,
        ratio: float | None = None,
        method: str = "centroid_fps",
        variance_weighted: bool = True,
        n_parts: int | None = None,
        *,
        with_weights: Literal[True],
        covering: bool = False,
    ) -> tuple[list[int], npt.NDArray[np.float64]]: ...
    def reduce_by_group(
        self,
        groups: npt.ArrayLike,
        n: int | None = None,
        ratio: float | None = None,
        floor: int = 0,
        square_root_shares: bool = False,
        method: str = "kernel_herding",
    ) -> tuple[list[int], npt.NDArray[np.float64]]: ...
    def expand(
        self,
        n: int,
        variance_weighted: bool = True,
        bandwidth: float | None = None,
        generation_strategy: str = "epanechnikov",
        adaptive_bandwidth: bool = False,
        n_parts: int | None = None,
        seed: int | None = None,
    ) -> npt.NDArray[np.float64]: ...
    def augment(
        self, n: int, variance_weighted: bool = True, n_parts: int | None = None
    ) -> npt.NDArray[np.float64]: ...
    def prepare_expander(self) -> Self: ...
    def get_partitions(self) -> list[PartitionInfo]: ...
    def compute_novelty(self, X: _Matrix) -> npt.NDArray[np.float64]: ...
    def apply(self, X: _Matrix) -> npt.NDArray[np.int32]: ...
    def _to_z(self, X: _Matrix) -> npt.NDArray[np.float64]: ...
    @property
    def X_z_(self) -> npt.NDArray[np.float64]: ...
    @property
    def partition_ids_(self) -> npt.NDArray[np.int32]: ...
    @property
    def unique_partitions_(self) -> list[int]: ...
    @property
    def tree_(self) -> PartitionTree: ...
    @staticmethod
    def recommend_params(X: _Matrix) -> ParamRecommendation: ...
    @property
    def fitted_(self) -> bool: ...
    @property
    def config_(self) -> GLEMConfig: ...
    def to_bytes(self) -> bytes: ...
    @staticmethod
    def from_bytes(data: Buffer) -> GLEM: ...
    def __getstate__(self) -> bytes: ...
    def __setstate__(self, state: bytes) -> None: ...

def compute_pairwise_target(X_z: _Matrix) -> npt.NDArray[np.float64]:
    """Pairwise interaction target. O(n·d²). Returns z-scored n-vector."""

def centroid_fps(X: _Matrix, budget: int) -> list[int]:
    """Centroid-seeded FPS. Returns vector of local indices."""

def medoid_fps(X: _Matrix, budget: int) -> list[int]:
    """Medoid-seeded FPS. Returns vector of local indices."""

def usable_cpu_count() -> int:
    """CPUs this process may run on: its affinity mask, or fewer under a container's CPU quota."""
