// Fuzz target for the model byte format. The input's last 8 bytes are
// replaced by the checksum of the rest, so mutations reach the fields instead
// of stopping at the checksum. Any byte string must either be refused by
// from_bytes with std::invalid_argument (nothing else), or give a model that
//   - writes itself back to bytes that restore to the same bytes,
//   - routes its own training rows to its partitions at novelty 0,
//   - draws finite synthetic rows, or refuses them by name.
// A broken promise aborts, which libFuzzer and the corpus replay report.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

#include "../../src/common/byte_io.hpp"
#include "glem/glem.hpp"

namespace {

using Eigen::MatrixXd;
using glem::GLEM;

void require(bool holds, const char* promise) {
    if (holds) return;
    std::fprintf(stderr, "fuzz_model_bytes: broken promise: %s\n", promise);
    std::abort();
}

std::vector<uint8_t> signed_bytes(const uint8_t* data, std::size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    if (bytes.size() < 8) return bytes;
    const std::size_t body = bytes.size() - 8;
    const uint64_t sum = glem::detail::fnv1a64(bytes.data(), body);
    for (int i = 0; i < 8; ++i) bytes[body + i] = static_cast<uint8_t>(sum >> (8 * i));
    return bytes;
}

void check_round_trip(const GLEM& model) {
    const std::vector<uint8_t> bytes = model.to_bytes();
    require(GLEM::from_bytes(bytes).to_bytes() == bytes, "restoring written bytes gives the same bytes");
}

void check_queries(const GLEM& model) {
    const MatrixXd rows = model.reduce(std::nullopt, 0.5, "stratified", false, std::nullopt);
    require(rows.rows() >= 1 && rows.allFinite(), "a reduction gives finite training rows");
    const Eigen::VectorXi ids = model.apply(rows);
    for (Eigen::Index i = 0; i < ids.size(); ++i)
        require(ids[i] >= 0 && ids[i] < model.tree().n_leaves(), "apply gives a partition id");
    const Eigen::VectorXd novelty = model.compute_novelty(rows);
    require(novelty.size() == rows.rows() && (novelty.array() == 0.0).all(), "training rows have novelty 0");
    if (model.config().skip_expander) return;
    try {
        const MatrixXd synthetic = model.expand(16, true, std::nullopt, "auto", false, std::nullopt);
        require(synthetic.cols() == rows.cols() && synthetic.allFinite(), "synthetic rows are finite");
    } catch (const std::range_error&) {
        // Refused by name: a column next to the largest double.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::optional<GLEM> model;
    try {
        model.emplace(GLEM::from_bytes(signed_bytes(data, size)));
    } catch (const std::invalid_argument&) {
        return 0;
    }
    check_round_trip(*model);
    if (model->is_fitted()) check_queries(*model);
    return 0;
}
