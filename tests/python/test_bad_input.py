"""Bad input at the Python boundary.

Every case either gives the result of the sound conversion (integer, boolean,
float32, Fortran-ordered and sliced arrays become float64 matrices) or raises
one exception naming the problem. Either way the fitted model the call was
made on answers exactly as before.
"""

import pickle
import re
from collections import namedtuple

import numpy as np
import pytest

from glem import GLEM, GLEMConfig, PartitionTree

ROWS, COLS = 200, 3
SETTINGS = {"y_weight": 1.0, "n_threads": 2}

# The call must raise `exception` whose message matches `message` (a regular
# expression: exact texts go through `exactly`).
Refused = namedtuple("Refused", "exception message")
# The call must return what `reference(reference_model, X)` returns.
SameAs = namedtuple("SameAs", "reference")
# The call must return a result for which `check(result, X)` is true.
Satisfies = namedtuple("Satisfies", "check")


def exactly(text):
    return "^" + re.escape(text) + "$"


# The binding library's own words when an argument cannot be converted.
NOT_CONVERTIBLE = "incompatible function arguments"
NOT_CASTABLE = "Unable to cast"


def training_data():
    rng = np.random.default_rng(5)
    return rng.standard_normal((ROWS, COLS)) * [1.0, 4.0, 0.5] + [0.0, 2.0, -1.0]


def fitted_model(X):
    return GLEM(**SETTINGS).fit(X, X[:, 0] ** 2)


@pytest.fixture(scope="module")
def X():
    return training_data()


@pytest.fixture(scope="module")
def reference(X):
    return fitted_model(X)


@pytest.fixture
def model(X):
    return fitted_model(X)


def with_value(X, row, col, value):
    out = X.copy()
    out[row, col] = value
    return out


def state(model):
    """What a failed or read-only call must leave as it was."""
    return model.to_bytes(), model.expand(20).tobytes()


# Arrays whose conversion is sound: each must act as the float64 array NumPy
# makes of it.
CONVERSIONS = {
    "int64": lambda X: np.rint(X * 10).astype(np.int64),
    "bool": lambda X: X > 0.3,
    "float32": lambda X: X.astype(np.float32),
    "Fortran": np.asfortranarray,
    "slice": lambda X: X[::2, ::-1],
}


def as_float64(array):
    return np.ascontiguousarray(array, dtype=np.float64)


QUERIES = {
    "apply": lambda m, X: m.apply(X),
    "compute_novelty": lambda m, X: m.compute_novelty(X),
    "to_z": lambda m, X: m._to_z(X),
}


def fresh_fit(X, y=None, **settings):
    return GLEM(**{**SETTINGS, **settings}).fit(X, y)


def fit_then_overwrite(order):
    """A float64 array in either order reaches the fit as a view of the
    caller's memory; the model must hold its own rows, not that view."""

    def fit(model, X):
        given = np.array(X, order=order)
        fitted = fresh_fit(given)
        given[:] = 0.0
        return fitted

    return fit


