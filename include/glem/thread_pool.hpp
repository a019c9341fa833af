// Fixed-size worker pool running one job per partition for the reduction
// driver and the expander.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace glem {

// Threads beyond a few per hardware thread only cost memory and scheduling;
// asking for millions would take the whole system's thread allowance.
inline constexpr int kThreadsPerCore = 4;

// `requested`, capped at kThreadsPerCore times the CPUs the process may use.
int capped_thread_count(int requested);

// CPUs this process may run on: those of its affinity mask, fewer when its
// control group's CPU quota allows less (in whole CPUs, rounded up); at least
// 1. A container on a large host sees the host's cores but may use few.
int usable_cpu_count();

namespace detail {

// Whole CPUs, rounded up, that a quota of `quota` per `period` (both in
// microseconds) allows; 0 for no quota (a quota or period of 0 or less).
int cpus_of_quota(long long quota, long long period);

// The same for a cgroup v2 `cpu.max` line: "max 100000" (no quota) or
// "150000 100000"; 0 for a line that says neither.
int cpus_of_cpu_max(const std::string& line);

}  // namespace detail

// Jobs run in first-in first-out order; each caller gets a future that holds
// the job's result or the exception that left it. Destroying the pool runs
// every job still queued, then joins the workers in start order.
class ThreadPool {
public:
    explicit ThreadPool(int n_threads);
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ThreadPool(ThreadPool&&) = delete;
    ThreadPool& operator=(ThreadPool&&) = delete;

    template <class F, class... Args>
    auto submit(F&& f, Args&&... args)
        -> std::future<std::invoke_result_t<F, Args...>>;

    std::size_t size() const noexcept { return workers.size(); }

private:
    void worker_loop();
    void stop_and_join();

    std::vector<std::thread> workers;
    std::deque<std::function<void()>> tasks;
    std::mutex queue_mutex;
    std::condition_variable condition;
    bool stop = false;
};

template <class F, class... Args>
auto ThreadPool::submit(F&& f, Args&&... args)
    -> std::future<std::invoke_result_t<F, Args...>> {
    using R = std::invoke_result_t<F, Args...>;
    // The queue holds std::function, which must be copyable, so the
    // move-only packaged_task is shared between the queue and the caller.
    auto task = std::make_shared<std::packaged_task<R()>>(
        std::bind(std::forward<F>(f), std::forward<Args>(args)...));
    std::future<R> result = task->get_future();
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (stop) throw std::runtime_error("ThreadPool is stopped");
        tasks.emplace_back([task]() { (*task)(); });
    }
    condition.notify_one();
    return result;
}

// Submits job(0) .. job(n_jobs - 1) in order and waits for every one of them
// before rethrowing the failure of the lowest failing job: the jobs refer to
// the caller's locals, which must outlive them.
template <class Job>
void run_all_on_pool(ThreadPool& pool, std::ptrdiff_t n_jobs, const Job& job) {
    std::vector<std::future<void>> futures;
    // Reserved up front so that no push_back can throw once a job is queued.
    futures.reserve(static_cast<std::size_t>(n_jobs));
    try {
        for (std::ptrdiff_t j = 0; j < n_jobs; ++j) futures.push_back(pool.submit(job, static_cast<int>(j)));
    } catch (...) {
        for (std::future<void>& f : futures) f.wait();
        throw;
    }
    for (std::future<void>& f : futures) f.wait();
    for (std::future<void>& f : futures) f.get();
}

}  // namespace glem
