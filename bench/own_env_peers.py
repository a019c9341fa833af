"""The peers of bench/compare.py that run in environments of their own, run by the
Python of that environment: copulas requires pandas<3 (.venv-peers), SDV's
synthesizers need PyTorch's CPU build, which installs only for some interpreters
(.venv-torch-peers).

    own_env_peers.py PEER IN N OUT   fits the peer on the rows in IN, writes N synthetic
                                     rows to OUT and prints its fit and sample times and
                                     peak memory as JSON on its last line; a line
                                     "ready" comes first, once the peer's packages are
                                     imported, so the caller times the calls alone
    own_env_peers.py --versions      prints the versions this environment runs with

A peer that takes a matrix reads and writes .npy files; one that takes a table reads
and writes Parquet files (categories stay categories, missing cells stay missing).
"""

import importlib.metadata
import json
import os
import sys
import warnings

import numpy as np

from measuring import Run, measured

VERSIONED = ("copulas", "sdv", "ctgan", "torch", "ForestDiffusion", "xgboost", "pandas", "numpy", "scipy")
# ForestDiffusion's smallest documented settings: its defaults (50 noise levels, 100
# noisy copies of each row) did not finish on 2 cores.
FOREST_FLOW_SETTINGS = dict(n_t=10, duplicate_K=10)
# As many threads as glem gets (compare.py sets OMP_NUM_THREADS for its children too).
THREADS = int(os.environ.get("OMP_NUM_THREADS", "2"))


def ready():
    print("ready", flush=True)


def gaussian_copula_matrix(rows: np.ndarray, n: int) -> tuple[Run, Run]:
    import pandas as pd
    from copulas.multivariate import GaussianMultivariate

    ready()
    frame = pd.DataFrame(rows, columns=[f"c{j}" for j in range(rows.shape[1])])
    # Beta marginals, the usual synthesizer default: the package's own default tries
    # several families per column, its kernel-density one among them, which did not
    # finish on 58,000 rows within 12 GB.
    model = GaussianMultivariate(distribution="copulas.univariate.BetaUnivariate", random_state=0)
    with warnings.catch_warnings():
        # The beta fit of a skewed or discrete column warns of slow convergence; the
        # benchmark's measures show what that costs.
        warnings.simplefilter("ignore", RuntimeWarning)
        fit = measured(lambda: model.fit(frame))
    return fit, measured(lambda: model.sample(n).to_numpy(np.float64))


def sdv_synthesizer(synthesizer):
    """One of SDV's single-table synthesizers at its defaults, on the table's own
    metadata as SDV detects it."""

    def synthesise(table, n: int) -> tuple[Run, Run]:
        import pandas as pd
        import torch
        from sdv import single_table
        from sdv.metadata import Metadata

        torch.set_num_threads(THREADS)
        ready()
        # Its CTGAN refuses pandas categories and asks for text columns instead. Its dates
        # must be in nanoseconds: microseconds, as pandas 3 writes them, came back as days
        # of January 1970.
        table = table.astype({name: object for name, column in table.items()
                              if isinstance(column.dtype, pd.CategoricalDtype)})
        table = table.astype({name: "datetime64[ns]" for name, column in table.items()
                              if pd.api.types.is_datetime64_any_dtype(column)})
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # advice on saving the metadata, on each column's transform
            model = getattr(single_table, synthesizer)(Metadata.detect_from_dataframes({"table": table}))
            # SDV 2 takes and gives tables by name, even one alone.
            fit = measured(lambda: model.fit({"table": table}))
            return fit, measured(lambda: model.sample(n)["table"])

    return synthesise


def forest_flow(table, n: int) -> tuple[Run, Run]:
    """ForestDiffusion's flow with XGBoost on the table as numbers: a text or category
    column as its codes (a missing cell a code of its own), two-valued columns as its
    binary ones, other whole-number columns as its integer ones, dates as nanoseconds,
    missing numbers as NaN, which its boosters take; models run THREADS at a time,
    XGBoost on one thread each."""
    import pandas as pd
    from ForestDiffusion import ForestDiffusionModel

    ready()
    labels = {name: pd.Categorical(column).categories for name, column in table.items()
              if isinstance(column.dtype, pd.CategoricalDtype) or column.dtype == object}
    dates = [name for name, column in table.items() if pd.api.types.is_datetime64_any_dtype(column)]
    X = np.column_stack([_as_numbers(table[name], labels.get(name)) for name in table.columns])
    kinds = {"cat_indexes": [], "bin_indexes": [], "int_indexes": []}
    for j, name in enumerate(table.columns):
        present = X[~np.isnan(X[:, j]), j]
        if len(np.unique(present)) == 2:
            kinds["bin_indexes"].append(j)
        elif name in labels:
            kinds["cat_indexes"].append(j)
        elif name not in dates and np.all(present == np.round(present)):
            kinds["int_indexes"].append(j)
    fit = measured(lambda: ForestDiffusionModel(X, diffusion_type="flow", model="xgboost", n_jobs=THREADS,
                                                nthread=1, seed=0, **FOREST_FLOW_SETTINGS, **kinds))

    def sample():
        synthetic = fit.result.generate(batch_size=n)
        return pd.DataFrame({name: _from_numbers(synthetic[:, j], table[name], labels.get(name))
                             for j, name in enumerate(table.columns)})

    return fit, measured(sample)


def _as_numbers(column, categories):
    import pandas as pd

    if categories is not None:
        codes = pd.Categorical(column, categories=categories).codes.astype(np.float64)
        codes[codes < 0] = len(categories)  # missing: a category of its own
        return codes
    if pd.api.types.is_datetime64_any_dtype(column):
        return np.where(column.isna(), np.nan, column.to_numpy("datetime64[ns]").astype(np.int64).astype(np.float64))
    return column.to_numpy(np.float64, na_value=np.nan)


def _from_numbers(values, like, categories):
    import pandas as pd

    if categories is not None:
        codes = np.clip(np.round(values), 0, len(categories)).astype(np.intp)
        codes[codes == len(categories)] = -1
        return pd.Categorical.from_codes(codes, categories=categories)
    if pd.api.types.is_datetime64_any_dtype(like):
        return pd.to_datetime(np.round(values).astype(np.int64), unit="ns").tz_localize(like.dt.tz)
    return values


TABLE_PEERS = {
    "sdv_gaussian_copula": sdv_synthesizer("GaussianCopulaSynthesizer"),
    "sdv_ctgan": sdv_synthesizer("CTGANSynthesizer"),
    "forest_flow": forest_flow,
}


def main():
    if sys.argv[1:] == ["--versions"]:
        versions = {}
        for name in VERSIONED:
            try:
                versions[name] = importlib.metadata.version(name)
            except importlib.metadata.PackageNotFoundError:
                pass
        print(json.dumps(versions))
        return
    peer, in_path, n, out_path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    if peer == "gaussian_copula_matrix":
        fit, sample = gaussian_copula_matrix(np.load(in_path), n)
        np.save(out_path, sample.result)
    else:
        import pandas as pd

        fit, sample = TABLE_PEERS[peer](pd.read_parquet(in_path), n)
        sample.result.to_parquet(out_path)
    print(json.dumps({"fit_seconds": fit.seconds, "fit_peak_mb": fit.peak_mb,
                      "sample_seconds": sample.seconds, "sample_peak_mb": sample.peak_mb}))


if __name__ == "__main__":
    main()
