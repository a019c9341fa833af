"""How glem's threads and the booster's behave on a shared machine, each
checked in a fresh interpreter: what an OpenMP runtime does depends on what
was loaded before it."""

import subprocess
import sys

import pytest


def fresh_python(code: str, **env) -> str:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          env=env or None).stdout.strip()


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
