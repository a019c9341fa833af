// Python docstrings of the _glem_cpp classes and members, kept out of the
// binding code so that module.cpp reads as the list of what is bound.
#pragma once

namespace glem_docs {

// Holds the help text that Python shows for the bound classes, methods and properties, one
// constant for each. The longer ones are raw strings closed by )doc", so quotes, backslashes and
// parentheses inside need no escapes and line breaks reach the reader as typed. Text starts right
// after the opening parenthesis, which makes the summary the first line. Being inline constexpr,
// the constants can be included in several translation units, and the literals live as long as the
// program. Defaults, ranges and error messages are typed by hand, so a change to the C++ behaviour
// has to be repeated here.
inline constexpr const char* kConfig = R"doc(Settings of a GLEM model.

``GLEMConfig()`` holds the defaults. ``GLEMConfig(**settings)`` sets any of
the settings by keyword; every setting is also a read-write property.

Settings
--------
n_partitions : int, default 50
    Cap on the number of partitions (tree leaves); replaced by the
    recommendation for the data's shape when ``auto_tune`` is set.
min_samples_leaf : int, default 20
    Minimum number of rows on each side of a split; replaced like
    ``n_partitions`` when ``auto_tune`` is set.
max_depth : int, default 10
    Maximum depth of the partition tree.
n_bins : int, default 32
    Quantile bins per continuous feature, 2 to 256.
n_threads : int, default 4
    Worker threads for reduction and for fitting the generative models;
    1 or less runs them on the calling thread, and at most 4 per hardware
    thread are started whatever is asked. Results do not depend on it.
random_state : int, default 42
    Seed of the tree's random splits, of the seeded reduction methods and of
    the synthetic rows (another seed, other rows).
y_weight : float, default 0.0
    A target passed to ``fit`` steers the partition only when this is above 0.
auto_tune : bool, default True
    Take ``n_partitions`` and ``min_samples_leaf`` from the data's shape.
bandwidth : str, default "auto"
    Smoothing of the generative models: "auto" takes each partition's
    rule-of-thumb width, a number >= 0 multiplies it (0: no kernel noise).
    Acts on the kernel, noise and copula samplers.
split_strategy : str, default "best"
    "best" scores every bin of every feature, "random" one random bin per
    feature (accepted: ``glem.SPLIT_STRATEGIES``).
l2_regularization : float, default 0.0
    Added to the denominator of each leaf value of the tree.
l1_regularization : float, default 0.0
    Leaf values are shrunk towards zero by this amount.
target_mode : str, default "pairwise"
    The synthetic target the tree is grown on: "pairwise" feature
    interactions, "hart", "sum" or "pyramid" (``glem.TARGET_MODES``).
generation_strategy : str, default "epanechnikov"
    Generative model of each partition (``glem.GENERATION_STRATEGIES``):
    "epanechnikov", "multivariate_kde", "bootstrap", "copula", "auto",
    "simplex_mixup", "laplace" or "conditional_trees" (not per partition:
    each column drawn, in column order, from a tree over the columns before
    it and the partition id).
skip_expander : bool, default False
    Never fit the generative models: ``expand`` and ``augment`` then fail.
    Without it they are fitted by the first expansion, not by ``fit``.
feature_fraction : float, default 1.0
    Between 0 and 1: the tree searches splits on a fixed subset of about this
    fraction of the continuous features.
min_split_gain : float, default 0.0
    A node whose best split gains less than this becomes a leaf.

Raises
------
ValueError
    For an unknown setting or option name (the message lists the accepted
    ones) or a value of the wrong kind, e.g. a float for ``n_bins``.
TypeError
    For a value that is not a bool, int, float or str.
)doc";

// Both figures are taken in z-space. A row (1, -3) has a mean absolute value of 2, and two rows
// with norms 3 and 5 give a variance of 1, because the population form divides by the number of
// rows.
inline constexpr const char* kPartitionInfo = R"doc(Summary of one partition, from ``GLEM.get_partitions``.

