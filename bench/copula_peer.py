"""The Gaussian-copula peer of bench/compare.py, run by the Python of .venv-peers:
copulas requires pandas<3, glem's environment runs pandas 3.

    copula_peer.py ROWS.npy N OUT.npy   fits on the rows, writes N synthetic rows to
                                        OUT.npy and prints its fit and sample times
                                        and peak memory as JSON
    copula_peer.py --versions           prints the versions it runs with as JSON
"""

import importlib.metadata
import json
import sys
import warnings

import numpy as np

from measuring import measured

VERSIONED = ("copulas", "pandas", "numpy", "scipy")


def synthesise(rows: np.ndarray, n: int):
    import pandas as pd
    from copulas.multivariate import GaussianMultivariate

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
    sample = measured(lambda: model.sample(n).to_numpy(np.float64))
    return fit, sample


def main():
    if sys.argv[1:] == ["--versions"]:
        print(json.dumps({name: importlib.metadata.version(name) for name in VERSIONED}))
        return
    rows_path, n, out_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    fit, sample = synthesise(np.load(rows_path), n)
    np.save(out_path, sample.result)
    print(json.dumps({"fit_seconds": fit.seconds, "fit_peak_mb": fit.peak_mb,
                      "sample_seconds": sample.seconds, "sample_peak_mb": sample.peak_mb}))


if __name__ == "__main__":
    main()
