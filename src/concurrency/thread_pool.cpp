#include "glem/thread_pool.hpp"

#include <algorithm>

namespace glem {

int capped_thread_count(int requested) {
    const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::min(requested, kThreadsPerCore * hardware);
}

ThreadPool::ThreadPool(int n_threads) {
    workers.reserve(n_threads > 0 ? static_cast<std::size_t>(n_threads) : 0);
    try {
        for (int i = 0; i < n_threads; ++i) workers.emplace_back([this] { worker_loop(); });
    } catch (...) {
        // A worker that could not start must not leave the started ones
        // joinable: destroying a joinable thread ends the process.
        stop_and_join();
        throw;
    }
}

ThreadPool::~ThreadPool() { stop_and_join(); }

void ThreadPool::stop_and_join() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        stop = true;
    }
    condition.notify_all();
    for (std::thread& worker : workers) worker.join();
}

void ThreadPool::worker_loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            condition.wait(lock, [this] { return stop || !tasks.empty(); });
            // Leave only once the queue is drained, so nothing queued is lost.
            if (stop && tasks.empty()) return;
            job = std::move(tasks.front());
            tasks.pop_front();
        }
        job();
    }
}

}  // namespace glem
