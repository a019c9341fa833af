"""One fitted model queried from eight Python threads at once.

The bound calls release the interpreter lock, so the threads really run the
library side by side; every answer must equal the single-threaded one.
"""

import threading
import time

import numpy as np

from glem import GLEM

N_THREADS = 8
ROUNDS = 3
FITS_DEADLINE_SECONDS = 60

CALLS = {
    "reduce_indices": lambda m, X: m.reduce_indices(ratio=0.1, method="variance"),
    "expand": lambda m, X: m.expand(300),
    "apply": lambda m, X: m.apply(X),
    "compute_novelty": lambda m, X: m.compute_novelty(X[:400] + 0.1),
}


def test_threads_sharing_one_model_get_the_single_threaded_answers():
    rng = np.random.default_rng(11)
    X = rng.standard_normal((3000, 4)) * [1.0, 2.0, 0.5, 3.0]
    model = GLEM(n_threads=2).fit(X)
    alone = {name: call(model, X) for name, call in CALLS.items()}

    start = threading.Barrier(N_THREADS)
    answers = [[] for _ in range(N_THREADS)]
    failures = []

    def work(t):
        # Each thread starts at another call, so different calls overlap.
        names = list(CALLS)
        order = names[t % len(names):] + names[: t % len(names)]
        try:
            start.wait()
            for _ in range(ROUNDS):
                answers[t] += [(name, CALLS[name](model, X)) for name in order]
        except Exception as error:  # reported below, with the thread it came from
            failures.append((t, error))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(N_THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert failures == []
    for t in range(N_THREADS):
        assert len(answers[t]) == ROUNDS * len(CALLS)
        for name, answer in answers[t]:
            np.testing.assert_array_equal(answer, alone[name], err_msg=f"thread {t}, {name}")


def test_fits_racing_with_eight_querying_threads_never_show_half_a_fit():
    """Fits replace the model while eight threads query it: every answer is
    the whole answer of one fit or the other, and held arrays stay intact."""
    rng = np.random.default_rng(0)
    A = rng.normal(size=(1500, 4))
    B = A[:400] * 3 + 10
    probe = A[:25]
    looks = {
        "expand": lambda m: m.expand(80),
        "augment": lambda m: m.augment(10),
        "compute_novelty": lambda m: m.compute_novelty(probe),
        "apply": lambda m: m.apply(probe),
        "reduce_indices": lambda m: np.array(m.reduce_indices(n=15, method="variance")),
        "X_z_": lambda m: m.X_z_,
        "partition_ids_": lambda m: m.partition_ids_,
        "tree_": lambda m: m.tree_.feature_importances_,
    }

    def seen_by_a_fit_on(X):
        model = GLEM(n_threads=2).fit(X)
        return {name: look(model) for name, look in looks.items()}

    expected = [seen_by_a_fit_on(A), seen_by_a_fit_on(B)]
    model = GLEM(n_threads=2).fit(A)
    fitting = threading.Event()
    fitting.set()
    # Readers also stop at a deadline far beyond the test's normal run (about
    # a second), so fits starved by the readers fail the test, not hang it.
    deadline = time.monotonic() + FITS_DEADLINE_SECONDS
    failures, held = [], []

    def query(t):
        names = list(looks)
        try:
            while fitting.is_set() and time.monotonic() < deadline:
                for name in names[t % len(names):] + names[: t % len(names)]:
                    answer = looks[name](model)
                    if not any(np.array_equal(answer, e[name]) for e in expected):
                        failures.append((t, name))
                    if len(held) < 200:
                        held.append((name, answer, answer.copy()))
        except Exception as error:  # reported below, with the thread it came from
            failures.append((t, error))

    threads = [threading.Thread(target=query, args=(t,)) for t in range(N_THREADS)]
    for thread in threads:
        thread.start()
    for i in range(16):
        model.fit(B if i % 2 == 0 else A)
    fits_kept_pace = time.monotonic() < deadline
    fitting.clear()
    for thread in threads:
        thread.join()

    assert fits_kept_pace, f"16 fits did not end within {FITS_DEADLINE_SECONDS} s of eight querying threads"
    assert failures == []
    assert len(held) >= N_THREADS
    for name, answer, copy in held:
        np.testing.assert_array_equal(answer, copy, err_msg=name)