Attributes
----------
id : int
    The partition id.
size : int
    Number of training rows in the partition.
mean_abs_z : float
    Mean over its rows of the row's mean absolute standardised value.
variance : float
    Population variance of its rows' norms in standardised space.
)doc";

// Both fields carry the names of the GLEMConfig settings they replace under auto_tune, so a caller
// can copy them straight into a config.
inline constexpr const char* kParamRecommendation = R"doc(Tree settings that auto-tuning picks for a matrix shape, from ``GLEM.recommend_params``.

Attributes
----------
n_partitions : int
    Cap on the number of partitions.
min_samples_leaf : int
    Minimum number of rows on each side of a split.
)doc";

// The split thresholds apply to standardised values, so raw rows passed straight to the tree would
// be compared on the wrong scale and could land in other partitions without any error.
inline constexpr const char* kTree = R"doc(The partition tree of a model, from ``GLEM.tree_``.

It tests standardised values: route ``GLEM._to_z(X)`` through it, or use
``GLEM.apply(X)`` on raw rows.

Attributes
----------
feature_importances_ : numpy.ndarray of float64, shape (d,)
    Share of the split gain each feature earned (a fresh copy).
n_leaves : int
    Number of leaves, i.e. partitions.
)doc";

// Unlike the model's own apply, which insists on exactly d columns, the tree refuses X only when a
// column it tests is absent. Column order must still be that of the training data, since splits
// refer to columns by position.
inline constexpr const char* kTreeApply = R"doc(Partition id of every row of standardised data.

Parameters
----------
X : array_like of float, shape (m, d)
    Standardised rows.

Returns
-------
numpy.ndarray of int32, shape (m,)

Raises
------
RuntimeError
    When the tree was never built.
ValueError
    When X lacks a column the tree tests.
)doc";

// Shares are relative to the total gain: features that earned 6 and 2 get 0.75 and 0.25. The kTree
// text describes the same attribute, so the two must be kept in step.
inline constexpr const char* kTreeImportances = "Share of the split gain each feature earned, a fresh float64 array of length d.";
inline constexpr const char* kTreeLeaves = "Number of leaves, i.e. partitions.";

// Keyword settings are applied to the model's own copy of the config, so the caller's GLEMConfig
// object stays as it was and later edits to it do not reach the model.
inline constexpr const char* kModel = R"doc(Learns a hierarchical partition of a numeric data set; reduces it to a
representative subset or expands it with synthetic rows, partition by
partition.

Parameters
----------
config : GLEMConfig, optional
    Settings; the model keeps its own copy.
**settings
    Any setting of ``GLEMConfig`` by keyword, applied to that copy, e.g.
    ``GLEM(generation_strategy="copula", n_threads=1)``.

Raises
------
ValueError, TypeError
    For a bad setting, as ``GLEMConfig`` raises them.

Notes
-----
A model pickles (``pickle``, ``joblib``, ``copy.deepcopy``) through
``to_bytes``: the state is a versioned, checksummed byte string that the
library validates on load, and the restored model answers every query exactly
as the original did.
)doc";

// Two conditions must both hold before y has an effect: y_weight above 0 and one value per row.
// With the default y_weight of 0.0 a target passed here changes nothing. Deferring the generative
// models is why a fit succeeds under skip_expander and only expand or augment fails later.
inline constexpr const char* kFit = R"doc(Learns the partition of X.

The generative models that ``expand`` and ``augment`` draw from are fitted by
the first of those calls (or by ``prepare_expander``), so a model fitted only
to reduce or to answer queries never pays for them.

Parameters
----------
X : array_like of float, shape (n, d)
    Training rows, n >= 2 and d >= 1.
y : array_like of float, shape (n,), optional
    Target that steers the partition; used only when ``y_weight`` > 0 and it
    has one value per row.
