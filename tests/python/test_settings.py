import numpy as np
import pytest

import glem
from glem import GLEM, GLEMConfig

# A non-default value for every setting, as Python code writes it.
EVERY_SETTING = {
    "n_partitions": 7,
    "min_samples_leaf": 3,
    "max_depth": 4,
    "n_bins": 16,
    "n_threads": 1,
    "random_state": 5,
    "y_weight": 0.5,
    "auto_tune": False,
    "bandwidth": "scott",
    "split_strategy": "random",
    "l2_regularization": 0.25,
    "l1_regularization": 0.125,
    "target_mode": "pyramid",
    "generation_strategy": "copula",
    "skip_expander": True,
    "feature_fraction": 0.5,
    "min_split_gain": 0.01,
}


@pytest.fixture(scope="module")
def X():
    return np.random.default_rng(3).standard_normal((400, 3)) * [1.0, 2.0, 0.5]


def test_every_setting_has_a_keyword_and_a_property():
    assert set(glem.SETTING_NAMES) == set(EVERY_SETTING)
    by_keyword = GLEMConfig(**EVERY_SETTING)
    by_property = GLEMConfig()
    for name, value in EVERY_SETTING.items():
        setattr(by_property, name, value)
    for name, value in EVERY_SETTING.items():
        assert getattr(by_keyword, name) == value == getattr(by_property, name), name
        assert getattr(GLEMConfig(), name) != value, name


def test_model_keywords_apply_to_its_own_copy_of_the_config():
    config = GLEMConfig(n_bins=8)
    model = GLEM(config, generation_strategy="Laplace", n_threads=1)
    assert (model.config_.n_bins, model.config_.generation_strategy) == (8, "laplace")
    assert config.generation_strategy == "epanechnikov" and config.n_threads == 4
    assert GLEM(min_split_gain=0.5).config_.min_split_gain == 0.5
    model.config_.n_bins = 99  # a copy: the model is unaffected
    assert model.config_.n_bins == 8


def test_numpy_scalars_are_taken_as_plain_numbers():
    config = GLEMConfig(n_bins=np.int64(12), l2_regularization=np.float64(0.5), auto_tune=np.bool_(False))
    assert (config.n_bins, config.l2_regularization, config.auto_tune) == (12, 0.5, False)


@pytest.mark.parametrize(
    "settings, exception, message",
    [
        ({"nbins": 3}, ValueError, r"^Unknown setting: nbins \(accepted: n_partitions, .*, min_split_gain\)$"),
        (
            {"generation_strategy": "gaussian"},
            ValueError,
            r"^Unknown generation strategy: gaussian \(accepted: epanechnikov, Epanechnikov, .*, laplace, Laplace, conditional_trees, ConditionalTrees\)$",
        ),
        ({"split_strategy": "BEST"}, ValueError, r"accepted: best, Best, random, Random"),
        ({"target_mode": 2}, ValueError, "^target_mode takes a str, got an int$"),
        ({"n_bins": 16.0}, ValueError, "^n_bins takes an int, got a float$"),
        ({"n_bins": 2**40}, ValueError, "does not fit 32 bits"),
        ({"auto_tune": 1}, ValueError, "^auto_tune takes a bool, got an int$"),
        ({"auto_tune": None}, TypeError, "^setting auto_tune got a NoneType"),
        ({"bandwidth": ["auto"]}, TypeError, "^setting bandwidth got a list"),
    ],
)
def test_bad_settings_are_refused_by_keyword_and_by_property(settings, exception, message):
    with pytest.raises(exception, match=message):
        GLEMConfig(**settings)
    with pytest.raises(exception, match=message):
        GLEM(**settings)
    [(name, value)] = settings.items()
    # The first nine properties keep their plain typed conversion; the
    # library-level ones go through the same checks as the keywords.
    if name in glem.SETTING_NAMES[9:]:
        config = GLEMConfig()
        with pytest.raises(exception, match=message):
            setattr(config, name, value)


def test_library_level_settings_reach_the_fit(X):
    skipped = "^expand and augment need the generative models, and this model was fitted with skip_expander set$"
    with pytest.raises(RuntimeError, match=skipped):
        GLEM(skip_expander=True).fit(X).expand(10)
    default = GLEM(n_threads=1).fit(X).expand(200)
    for strategy in ("copula", "laplace", "simplex_mixup"):
        assert not np.array_equal(GLEM(n_threads=1, generation_strategy=strategy).fit(X).expand(200), default)
    shallow = GLEM(auto_tune=False, n_partitions=50, min_split_gain=1e9).fit(X)
    assert shallow.tree_.n_leaves == 1
