"""How idle OpenMP threads wait in the benchmarks: set before any OpenMP runtime starts."""

import os


def wait_briefly():
    """glem's and scikit-learn's OpenMP runtimes are distinct, and they share two cores.
    Idle threads of one spinning at length while the other works slowed scikit-learn's
    booster more than tenfold; sleeping at once slows it as much, since each of its many
    short parallel regions then wakes its threads from sleep (digits' 10-class booster:
    1.8 s with a brief spin, 22 s without one). A brief spin, then sleep, keeps both fast."""
    os.environ.setdefault("OMP_WAIT_POLICY", "passive")
    os.environ.setdefault("GOMP_SPINCOUNT", "10000")
