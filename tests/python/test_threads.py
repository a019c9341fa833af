"""How glem's threads and the booster's behave on a shared machine, each
checked in a fresh interpreter: what an OpenMP runtime does depends on what
was loaded before it."""

import os
import subprocess
import sys

import pytest


def fresh_python(code: str) -> str:
    # The child counts its threads from its CPUs alone: a thread count the caller exported would decide them instead.
    environment = {name: value for name, value in os.environ.items() if name != "OMP_NUM_THREADS"}
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          env=environment).stdout.strip()


def test_the_boosters_limit_holds_on_the_first_fit_in_a_process():
    pytest.importorskip("sklearn")
    # The booster's runtime loads inside the limit, as on a process's first fit.
    threads = fresh_python(
        "from glem import conditional\n"
        "with conditional._threads_for(200):\n"
        "    import sklearn.ensemble, threadpoolctl\n"
        "    print(sorted({info['num_threads'] for info in threadpoolctl.threadpool_info()\n"
        "                  if info['user_api'] == 'openmp'}))")
    assert threads == "[1]"


@pytest.mark.parametrize("env, spin_count", [({}, "10000"), ({"GOMP_SPINCOUNT": "5"}, "5"),
                                             ({"OMP_WAIT_POLICY": "active"}, "30000000000")],
                         ids=["brief", "callers-spin", "callers-policy"])
def test_glems_runtime_spins_briefly_unless_the_caller_says_otherwise(env, spin_count):
    unset = {name: value for name, value in os.environ.items() if name not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    shown = subprocess.run([sys.executable, "-c", "import os, glem; print(os.environ.get('GOMP_SPINCOUNT'))"],
                           capture_output=True, text=True, check=True,
                           env={**unset, **env, "OMP_DISPLAY_ENV": "verbose"})
    assert f"GOMP_SPINCOUNT = '{spin_count}'" in shown.stderr
    # Child processes, and scikit-learn's runtime loaded later, inherit no setting of glem's.
    assert shown.stdout.strip() == env.get("GOMP_SPINCOUNT", "None")


def test_threads_follow_the_cpus_the_process_may_use():
    pytest.importorskip("threadpoolctl")
    # The mask narrows after glem's runtime has counted the host's cores: a fit's teams still follow it.
    shown = fresh_python(
        "import os, numpy as np, threadpoolctl\n"
        "from glem import _glem_cpp, frontend\n"
        "os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})\n"
        "frontend.fit_model(frontend.encode(np.random.default_rng(0).standard_normal((500, 3))))\n"
        "teams = {info['num_threads'] for info in threadpoolctl.threadpool_info() if info['user_api'] == 'openmp'}\n"
        "print(_glem_cpp.usable_cpu_count(), frontend.config(1000, 4).n_threads, sorted(teams))")
    assert shown == "1 1 [1]"
