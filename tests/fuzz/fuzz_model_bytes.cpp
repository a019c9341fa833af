// Fuzz target for the model byte format. The input's last 8 bytes are
// replaced by the checksum of the rest, so mutations reach the fields instead
// of stopping at the checksum. Any byte string must either be refused by
// from_bytes with std::invalid_argument (nothing else), or give a model that
//   - writes itself back to bytes that restore to the same bytes,
//   - routes its own training rows to its partitions at novelty 0,
//   - draws finite synthetic rows, or refuses them by name.
// and no single allocation on the way exceeds a fixed allowance plus a few
// times the input's size (checked where a sanitizer runtime reports
// allocations: the fuzzer and the sanitizer builds' replay).
// A broken promise aborts, which libFuzzer and the corpus replay report.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

#include "../../src/common/byte_io.hpp"
#include "glem/glem.hpp"

// Provided by the sanitizer runtimes; absent (null) in a plain build.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace {

using Eigen::MatrixXd;
using glem::GLEM;

void require(bool holds, const char* promise) {
    if (holds) return;
    std::fprintf(stderr, "fuzz_model_bytes: broken promise: %s\n", promise);
    std::abort();
}

// Honest work on n input bytes allocates O(n) per block plus tables of fixed
// size (a column's quantile table is 16 KB); a count the parser trusted too
// early shows up as a block far beyond that.
constexpr std::size_t kFixedAllowance = std::size_t{64} << 10;
constexpr std::size_t kBytesFactor = 4;

std::atomic<std::size_t> largest_block{0};

void note_allocation(const volatile void*, std::size_t size) {
    std::size_t seen = largest_block.load(std::memory_order_relaxed);
    while (size > seen && !largest_block.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

void ignore_free(const volatile void*) {}

// True when the sanitizer runtime will report every allocation from now on.
// The OpenMP runtime starts first: its one-time start-up (a block of about
// 1 MB at the process's first parallel region) is no work on any input, and
// would be charged to whichever input happened to reach a parallel loop first.
bool watching_allocations() {
#ifdef _OPENMP
    static const bool runtime_started = [] {
#pragma omp parallel
        {
        }
        return true;
    }();
    (void)runtime_started;
#endif
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks != nullptr &&
        __sanitizer_install_malloc_and_free_hooks(note_allocation, ignore_free) != 0;
    return installed;
}

std::vector<uint8_t> signed_bytes(const uint8_t* data, std::size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    if (bytes.size() < 8) return bytes;
    const std::size_t body = bytes.size() - 8;
    const uint64_t sum = glem::detail::fnv1a64(bytes.data(), body);
    for (int i = 0; i < 8; ++i) bytes[body + i] = static_cast<uint8_t>(sum >> (8 * i));
    return bytes;
}

// Loading is deterministic, so written bytes equal to the input have been
// restored already; only bytes the writer changed (an older version, say)
// need a second load.
void check_round_trip(const GLEM& model, const std::vector<uint8_t>& input) {
    const std::vector<uint8_t> bytes = model.to_bytes();
    if (bytes == input) return;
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

void check_model(const std::vector<uint8_t>& input) {
    std::optional<GLEM> model;
    try {
        model.emplace(GLEM::from_bytes(input));
    } catch (const std::invalid_argument&) {
        return;
    }
    check_round_trip(*model, input);
    if (model->is_fitted()) check_queries(*model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::vector<uint8_t> input = signed_bytes(data, size);
    const bool watching = watching_allocations();
    largest_block.store(0, std::memory_order_relaxed);
    check_model(input);
    if (watching && largest_block.load(std::memory_order_relaxed) > kFixedAllowance + kBytesFactor * size) {
        std::fprintf(stderr, "fuzz_model_bytes: %zu input bytes, a block of %zu bytes\n", size, largest_block.load());
        require(false, "no allocation beyond a fixed allowance and a few times the input size");
    }
    return 0;
}
