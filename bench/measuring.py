"""Wall time and peak resident memory of one call in this process: what
bench/compare.py measures of glem and its peers, and what the peers that run in
an environment of their own measure there (bench/own_env_peers.py), alike."""

import time
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np


def _status_kib(field_name):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field_name + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field_name} missing from /proc/self/status")


@dataclass
class Run:
    seconds: float
    peak_mb: float  # resident memory above what the process held before the call
    result: object


# A call shorter than this is timed again (at most REPEATS times in all, and for about
# REPEATED_SECONDS), and its median time reported: one sub-millisecond call is mostly
# first-touch page faults and timer noise.
REPEATED_BELOW_SECONDS = 0.05
REPEATS = 21
REPEATED_SECONDS = 0.25


def measured(call: Callable[[], object]) -> Run:
    # Writing 5 to clear_refs resets the resident high-water mark to the current size,
    # so the mark after the call is this call's peak whatever ran before.
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    before = _status_kib("VmRSS")
    start = time.perf_counter()
    result = call()
    times = [time.perf_counter() - start]
    peak_mb = (_status_kib("VmHWM") - before) / 1024
    if times[0] < REPEATED_BELOW_SECONDS:
        while len(times) < REPEATS and sum(times) < REPEATED_SECONDS:
            start = time.perf_counter()
            call()
            times.append(time.perf_counter() - start)
    return Run(float(np.median(times)), peak_mb, result)
