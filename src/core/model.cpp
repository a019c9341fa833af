#include "glem/model.hpp"

#include <stdexcept>
#include <utility>

namespace glem {

namespace {

template <class Enum>
struct NamedOption {
    const char* name;
    Enum value;
};

constexpr NamedOption<ReductionMethod> kReductionMethods[] = {
    {"centroid_fps", ReductionMethod::CentroidFPS},
    {"CentroidFPS", ReductionMethod::CentroidFPS},
    {"medoid_fps", ReductionMethod::MedoidFPS},
    {"MedoidFPS", ReductionMethod::MedoidFPS},
    {"variance", ReductionMethod::VarianceOrdered},
    {"variance_ordered", ReductionMethod::VarianceOrdered},
    {"VarianceOrdered", ReductionMethod::VarianceOrdered},
    {"stratified", ReductionMethod::Stratified},
    {"Stratified", ReductionMethod::Stratified},
    {"orthant_stratified", ReductionMethod::OrthantStratified},
    {"OrthantStratified", ReductionMethod::OrthantStratified},
};

constexpr NamedOption<GenerationStrategy> kGenerationStrategies[] = {
    {"epanechnikov", GenerationStrategy::Epanechnikov},
    {"Epanechnikov", GenerationStrategy::Epanechnikov},
    {"multivariate_kde", GenerationStrategy::MultivariateKDE},
    {"MultivariateKDE", GenerationStrategy::MultivariateKDE},
    {"bootstrap", GenerationStrategy::BootstrapNoise},
    {"BootstrapNoise", GenerationStrategy::BootstrapNoise},
    {"copula", GenerationStrategy::UnivariateCopula},
    {"UnivariateCopula", GenerationStrategy::UnivariateCopula},
    {"auto", GenerationStrategy::Auto},
    {"Auto", GenerationStrategy::Auto},
    {"simplex_mixup", GenerationStrategy::SimplexMixup},
    {"SimplexMixup", GenerationStrategy::SimplexMixup},
    {"laplace", GenerationStrategy::Laplace},
    {"Laplace", GenerationStrategy::Laplace},
};

template <class Enum, std::size_t N>
Enum parse_option(const NamedOption<Enum> (&options)[N], const std::string& s,
                  const char* error_prefix) {
    for (const auto& option : options)
        if (s == option.name) return option.value;
    throw std::invalid_argument(error_prefix + s);
}

}  // namespace

GLEM::GLEM(GLEMConfig config) : config_(std::move(config)) {}

ReductionMethod GLEM::parse_reduction_method(const std::string& s) {
    return parse_option(kReductionMethods, s, "Unknown reduction method: ");
}

GenerationStrategy GLEM::parse_generation_strategy(const std::string& s) {
    return parse_option(kGenerationStrategies, s, "Unknown generation strategy: ");
}

}  // namespace glem
