/*
 * Checks that the thread pool hands each job's result or exception to that job's own future,
 * finishes its queue on destruction and runs work away from the caller. The remaining tests follow
 * a CPU quota from its text form to a CPU count, then check the limits on the usable count and on
 * the thread count derived from it. Shared counters are read only after the futures or the pool's
 * destructor have waited for the jobs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "glem/glem.hpp"

namespace {

TEST(ThreadPool, ReturnsEachJobsOwnResultInSubmissionOrder) {
    glem::ThreadPool pool(2);
    EXPECT_EQ(pool.size(), 2u);
    std::vector<std::future<int>> futures;
    for (int i = 0; i < 10; ++i)
        futures.push_back(pool.submit([](int k) { return k * k; }, i));
    // Jobs may finish in any order on the two workers; reading the futures by index ties each
    // square to its own input.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(futures[i].get(), i * i);
}

TEST(ThreadPool, AFailingJobOnlyFailsItsOwnFuture) {
    glem::ThreadPool pool(2);
    std::atomic<int> done{0};
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 6; ++i) {
        futures.push_back(pool.submit(
            [&done](int k) {
                if (k == 2) throw std::invalid_argument("job 2 failed");
                ++done;
            },
            i));
    }
    // Waiting on all six futures comes before reading the counter, so 5 is the final count: six
    // jobs less the one that threw before its increment.
    for (int i = 0; i < 6; ++i) {
        if (i == 2) {
            try {
                futures[i].get();
                ADD_FAILURE() << "job 2 did not report its failure";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "job 2 failed");
            }
        } else {
            futures[i].get();
        }
    }
    EXPECT_EQ(done.load(), 5);
    EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);  // still usable
}

TEST(ThreadPool, DestructionRunsEveryQueuedJob) {
    std::atomic<int> ran{0};
    std::promise<void> release;
    // Shared, because twelve jobs wait on one promise and a plain future has a single owner. The
    // counter and gate are declared outside the block so that they outlive the pool.
    std::shared_future<void> gate = release.get_future().share();
    {
        glem::ThreadPool pool(2);
        // Both workers block on the gate, so the rest stay queued until the
        // destructor has begun.
        for (int i = 0; i < 12; ++i) {
            pool.submit([&ran, gate](int) {
                gate.wait();
                ++ran;
            }, i);
        }
        // The gate needs another thread to open it, since this one is about to block in the pool's
        // destructor. Joining here instead of detaching would open the gate before destruction
        // starts.
        std::thread opener([&release] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            release.set_value();
        });
        opener.detach();
    }
    EXPECT_EQ(ran.load(), 12);
}

TEST(ThreadPool, JobsRunOffTheCallingThread) {
    glem::ThreadPool pool(3);
    const std::thread::id caller = std::this_thread::get_id();
    EXPECT_NE(pool.submit([] { return std::this_thread::get_id(); }).get(), caller);
}


TEST(UsableCpus, AQuotaAllowsItsCpusRoundedUp) {
    struct Case {
        long long quota, period;
        int cpus;
    };
    // A quota of 150000 per 100000 is 1.5 CPUs and gives 2, and even a tiny quota gives 1, because
    // 0 is kept for "no limit". A non-positive quota or a zero period also gives 0.
    for (const Case& c : {Case{100000, 100000, 1}, Case{150000, 100000, 2}, Case{1, 100000, 1},
                          Case{800000, 100000, 8}, Case{-1, 100000, 0}, Case{0, 100000, 0}, Case{50000, 0, 0}})
        EXPECT_EQ(glem::detail::cpus_of_quota(c.quota, c.period), c.cpus) << c.quota << " per " << c.period;
}

TEST(UsableCpus, ACpuMaxLineGivesItsQuotaOrNone) {
    struct Case {
        const char* line;
        int cpus;
    };
    // The line holds quota then period, so "250000 100000" is 2.5 CPUs and gives 3. The word
    // "max", a missing field or unreadable text counts as no quota.
    for (const Case& c : {Case{"max 100000", 0}, Case{"250000 100000", 3}, Case{"200000 100000\n", 2},
                          Case{"", 0}, Case{"max", 0}, Case{"lots 100000", 0}, Case{"-1 100000", 0}})
        EXPECT_EQ(glem::detail::cpus_of_cpu_max(c.line), c.cpus) << '"' << c.line << '"';
}

TEST(UsableCpus, AreAtLeastOneAndAtMostTheAffinityMask) {
    const int usable = glem::usable_cpu_count();
    EXPECT_GE(usable, 1);
    // hardware_concurrency may return 0 when the count is unknown, so the bound is raised to 1 to
    // agree with the minimum above.
    EXPECT_LE(usable, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    // A request far above the limit comes back as exactly the limit.
    EXPECT_EQ(glem::capped_thread_count(1'000'000), glem::kThreadsPerCore * usable);
}

}  // namespace