feature_types : sequence of str, optional
    One kind per column: "continuous", "integer" or "categorical" (binary
    columns are categorical with two values). Synthetic rows keep to them:
    integer columns come out whole, categorical ones take only observed
    values (drawn at each partition's frequencies), and every value lies
    within its column's observed range. None: every column continuous.

Returns
-------
GLEM
    The model itself.

Raises
------
ValueError
    "Need at least 2 samples", "Need at least 1 feature", a bad ``n_bins``,
    ``bandwidth`` or ``feature_types``.
)doc";

// The count is settled first and then shared out. With 1000 training rows, n = 0 becomes 1, n =
// 5000 becomes 1000, and neither n nor ratio gives 500. Budgets by size times spread favour
// scattered partitions: sizes 100 and 50 with spreads 1 and 4 share as 100 to 200, not 100 to 50.
// Weights undo that imbalance: a partition of 120 rows that keeps 10 gives each a weight of 12, so
// the weights still add up to 120.
inline constexpr const char* kReduce = R"doc(A representative subset of the training rows, in the caller's units.

Parameters
----------
n : int, optional
    Number of rows; wins over ``ratio``. Clamped to [1, n_train].
ratio : float, optional
    Fraction of the training rows. Neither given: half of them.
method : str, default "centroid_fps"
    Selection inside each partition (``glem.REDUCTION_METHODS``):
    "centroid_fps", "medoid_fps", "variance", "stratified" or
    "orthant_stratified".
variance_weighted : bool, default True
    Spread the count over partitions by size times spread instead of size.
n_parts : int, optional
    Only partitions with a lower number take part.
with_weights : bool, default False
    Also return, for every row, the number of training rows it stands for:
    its partition's size over the rows kept from that partition; for
    "kernel_herding", weights of at least 1 fitted to the kernel mean of
    the rows herded together (all partitions' with budgets by size, each
    partition's own otherwise), adding up to those rows. Weighted
    statistics of the subset then estimate the data's, whatever the budgets.
covering : bool, default False
    For "centroid_fps" and "medoid_fps": seed every partition by the
    method's rule, then pick, over all partitions, the row farthest from
    every row picked so far, in place of per-partition budgets. The subset
    then reaches the data's extremes wherever they lie.

Returns
-------
numpy.ndarray of float64, shape (k, d)
    Exactly k distinct rows (fewer only when ``n_parts`` leaves out rows),
    grouped by partition.
tuple of (numpy.ndarray, numpy.ndarray of float64, shape (k,))
    With ``with_weights``: the rows and their weights.

Raises
------
RuntimeError
    "GLEM not fitted".
ValueError
    "Unknown reduction method: " and the name; ``covering`` with another
    method.
)doc";

// The floor is capped by the group itself, so a group of 3 rows under floor = 5 keeps all 3.
// Square-root shares lift small groups: 900 and 100 rows share as 30 to 10, or 3 to 1, where plain
// shares give 9 to 1. Because weights add up to each group's rows, weighted totals keep the
// original group sizes under either rule.
inline constexpr const char* kReduceByGroup = R"doc(Training rows reduced group by group, with their weights.

Parameters
----------
groups : array of int, one label per training row
    The group of each row (the classes of a target, say), 0 .. G - 1;
    a negative label takes no part.
n, ratio
    Rows to keep, counted as for ``reduce``.
floor : int, default 0
    Every group keeps at least min(its rows, floor) rows.
square_root_shares : bool, default False
    Share the rows by the square root of each group's rows, not by its rows.
method : str, default "kernel_herding"
    Selection inside each group, any of ``REDUCTION_METHODS``.

Returns
-------
(indices, weights)
    Row indices grouped by ascending group, and for each the rows it
    stands for: each group's weights add up to its rows.
)doc";

// Order matters here: position i refers to the same training row as row i of the matrix reduce
// returns for the same arguments, so the indices can pick matching entries from a target or other
// column held outside the model.
inline constexpr const char* kReduceIndices = R"doc(Indices of the training rows ``reduce`` returns, in the same order.

