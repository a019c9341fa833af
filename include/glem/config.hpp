// Settings record of a model and the option enums every layer may read.
#pragma once

#include <cstdint>
#include <string>

namespace glem {

// How the tree's split search picks candidate bins; any value other than
// Random behaves as Best.
enum SplitStrategy : int32_t {
    Best = 0,    // every admissible bin of every feature is scored
    Random = 1,  // one admissible bin per feature is drawn and scored
};

// Sample selection inside a partition. The numeric values index the
// reduction driver's dispatch.
enum class ReductionMethod : int32_t {
    CentroidFPS = 0,
    MedoidFPS = 1,
    VarianceOrdered = 2,
    Stratified = 3,
    OrthantStratified = 4,
    KernelHerding = 5,
};

// Per-partition generative model. The numeric values are stored per
// partition by the expander; Auto sits in the middle on purpose.
enum class GenerationStrategy : int32_t {
    Epanechnikov = 0,
    MultivariateKDE = 1,
    BootstrapNoise = 2,
    UnivariateCopula = 3,
    Auto = 4,
    SimplexMixup = 5,
    Laplace = 6,
    ConditionalTrees = 7,  // not per partition: one tree per column (ConditionalTrees)
};

// Plain settings record. Nothing is validated here; check_settings (called by
// every fit and by loading) refuses what a fit cannot use.
struct GLEMConfig {
    // Script-visible settings (bound to Python).
    int32_t n_partitions = 50;
    int32_t min_samples_leaf = 20;
    int32_t max_depth = 10;
    int32_t n_bins = 32;
    int32_t n_threads = 4;  // 1 or less: one thread; capped at kThreadsPerCore per hardware thread
    int32_t random_state = 42;
    double y_weight = 0.0;  // gate only: a target is used when > 0
    bool auto_tune = true;
    std::string bandwidth = "auto";

    // Library-level settings.
    SplitStrategy split_strategy = Best;
    double l2_regularization = 0.0;
    double l1_regularization = 0.0;
    int32_t target_mode = 0;
    GenerationStrategy generation_strategy = GenerationStrategy::Epanechnikov;
    bool skip_expander = false;
    double feature_fraction = 1.0;
    double min_split_gain = 0.0;
};

}  // namespace glem
