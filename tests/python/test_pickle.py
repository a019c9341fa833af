import copy
import io
import pickle

import joblib
import numpy as np
import pytest

import glem
from glem import GLEM


@pytest.fixture(scope="module")
def X():
    rng = np.random.default_rng(21)
    return rng.standard_normal((500, 3)) * [1.0, 3.0, 0.2] + [0.0, 5.0, -1.0]


@pytest.fixture(scope="module", params=["defaults", "steered by y", "copula"])
def fitted(request, X):
    if request.param == "defaults":
        return GLEM().fit(X)
    if request.param == "steered by y":
        # The partition follows y, which the model does not keep: only a true
        # restore, not a refit, reproduces it.
        return GLEM(y_weight=1.0, target_mode="sum").fit(X, X[:, 0] ** 2)
    return GLEM(generation_strategy="copula", split_strategy="random", n_threads=1).fit(X)


def answers(model, X):
    """Everything a caller can ask of a fitted model."""
    probe = X[:50] + 0.3
    return {
        "settings": {name: getattr(model.config_, name) for name in glem.SETTING_NAMES},
        "apply": model.apply(probe),
        "novelty": model.compute_novelty(probe),
        "to_z": model._to_z(probe),
        "X_z": model.X_z_,
        "ids": model.partition_ids_,
        "unique": model.unique_partitions_,
        "importances": model.tree_.feature_importances_,
        "leaves": model.tree_.n_leaves,
        "partitions": [(p.id, p.size, p.mean_abs_z, p.variance) for p in model.get_partitions()],
        "reductions": [model.reduce(ratio=0.2, method=m) for m in ("centroid_fps", "variance", "stratified")],
        "indices": model.reduce_indices(n=17, method="medoid_fps"),
        "expand": model.expand(150),
        "augment": model.augment(40, variance_weighted=False),
    }


def assert_same_answers(a, b):
    assert a.keys() == b.keys()
    for key in a:
        np.testing.assert_array_equal(np.asarray(a[key], dtype=object), np.asarray(b[key], dtype=object), err_msg=key)


def joblib_round_trip(model):
    buffer = io.BytesIO()
    joblib.dump(model, buffer)
    buffer.seek(0)
    return joblib.load(buffer)


@pytest.mark.parametrize(
    "round_trip",
    [
        lambda m: pickle.loads(pickle.dumps(m)),
        lambda m: pickle.loads(pickle.dumps(m, protocol=2)),
        joblib_round_trip,
        copy.deepcopy,
        lambda m: GLEM.from_bytes(bytearray(m.to_bytes())),
    ],
    ids=["pickle", "pickle protocol 2", "joblib", "deepcopy", "bytes"],
)
def test_restored_model_answers_exactly_as_the_original(fitted, X, round_trip):
    restored = round_trip(fitted)
    assert restored is not fitted and restored.fitted_
    assert_same_answers(answers(fitted, X), answers(restored, X))
    assert restored.to_bytes() == fitted.to_bytes()


def test_unfitted_model_pickles_with_its_settings():
    restored = pickle.loads(pickle.dumps(GLEM(n_bins=12, generation_strategy="bootstrap")))
    assert not restored.fitted_
    assert (restored.config_.n_bins, restored.config_.generation_strategy) == (12, "bootstrap")
    with pytest.raises(RuntimeError, match="^GLEM not fitted$"):
        restored.reduce()


class OnlyTheModelClass(pickle.Unpickler):
    """Refuses every global but the model class: what a payload needs to load."""

    def find_class(self, module, name):
        if (module, name) == ("glem._glem_cpp", "GLEM"):
            return GLEM
        raise pickle.UnpicklingError(f"payload asks for {module}.{name}")


def test_payload_needs_nothing_but_the_model_class_and_its_bytes(fitted, X):
    payload = pickle.dumps(fitted)
    restored = OnlyTheModelClass(io.BytesIO(payload)).load()
    np.testing.assert_array_equal(restored.expand(20), fitted.expand(20))
    assert payload.find(fitted.to_bytes()) >= 0


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda b: b[: len(b) // 2], "checksum mismatch"),
        (lambda b: b[:100] + bytes([b[100] ^ 1]) + b[101:], "checksum mismatch"),
        (lambda b: b"PICKLED!" + b[8:], "not a glem model"),
        (lambda b: b"", "need at least 20 bytes, got 0"),
    ],
    ids=["cut", "flipped byte", "other magic", "empty"],
)
def test_damaged_bytes_raise_a_clear_error(fitted, damage, message):
    good = fitted.to_bytes()
    with pytest.raises(ValueError, match=f"^Malformed model bytes: .*{message}"):
        GLEM.from_bytes(damage(good))
    payload = pickle.dumps(fitted)
    at = payload.find(good)
    damaged = damage(good)
    # The same damage inside a pickle, with the pickle's length prefix intact
    # wherever the size did not change.
    if len(damaged) == len(good):
        with pytest.raises(ValueError, match=message):
            pickle.loads(payload[:at] + damaged + payload[at + len(good) :])


def test_state_of_another_kind_is_refused():
    model = GLEM.__new__(GLEM)
    with pytest.raises(TypeError):
        model.__setstate__("not bytes")
