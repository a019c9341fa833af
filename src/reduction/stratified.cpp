#include <algorithm>
#include <vector>

#include "glem/reduction.hpp"
#include "../common/random_generators.hpp"
#include "reduction_internal.hpp"

namespace glem {
namespace detail {

// Every row draws a uniform key and the `budget` smallest keys win: a uniform
// sample without replacement, in key order.
std::vector<int> stratified_sample(Eigen::Index n, int budget, uint64_t seed) {
    if (budget >= n) return ascending_rows(n);
    // A negative budget selects nothing, as 0 does.
    budget = std::max(budget, 0);
    Pcg64 generator(seed);
    std::vector<double> keys(static_cast<std::size_t>(n));
    for (double& key : keys) key = generator.uniform();
    std::vector<int> order = ascending_rows(n);
    std::partial_sort(order.begin(), order.begin() + budget, order.end(),
                      [&](int a, int b) { return keys[a] < keys[b]; });
    order.resize(static_cast<std::size_t>(budget));
    return order;
}

}  // namespace detail

std::vector<int> stratified_select(const Eigen::MatrixXd& X, int budget, uint64_t seed) {
    return detail::stratified_sample(X.rows(), budget, seed);
}

}  // namespace glem