Parameters
----------
n, ratio, method, variance_weighted, n_parts, with_weights, covering
    As for ``reduce``.

Returns
-------
list of int
    Exactly k distinct indices (fewer only when ``n_parts`` leaves out rows).
tuple of (list of int, numpy.ndarray of float64, shape (k,))
    With ``with_weights``: the indices and their weights.

Raises
------
RuntimeError, ValueError
    As for ``reduce``.
)doc";

// The generation_strategy argument has no effect: a model set to "copula" still draws from its
// copula although the default shown here reads "epanechnikov". Draws are a function of the seed,
// so blocks drawn with equal arguments and no seed of their own would repeat the same rows. A
// bandwidth of 0 removes the kernel noise, and 1 keeps each partition's rule-of-thumb width.
inline constexpr const char* kExpand = R"doc(New synthetic rows drawn partition by partition, in the caller's units.

The generative model is the one chosen by the ``generation_strategy`` setting
at fit time; the draws follow the ``random_state`` setting, so the same call
gives the same rows and another seed other rows. Values keep to the fitted
column kinds and ranges.

Parameters
----------
n : int
    Number of rows to draw (exactly n), spread over the partitions.
variance_weighted : bool, default True
    Spread n by the partitions' mean absolute standardised value instead of
    their size.
bandwidth : float, optional
    Factor on each partition's smoothing width (>= 0), in place of the
    ``bandwidth`` setting.
generation_strategy : str, default "epanechnikov"
    Accepted and not used: set the strategy with the setting of that name.
adaptive_bandwidth : bool, default False
    Accepted and not used.
n_parts : int, optional
    Accepted and not used.
seed : int, optional
    Replaces ``random_state`` for this draw alone: a large n drawn in blocks,
    each with a seed of its own, gets other rows in every block.

Returns
-------
numpy.ndarray of float64, shape (n, d)

Raises
------
RuntimeError
    "GLEM not fitted", or "Expander not fitted" after a fit with
    ``skip_expander``.
)doc";

// Preparing early only moves the cost, because the draws depend on the seed and not on when the
// models were fitted. Under skip_expander the call returns normally, so its success does not mean
// that expand will work.
inline constexpr const char* kPrepareExpander = R"doc(Fits the generative model of every partition now instead of on the first ``expand``.

For callers who want the whole cost up front; the synthetic rows are the same
either way. Does nothing with ``skip_expander``. Several threads may call it,
and ``expand``, at once: the first prepares, the others wait for it.

Returns
-------
GLEM
    The model itself.

Raises
------
RuntimeError
    "GLEM not fitted".
)doc";

// Original rows come first, so with 100 training rows and n = 50 the result has 150 rows and the
// synthetic ones start at index 100. Callers can rely on that to label or split the two kinds.
inline constexpr const char* kAugment = R"doc(The training rows followed by ``expand(n, variance_weighted)``.

Parameters
----------
n : int
    Number of synthetic rows.
variance_weighted : bool, default True
    As for ``expand``.
n_parts : int, optional
    Accepted and not used.

Returns
-------
numpy.ndarray of float64, shape (n_train + n, d)

Raises
------
RuntimeError
    As for ``expand``.
)doc";

// The list position equals the partition id, since entries run from 0 to the largest id without
// gaps. If the ids in use were 0 and 2, the list would still have three entries, while the
// distinct ids would be just those two.
inline constexpr const char* kGetPartitions = R"doc(One summary per partition id from 0 to the largest.

Returns
-------
list of PartitionInfo

Raises
------
RuntimeError
    "GLEM not fitted".
)doc";

// Distances are measured after scaling by the training means and spreads, so a column with large
// units does not dominate. A row equal to a training row gets 0. The tree is built by the first
// call, which therefore takes longer than later ones, and a new fit requires a new tree.
inline constexpr const char* kNovelty = R"doc(Distance in standardised space from each row to its nearest training row.