def training_cases():
    cases = [
        ("NaN", lambda m, X: m.fit(with_value(X, 5, 1, np.nan)),
         Refused(ValueError, exactly("X holds a non-finite value (nan) in column 1, row 5"))),
        ("+inf", lambda m, X: m.fit(with_value(X, 0, 2, np.inf)),
         Refused(ValueError, exactly("X holds a non-finite value (inf) in column 2, row 0"))),
        ("-inf", lambda m, X: m.fit(with_value(X, ROWS - 1, 0, -np.inf)),
         Refused(ValueError, exactly(f"X holds a non-finite value (-inf) in column 0, row {ROWS - 1}"))),
        ("1-D is one column", lambda m, X: fresh_fit(X[:, 0]), SameAs(lambda r, X: fresh_fit(X[:, :1]))),
        ("3-D", lambda m, X: m.fit(X.reshape(ROWS // 2, COLS, 2)), Refused(TypeError, NOT_CONVERTIBLE)),
        ("empty", lambda m, X: m.fit(X[:0]), Refused(ValueError, exactly("Need at least 2 samples"))),
        ("one row", lambda m, X: m.fit(X[:1]), Refused(ValueError, exactly("Need at least 2 samples"))),
        ("y too short is ignored", lambda m, X: fresh_fit(X, X[:-1, 0]), SameAs(lambda r, X: fresh_fit(X))),
        ("y of strings", lambda m, X: m.fit(X, np.array(["a"] * ROWS)), Refused(RuntimeError, NOT_CASTABLE)),
        ("y of ints", lambda m, X: fresh_fit(X, np.arange(ROWS) % 7),
         SameAs(lambda r, X: fresh_fit(X, as_float64(np.arange(ROWS) % 7)))),
        ("y NaN", lambda m, X: m.fit(X, with_value(X, 3, 0, np.nan)[:, 0]),
         Refused(ValueError, exactly("y holds a non-finite value (nan) in row 3"))),
    ]
    for settings, message in [({"max_depth": 0}, "max_depth must be >= 1, got 0"),
                              ({"max_depth": -1}, "max_depth must be >= 1, got -1"),
                              ({"min_samples_leaf": -5}, "min_samples_leaf must be >= 1, got -5"),
                              ({"n_partitions": 0}, "n_partitions must be >= 1, got 0"),
                              ({"feature_fraction": float("nan")}, "feature_fraction must be in (0, 1], got nan"),
                              ({"feature_fraction": 0.0}, "feature_fraction must be in (0, 1], got 0"),
                              ({"l2_regularization": -1.0}, "l2_regularization must be finite and >= 0, got -1"),
                              ({"min_split_gain": float("inf")}, "min_split_gain must be finite and >= 0, got inf"),
                              ({"y_weight": float("nan")}, "y_weight must be finite and >= 0, got nan")]:
        cases.append((f"{settings}", lambda m, X, settings=settings: m.__class__(**settings).fit(X),
                      Refused(ValueError, exactly(message))))
    cases += [
        # Spreads computed without overflow: finite standardised rows and
        # finite synthetic rows of the right size, whatever the magnitude.
        ("a deviation of 1e155", lambda m, X: fresh_fit(with_value(X, 0, 0, 1e155)).expand(300),
         Satisfies(lambda rows, X: np.isfinite(rows).all() and np.abs(rows[:, 0]).max() > 1e150)),
        ("values near the largest double",
         lambda m, X: (lambda f: (f.X_z_, f.compute_novelty(X * 1e306 + 1.5e308)))(fresh_fit(X * 1e306 + 1.5e308)),
         Satisfies(lambda answers, X: np.isfinite(answers[0]).all() and (answers[1] == 0).all())),
        ("a range beyond the largest double", lambda m, X: m.fit(with_value(with_value(X, 0, 1, 1.7e308), 1, 1, -1.7e308)),
         Refused(ValueError, "^X column 1 spans more than the largest double")),
        # A tiny spread is a spread: the synthetic rows are as wide as the data.
        ("spreads of 1e-9", lambda m, X: fresh_fit(X * 1e-9).expand(3000),
         Satisfies(lambda rows, X: np.allclose(rows.std(axis=0), (X * 1e-9).std(axis=0), rtol=0.5))),
        ("n_threads 2**31-1 is capped", lambda m, X: fresh_fit(X, n_threads=2**31 - 1).expand(50),
         SameAs(lambda r, X: fresh_fit(X).expand(50))),
    ]
    for n_bins, message in [(0, "n_bins must be >= 2"), (1, "n_bins must be >= 2"),
                            (257, "n_bins must be <= 256"), (10**9, "n_bins must be <= 256")]:
        cases.append((f"n_bins {n_bins}", lambda m, X, n_bins=n_bins: fresh_fit(X, n_bins=n_bins),
                      Refused(ValueError, exactly(message))))
    cases += [(f"{name} overwritten after the fit", fit_then_overwrite(order), SameAs(lambda r, X: fresh_fit(X)))
              for name, order in (("Fortran", "F"), ("C-ordered", "C"))]
    for name, given in CONVERSIONS.items():
        cases.append((name, lambda m, X, given=given: fresh_fit(given(X)),
                      SameAs(lambda r, X, given=given: fresh_fit(as_float64(given(X))))))
    return [pytest.param(call, expected, id=f"fit: {name}") for name, call, expected in cases]


def nan_row_novelty(r, X):
    expected = r.compute_novelty(X[:4])
    expected[1] = np.nan
    return expected


def query_cases():
    params = [
        pytest.param(lambda m, X: m.compute_novelty(with_value(X[:4], 1, 2, np.nan)), SameAs(nan_row_novelty),
                     id="compute_novelty: a NaN row is NaN"),
        pytest.param(lambda m, X: m.compute_novelty(with_value(X[:4], 2, 0, -np.inf))[2],
                     SameAs(lambda r, X: np.inf), id="compute_novelty: an infinite row is infinitely far"),
        pytest.param(lambda m, X: m.tree_.apply(X[:, :0]),
                     Refused(ValueError, "^X has 0 columns but the tree splits on column"),
                     id="tree apply: too few columns"),
    ]
    for query_name, query in QUERIES.items():
        cases = [
            ("NaN and inf rows",
             lambda X: with_value(with_value(X[:6], 1, 0, np.nan), 4, 2, -np.inf), None),
            ("empty", lambda X: X[:0], None),
            ("one row", lambda X: X[:1], None),
            ("too few columns", lambda X: X[:, :2], Refused(ValueError, exactly("X has 2 columns, expected 3"))),
            ("too many columns", lambda X: np.hstack([X, X[:, :1]]),
             Refused(ValueError, exactly("X has 4 columns, expected 3"))),
            ("1-D", lambda X: X[0], Refused(ValueError, exactly("X has 1 columns, expected 3"))),
            ("3-D", lambda X: X.reshape(ROWS // 2, COLS, 2), Refused(TypeError, NOT_CONVERTIBLE)),
        ]
        cases += [(name, given, SameAs(lambda r, X, given=given, query=query: query(r, as_float64(given(X)))))
                  for name, given in CONVERSIONS.items()]
        for name, given, expected in cases:
            if expected is None:  # the same input on the untouched reference model
                expected = SameAs(lambda r, X, given=given, query=query: query(r, given(X)))
            params.append(pytest.param(lambda m, X, given=given, query=query: query(m, given(X)), expected,
                                       id=f"{query_name}: {name}"))
    return params


def count_cases():
    all_rows = SameAs(lambda r, X: r.reduce(n=ROWS))
    one_row = SameAs(lambda r, X: r.reduce(n=1))
    cases = [
        ("reduce n negative", lambda m, X: m.reduce(n=-5), one_row),
        ("reduce n 0", lambda m, X: m.reduce(n=0), one_row),
        ("reduce n largest int", lambda m, X: m.reduce(n=2**31 - 1), all_rows),
        ("reduce n beyond int", lambda m, X: m.reduce(n=2**31), Refused(TypeError, NOT_CONVERTIBLE)),
        ("reduce ratio 0", lambda m, X: m.reduce(ratio=0.0), one_row),
        ("reduce ratio negative", lambda m, X: m.reduce(ratio=-0.5), one_row),
        ("reduce ratio NaN", lambda m, X: m.reduce(ratio=float("nan")), one_row),
        ("reduce ratio 1e6", lambda m, X: m.reduce(ratio=1e6), all_rows),
        ("reduce n_parts negative", lambda m, X: m.reduce_indices(n_parts=-1),
         Refused(ValueError, exactly("n_parts must be >= 1 (or None for every partition), got -1"))),
        ("expand more rows than memory holds", lambda m, X: m.expand(2**31 - 1),
         Refused(MemoryError, "^2147483647 synthetic rows of 3 columns need about .* GB, more than this machine's")),
        ("augment more rows than memory holds", lambda m, X: m.augment(2**31 - 1),
         Refused(MemoryError, f"^{2**31 - 1 + ROWS} synthetic rows of 3 columns need about")),
        ("expand n negative", lambda m, X: m.expand(-5), SameAs(lambda r, X: np.empty((0, COLS)))),
        ("expand n beyond int", lambda m, X: m.expand(10**12), Refused(TypeError, NOT_CONVERTIBLE)),
        ("augment n negative", lambda m, X: m.augment(-5), SameAs(lambda r, X: X)),
    ]
    return [pytest.param(call, expected, id=name) for name, call, expected in cases]


# An object the binding made without running its constructor.
UNINITIALISED = {
    "__new__": lambda: GLEM.__new__(GLEM),
    "pickle without state": lambda: pickle.loads(b"\x80\x02cglem._glem_cpp\nGLEM\n)\x81."),
}
NOT_INITIALISED = "^GLEM object is not initialised"


def uninitialised_cases():
    calls = {
        "expand": lambda u, X: u.expand(5),
        "augment": lambda u, X: u.augment(5),
        "reduce": lambda u, X: u.reduce(),
        "reduce_indices": lambda u, X: u.reduce_indices(),
        "apply": lambda u, X: u.apply(X),
        "compute_novelty": lambda u, X: u.compute_novelty(X),
        "get_partitions": lambda u, X: u.get_partitions(),
        "fit": lambda u, X: u.fit(X),
        "to_bytes": lambda u, X: u.to_bytes(),
        "config_": lambda u, X: u.config_,
        "X_z_": lambda u, X: u.X_z_,
        "tree_": lambda u, X: u.tree_,
        "unique_partitions_": lambda u, X: u.unique_partitions_,
    }
    params = []
    for made_by, make in UNINITIALISED.items():
        params += [pytest.param(lambda m, X, make=make, call=call: call(make(), X), Refused(RuntimeError, NOT_INITIALISED),
                                id=f"uninitialised ({made_by}): {name}") for name, call in calls.items()]
        params.append(pytest.param(lambda m, X, make=make: make().fitted_, SameAs(lambda r, X: False),
                                   id=f"uninitialised ({made_by}): fitted_ is False"))
        params.append(pytest.param(lambda m, X, make=make: repr(make()), SameAs(lambda r, X: "GLEM(not initialised)"),
                                   id=f"uninitialised ({made_by}): repr"))
    # The other classes whose members own memory, made the same way.
    def bare_config():
        return GLEMConfig.__new__(GLEMConfig)

    def bare_tree():
        return PartitionTree.__new__(PartitionTree)

    config_not_initialised = Refused(RuntimeError, "^GLEMConfig object is not initialised")
    tree_not_initialised = Refused(RuntimeError, "^PartitionTree object is not initialised")
    others = [
        ("GLEMConfig.__new__: bandwidth", lambda m, X: bare_config().bandwidth, config_not_initialised),
        ("GLEMConfig.__new__: setting a setting", lambda m, X: setattr(bare_config(), "n_bins", 8),
         config_not_initialised),
        ("GLEMConfig.__new__: a named setting", lambda m, X: bare_config().generation_strategy,
         config_not_initialised),
        ("GLEMConfig.__new__: given to GLEM", lambda m, X: GLEM(bare_config()), config_not_initialised),
        ("GLEMConfig.__new__: repr", lambda m, X: repr(bare_config()),
         SameAs(lambda r, X: "GLEMConfig(not initialised)")),
        ("PartitionTree.__new__: apply", lambda m, X: bare_tree().apply(X), tree_not_initialised),
        ("PartitionTree.__new__: n_leaves", lambda m, X: bare_tree().n_leaves, tree_not_initialised),
        ("PartitionTree.__new__: feature_importances_", lambda m, X: bare_tree().feature_importances_,
         tree_not_initialised),
    ]
    params += [pytest.param(call, expected, id=name) for name, call, expected in others]
    # Methods called unbound get any object as self.
    not_a_model = Refused(TypeError, exactly("expected a GLEM object, got int"))
    unbound = {
        "expand": lambda X: GLEM.expand(1, 5),
        "fit": lambda X: GLEM.fit(1, X),
        "fitted_": lambda X: GLEM.fitted_.fget(1),
        "__repr__": lambda X: GLEM.__repr__(1),
        "__setstate__": lambda X: GLEM.__setstate__(1, b"abc"),
    }
    params += [pytest.param(lambda m, X, call=call: call(X), not_a_model, id=f"unbound with an int as self: {name}")
               for name, call in unbound.items()]
    params.append(pytest.param(lambda m, X: PartitionTree.apply(m, X),
                               Refused(TypeError, exactly("expected a PartitionTree object, got GLEM")),
                               id="unbound with a model as a tree"))
    params += [
        pytest.param(lambda m, X: m.__setstate__("abc"), Refused(TypeError, "^GLEM.__setstate__ takes the bytes"),
                     id="__setstate__ of a str"),
        pytest.param(lambda m, X: m.__setstate__(b"abc"), Refused(ValueError, "^Malformed model bytes: "),
                     id="__setstate__ of foreign bytes"),
    ]
    return params


def bytes_cases():
    def spaced(data, step):
        """The bytes as every step-th element of a larger array."""
        out = np.zeros(len(data) * step, np.uint8)
        out[::step] = np.frombuffer(data, np.uint8)
        return out[::step]

    same_model = SameAs(lambda r, X: r)
    cases = [
        ("every second byte", lambda m, X: GLEM.from_bytes(spaced(m.to_bytes(), 2)), same_model),
        ("reversed view", lambda m, X: GLEM.from_bytes(np.frombuffer(m.to_bytes()[::-1], np.uint8)[::-1]), same_model),
        ("a reversed large zero buffer", lambda m, X: GLEM.from_bytes(np.zeros(10**7, np.uint8)[::-1]),
         Refused(ValueError, "^Malformed model bytes: not a glem model")),
    ]
    return [pytest.param(call, expected, id=f"from_bytes: {name}") for name, call, expected in cases]


def assert_same(actual, expected):
    if isinstance(expected, GLEM):
        assert actual.to_bytes() == expected.to_bytes()
    else:
        np.testing.assert_array_equal(actual, expected, strict=True)


@pytest.mark.parametrize(
    "call, expected", training_cases() + query_cases() + count_cases() + uninitialised_cases() + bytes_cases())
def test_bad_input(model, reference, X, call, expected):
    before = state(model)
    if isinstance(expected, Refused):
        with pytest.raises(expected.exception, match=expected.message):
            call(model, X)
    elif isinstance(expected, Satisfies):
        assert expected.check(call(model, X), X)
    else:
        assert_same(call(model, X), expected.reference(reference, X))
    assert state(model) == before
