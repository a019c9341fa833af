// A value built by the first caller that needs it, while any other thread
// asking at the same time waits; from then on it is only read.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace glem {

template <class T>
class BuiltOnce {
public:
    BuiltOnce() = default;
    // Moving is not a query: no other thread uses the owner meanwhile, so the
    // value moves and the lock stays behind.
    BuiltOnce(BuiltOnce&& other) noexcept : ready_(other.ready_.load()), value_(std::move(other.value_)) {
        other.discard();
    }
    BuiltOnce& operator=(BuiltOnce&& other) noexcept {
        ready_ = other.ready_.load();
        value_ = std::move(other.value_);
        other.discard();
        return *this;
    }

    // Double-checked: once built, a call costs one atomic load. A build that
    // throws leaves nothing behind, and the next call tries again.
    const T& get(const std::function<T()>& build) {
        if (!ready_.load(std::memory_order_acquire)) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!ready_.load(std::memory_order_relaxed)) {
                value_.emplace(build());
                ready_.store(true, std::memory_order_release);
            }
        }
        return *value_;
    }

    // Frees the value; only while no other thread can call get.
    void discard() noexcept {
        value_.reset();
        ready_.store(false, std::memory_order_release);
    }

private:
    std::mutex mutex_;
    std::atomic<bool> ready_{false};
    std::optional<T> value_;
};

}  // namespace glem