Exact, through a k-d tree over the training rows that the first call builds
(once per fit); NaN for a row holding NaN.

Parameters
----------
X : array_like of float, shape (m, d)

Returns
-------
numpy.ndarray of float64, shape (m,)

Raises
------
RuntimeError
    "GLEM not fitted".
ValueError
    When X does not have d columns.
)doc";

// Takes raw rows, unlike the tree's own apply; passing rows that are already standardised would
// scale them twice.
inline constexpr const char* kApply = R"doc(Partition id of every row.

Parameters
----------
X : array_like of float, shape (m, d)
    Rows in the caller's units.

Returns
-------
numpy.ndarray of int32, shape (m,)

Raises
------
RuntimeError
    "GLEM not fitted".
ValueError
    When X does not have d columns.
)doc";

// Uses the training statistics, not those of X: with a training mean of 10 and spread of 2, a
// value of 14 becomes 2 whatever else X holds. A column that was constant in training has spread
// 1, so it is only shifted.
inline constexpr const char* kToZ = "X standardised with the training means and spreads (for the tree's own ``apply``).";
// Being a copy, the array stays valid when the model is refitted, but it then describes the
// earlier fit. The same holds for the partition ids.
inline constexpr const char* kXz =
    "The standardised training rows: a read-only copy, unchanged by later fits.";
// Entry i belongs to training row i, in the order the rows were passed to fit.
inline constexpr const char* kPartitionIds =
    "Partition id of every training row: a read-only int32 copy, unchanged by later fits.";
// Asking before a fit gives an empty result, whereas get_partitions raises there.
inline constexpr const char* kUniquePartitions = "The distinct partition ids, ascending; empty before a fit.";
// A caller holding this copy keeps routing by the old splits after a refit, so it must be fetched
// again to match the model.
inline constexpr const char* kTreeProperty = "A copy of the model's partition tree, unchanged by later fits.";
// Turns true after the partition is learnt; it does not tell whether the generative models exist,
// as those may wait for the first expansion.
inline constexpr const char* kFitted = "True once a fit has completed.";
// An ordinary literal, not a raw one, so its inner quotes need backslashes.
inline constexpr const char* kFeatureTypes =
    "The kind of every column of the fitted data: \"continuous\", \"integer\" or \"categorical\".";
// Since a copy is handed out, assigning to one of its properties leaves the model's settings as
// they were.
inline constexpr const char* kConfigProperty = "A copy of the model's settings.";

// Only the row and column counts matter, so two matrices of equal shape get the same answer
// whatever they contain.
inline constexpr const char* kRecommend = R"doc(Tree settings auto-tuning would pick for a matrix of X's shape (values are not read).

Parameters
----------
X : array_like of float, shape (n, d)

Returns
-------
ParamRecommendation
)doc";

// The generative models are not among the contents listed, while the training rows are, along with
// the settings and tree that go with them. Size therefore grows with the training data.
inline constexpr const char* kToBytes = R"doc(The model as a byte string that ``GLEM.from_bytes`` restores.

Versioned and checksummed; holds the settings and, when fitted, the training
rows, their partition ids and the tree. Safe to load from untrusted storage,
unlike a pickle.

Returns
-------
bytes
)doc";

// Loading checks the settings as a fit does, so bytes with a value outside the accepted ranges,
// such as n_bins of 1, are refused before a model is returned.
inline constexpr const char* kFromBytes = R"doc(The model ``to_bytes`` wrote, answering every query exactly as it did.

Parameters
----------
data : bytes-like
    Output of ``GLEM.to_bytes``.

Returns
-------
GLEM

Raises
------
ValueError
    "Malformed model bytes: " naming the fault, for bytes that this build of
    glem did not write or that were changed or cut short.
)doc";

}  // namespace glem_docs
