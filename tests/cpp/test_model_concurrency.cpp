// A fitted model gives the same answers whatever the thread counts it runs
// with, and while several threads query it at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../src/common/openmp.hpp"
#include "glem/glem.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;

const char* const kMethods[] = {"centroid_fps", "medoid_fps", "variance", "stratified", "orthant_stratified",
                                "kernel_herding"};

// Enough rows for the OpenMP paths (routing from 4096 rows, node histograms
// from 10000), and a binary column for the binary split search.
MatrixXd training_data() {
    std::mt19937_64 gen(2024);
    std::normal_distribution<double> normal;
    MatrixXd X(12000, 5);
    for (Eigen::Index j = 0; j < X.cols(); ++j)
        for (Eigen::Index i = 0; i < X.rows(); ++i) X(i, j) = normal(gen) * (j + 1);
    X.col(4) = (X.col(4).array() > 0.5).cast<double>();
    return X;
}

// Everything a fitted model answers.
struct Answers {
    VectorXi partition_ids;
    MatrixXd X_z;
    std::vector<std::vector<int>> reductions;  // one per method
    MatrixXd expanded;
    VectorXi applied;
    VectorXd novelty;
    std::vector<glem::PartitionInfo> partitions;
};

Answers ask(const glem::GLEM& model, const MatrixXd& X) {
    Answers a;
    a.partition_ids = model.partition_ids();
    a.X_z = model.X_z();
    for (const char* method : kMethods) a.reductions.push_back(model.reduce_indices({}, 0.05, method, true, {}));
    a.expanded = model.expand(400, true, std::nullopt, "auto", false, {});
    a.applied = model.apply(X);
    a.novelty = model.compute_novelty((X.topRows(200).array() + 0.25).matrix());
    a.partitions = model.get_partitions();
    return a;
}

// Ids and indices must match exactly; values may differ in the last bits
// where a parallel floating-point sum depends on the team size.
void expect_same(const Answers& a, const Answers& b, const std::string& label) {
    constexpr double kTolerance = 1e-12;
    EXPECT_EQ(a.partition_ids, b.partition_ids) << label;
    EXPECT_EQ(a.reductions, b.reductions) << label;
    EXPECT_EQ(a.applied, b.applied) << label;
    ASSERT_EQ(a.partitions.size(), b.partitions.size()) << label;
    for (std::size_t p = 0; p < a.partitions.size(); ++p) {
        EXPECT_EQ(a.partitions[p].size, b.partitions[p].size) << label;
        EXPECT_NEAR(a.partitions[p].mean_abs_z, b.partitions[p].mean_abs_z, kTolerance) << label;
        EXPECT_NEAR(a.partitions[p].variance, b.partitions[p].variance, kTolerance) << label;
    }
    for (const auto& [x, y] : {std::pair(&a.X_z, &b.X_z), std::pair(&a.expanded, &b.expanded)}) {
        ASSERT_EQ(x->rows(), y->rows()) << label;
        EXPECT_LE((*x - *y).cwiseAbs().maxCoeff(), kTolerance) << label;
    }
    EXPECT_LE((a.novelty - b.novelty).cwiseAbs().maxCoeff(), kTolerance) << label;
}

TEST(ThreadCounts, AnswersDoNotDependOnPoolOrOpenMPSize) {
    const MatrixXd X = training_data();
    const int openmp_before = omp_get_max_threads();
    const auto answers_with = [&X](int n_threads, int openmp_threads) {
        omp_set_num_threads(openmp_threads);
        glem::GLEMConfig config;
        config.n_threads = n_threads;
        glem::GLEM model(config);
        model.fit(X);
        return ask(model, X);
    };
    const Answers serial = answers_with(1, 1);
    for (int n_threads : {1, 2, 8})
        for (int openmp_threads : {1, 2})
            expect_same(answers_with(n_threads, openmp_threads), serial,
                        std::to_string(n_threads) + " pool threads, " + std::to_string(openmp_threads) +
                            " OpenMP threads");
    omp_set_num_threads(openmp_before);
}

// Const calls may run at once on one model; each thread also gets its own
// reduction pool, which ends with the thread.
TEST(ConcurrentQueries, EachThreadGetsTheSingleThreadedAnswers) {
    const MatrixXd X = training_data().topRows(3000);
    glem::GLEMConfig config;
    config.n_threads = 2;
    glem::GLEM model(config);
    model.fit(X);
    const Answers alone = ask(model, X);

    std::vector<Answers> together(4);
    std::vector<std::thread> threads;
    for (Answers& answers : together) threads.emplace_back([&] { answers = ask(model, X); });
    for (std::thread& thread : threads) thread.join();
    for (std::size_t t = 0; t < together.size(); ++t) {
        const std::string label = "thread " + std::to_string(t);
        EXPECT_EQ(together[t].reductions, alone.reductions) << label;
        EXPECT_EQ(together[t].expanded, alone.expanded) << label;
        EXPECT_EQ(together[t].applied, alone.applied) << label;
        EXPECT_EQ(together[t].novelty, alone.novelty) << label;
    }
}

