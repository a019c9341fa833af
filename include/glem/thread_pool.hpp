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
#include <thread>
#include <type_traits>
#include <vector>

namespace glem {

// Threads beyond a few per hardware thread only cost memory and scheduling;
// asking for millions would take the whole system's thread allowance.
inline constexpr int kThreadsPerCore = 4;

// `requested`, capped at kThreadsPerCore times the hardware's threads (as the
// standard library reports them, at least 1).
int capped_thread_count(int requested);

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

}  // namespace glem
