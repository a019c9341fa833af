"""How long glem.expand and glem.reduce of a 200,000-row table take under each
wait policy of glem's OpenMP runtime, on idle cores and on cores shared with
busy processes, all in one run.

The work runs in a child process confined to --cpus cores; "busy" runs
--busy-per-core spinning processes on each of those cores beside it, so the
load stays on those cores and off the rest of a shared machine. Policies:
  runtime default   GOMP_SPINCOUNT=300000, the runtime's own spin before it sleeps
  passive           OMP_WAIT_POLICY=passive: sleep at once
  glem              nothing set: glem's brief spin (glem._openmp_waits)

Run: .venv/bin/python bench/wait_policy.py [--cpus 4] [--busy-per-core 3] [--repeats 3]
Prints a markdown table of the best time of each cell and its ratio to glem's.
"""

import argparse
import os
import subprocess
import sys
import time

POLICIES = {"runtime default": {"GOMP_SPINCOUNT": "300000"}, "passive": {"OMP_WAIT_POLICY": "passive"}, "spin 1000": {"GOMP_SPINCOUNT": "1000"}, "glem": {}}

WORK = """
import sys, time
import numpy as np
import glem
rng = np.random.default_rng(0)
X = rng.standard_normal((200_000, 8)) + rng.integers(0, 4, (200_000, 1))
call = {"expand": lambda: glem.expand(X, 200_000), "reduce": lambda: glem.reduce(X, ratio=0.1)}[sys.argv[1]]
start = time.perf_counter()
call()
print(time.perf_counter() - start)
"""


def timed(call: str, policy: dict, cpus: list[int]) -> float:
    env = {name: value for name, value in os.environ.items() if name not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    env.update(policy)
    command = ["taskset", "-c", ",".join(map(str, cpus)), sys.executable, "-c", WORK, call]
    return float(subprocess.run(command, env=env, capture_output=True, text=True, check=True).stdout)


def busy(cpus: list[int], per_core: int) -> list[subprocess.Popen]:
    return [subprocess.Popen(["taskset", "-c", str(cpu), sys.executable, "-c", "while True: pass"])
            for cpu in cpus for _ in range(per_core)]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpus", type=int, default=4)
    parser.add_argument("--busy-per-core", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    cpus = sorted(os.sched_getaffinity(0))[-args.cpus:]
    best = {}
    for load in ("idle", "busy"):
        spinners = busy(cpus, args.busy_per_core) if load == "busy" else []
        try:
            time.sleep(0.5 if spinners else 0)
            for _ in range(args.repeats):  # policies interleaved, so a change in the machine's load hits all alike
                for call in ("expand", "reduce"):
                    for name, policy in POLICIES.items():
                        key = (load, call, name)
                        best[key] = min(best.get(key, float("inf")), timed(call, policy, cpus))
        finally:
            for spinner in spinners:
                spinner.kill()
                spinner.wait()
    print(f"{args.cpus} cores; busy: {args.busy_per_core} spinning processes per core; best of {args.repeats}\n")
    print("| load | call | " + " | ".join(f"{name} (s)" for name in POLICIES) + " | default / glem | passive / glem |")
    print("|---|---|" + "---|" * (len(POLICIES) + 2))
    for load in ("idle", "busy"):
        for call in ("expand", "reduce"):
            times = [best[(load, call, name)] for name in POLICIES]
            mine = best[(load, call, "glem")]
            print(f"| {load} | {call} | " + " | ".join(f"{t:.2f}" for t in times)
                  + f" | {times[0] / mine:.2f} | {times[1] / mine:.2f} |")


if __name__ == "__main__":
    main()
