#include "glem/thread_pool.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#ifdef __linux__
#include <sched.h>
#endif

namespace glem {

namespace detail {

int cpus_of_quota(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    const long long cpus = quota / period + (quota % period != 0);
    return static_cast<int>(std::min<long long>(cpus, std::numeric_limits<int>::max()));
}

int cpus_of_cpu_max(const std::string& line) {
    std::istringstream fields(line);
    std::string quota;
    long long period = 0;
    if (!(fields >> quota >> period) || quota == "max") return 0;
    try {
        return cpus_of_quota(std::stoll(quota), period);
    } catch (const std::exception&) {  // not a number: no quota this file can tell
        return 0;
    }
}

}  // namespace detail

namespace {

std::string first_line(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// The path of this process's group in the hierarchy whose controllers
// /proc/self/cgroup lists as `controller` ("" for the unified one), or ""
// when it has none.
std::string own_group(const std::string& controller) {
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const bool listed = controller.empty() ? controllers.empty()
                                               : ("," + controllers + ",").find("," + controller + ",") != std::string::npos;
        if (listed) return line.substr(second + 1);
    }
    return "";
}

// The tightest quota of a group and its parents up to the root: each caps
// the ones below it. `quota_of` reads one group's folder; 0 means none.
template <class QuotaOf>
int tightest_quota(const std::string& root, std::string group, QuotaOf quota_of) {
    int tightest = 0;
    for (;;) {
        const int cpus = quota_of(root + group);
        if (cpus > 0) tightest = tightest > 0 ? std::min(tightest, cpus) : cpus;
        if (group.empty() || group == "/") return tightest;
        group.erase(group.rfind('/'));
    }
}

// Whole CPUs the process's control group lets it use; 0 for no quota.
int control_group_cpus() {
    const int unified = tightest_quota("/sys/fs/cgroup", own_group(""), [](const std::string& folder) {
        return detail::cpus_of_cpu_max(first_line(folder + "/cpu.max"));
    });
    const int v1 = tightest_quota("/sys/fs/cgroup/cpu", own_group("cpu"), [](const std::string& folder) {
        const std::string quota = first_line(folder + "/cpu.cfs_quota_us");
        const std::string period = first_line(folder + "/cpu.cfs_period_us");
        return quota.empty() || period.empty() ? 0 : detail::cpus_of_cpu_max(quota + " " + period);
    });
    if (unified > 0 && v1 > 0) return std::min(unified, v1);
    return std::max(unified, v1);
}

int affinity_cpus() {
#ifdef __linux__
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) return std::max(1, CPU_COUNT(&mask));
#endif
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

int usable_cpu_count() {
    // A group's quota is read once: it is set when the container starts.
    // The affinity mask is read on every call, as `taskset` may change it.
    static const int quota = control_group_cpus();
    const int affinity = affinity_cpus();
    return quota > 0 ? std::min(affinity, quota) : affinity;
}

int capped_thread_count(int requested) {
    return std::min(requested, kThreadsPerCore * usable_cpu_count());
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