// The generative models are fitted by the first expansion: threads that all
// expand a freshly fitted model at once must neither race nor prepare
// twice, and must get what a model prepared up front gives.
TEST(ConcurrentQueries, FirstExpansionsPrepareOnceAndAgreeWithEagerPreparation) {
    const MatrixXd X = training_data().topRows(3000);
    glem::GLEMConfig config;
    config.n_threads = 2;
    glem::GLEM eager(config);
    eager.fit(X);
    eager.prepare_expander();
    const MatrixXd expected = eager.expand(400, true, std::nullopt, "auto", false, {});

    glem::GLEM lazy(config);
    lazy.fit(X);
    std::vector<MatrixXd> expanded(4);
    std::vector<std::thread> threads;
    for (MatrixXd& rows : expanded)
        threads.emplace_back([&] { rows = lazy.expand(400, true, std::nullopt, "auto", false, {}); });
    threads.emplace_back([&] { lazy.prepare_expander(); });
    for (std::thread& thread : threads) thread.join();
    for (std::size_t t = 0; t < expanded.size(); ++t) EXPECT_EQ(expanded[t], expected) << "thread " << t;
}

// What a query thread sees of a model: one answer per kind of query. A fit
// may come between two queries, so each answer is judged on its own.
struct Seen {
    MatrixXd expanded;
    VectorXi applied;
    VectorXd novelty;
    std::vector<int> reduced;
};

// How many of the answers in `seen` belong to neither `a` nor `b`.
int strangers_in(const Seen& seen, const Seen& a, const Seen& b) {
    const auto stranger = [](const auto& x, const auto& y, const auto& z) { return !(x == y || x == z); };
    return stranger(seen.expanded, a.expanded, b.expanded) + stranger(seen.applied, a.applied, b.applied) +
           stranger(seen.novelty, a.novelty, b.novelty) + stranger(seen.reduced, a.reduced, b.reduced);
}

Seen look(const glem::GLEM& model, const MatrixXd& probe) {
    return {model.expand(60, true, std::nullopt, "auto", false, {}), model.apply(probe),
            model.compute_novelty(probe), model.reduce_indices(12, {}, "variance", true, {})};
}

// Fits replace the model again and again while eight threads query it: each
// answer is the whole answer of one fit or the other, never of half a fit,
// and nothing crashes or races (this test runs under ThreadSanitizer too).
TEST(ConcurrentFits, QueriesSeeOneWholeFitOrTheOther) {
    const MatrixXd A = training_data().topRows(600).leftCols(3);
    const MatrixXd B = (A.topRows(250).array() * 3.0 + 10.0).matrix();
    const MatrixXd probe = A.topRows(30);
    glem::GLEMConfig config;
    config.n_threads = 2;
    const auto alone = [&](const MatrixXd& X) {
        glem::GLEM model(config);
        model.fit(X);
        return look(model, probe);
    };
    const Seen from_A = alone(A), from_B = alone(B);
    ASSERT_EQ(strangers_in(from_A, from_B, from_B), 4) << "the two fits must answer every query differently";

    glem::GLEM model(config);
    model.fit(A);
    // Readers also stop at a deadline far beyond the test's normal run (well
    // under a second, seconds under ThreadSanitizer), so fits starved by the
    // readers fail the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::atomic<bool> fitting{true};
    std::atomic<int> looks{0}, strangers{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&] {
            do {
                strangers += strangers_in(look(model, probe), from_A, from_B);
                ++looks;
            } while (fitting && std::chrono::steady_clock::now() < deadline);
        });
    for (int round = 0; round < 12; ++round) model.fit(round % 2 ? A : B);
    const bool fits_kept_pace = std::chrono::steady_clock::now() < deadline;
    fitting = false;
    for (std::thread& reader : readers) reader.join();
    EXPECT_TRUE(fits_kept_pace) << "12 fits did not end within 60 s of eight readers querying";
    EXPECT_EQ(strangers, 0) << "of " << looks << " answers";
    EXPECT_GE(looks, 8);
    EXPECT_EQ(strangers_in(look(model, probe), from_A, from_A), 0);
}

}  // namespace
