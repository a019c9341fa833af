"""How the threads of glem's OpenMP runtime wait between parallel regions.

The runtime reads its wait policy once, from the environment, when it is
loaded. By default an idle thread spins for some 300,000 rounds before it
sleeps, which on a busy machine takes cores from the threads that have work:
at load 89 on 15 cores a 200,000-row expand took 2.14 s with that spin and
1.16 s with none. A brief spin hands work over between regions as quickly
and gives way under load (bench/wait_policy.py, 4 cores each shared with
three spinning processes: expand 1.88 s with the long spin, 1.13 s with the
brief one or none; reduce 3.01, 2.24 and 2.74 s). Only glem's runtime is
set: scikit-learn's booster brings its own copy, loaded later, whose many
short regions need their spin, and child processes inherit nothing. A
caller's own setting wins.
"""

import contextlib
import os

SPIN_COUNT = "10000"
_SETTINGS = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")


@contextlib.contextmanager
def brief_waits():
    """Within this block, an OpenMP runtime that loads spins briefly before it sleeps."""
    if any(name in os.environ for name in _SETTINGS):
        yield
        return
    os.environ["GOMP_SPINCOUNT"] = SPIN_COUNT
    try:
        yield
    finally:
        del os.environ["GOMP_SPINCOUNT"]
