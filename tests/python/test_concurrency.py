"""One fitted model queried from eight Python threads at once.

The bound calls release the interpreter lock, so the threads really run the
library side by side; every answer must equal the single-threaded one.
"""

import threading

import numpy as np

from glem import GLEM

N_THREADS = 8
ROUNDS = 3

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
