#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "core/threads/events.hpp"
#include "core/utils/readiness_descriptor.hpp"

namespace drovanel {

// An unbounded queue shared between threads; takers may wait for the next item, also together with
// an event that ends the wait.
template <class T>
class BlockingQueue {
  public:
    BlockingQueue() = default;
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    void put(T item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
            if (items_.size() == 1) {
                readiness_.mark(true);
            }
        }
        available_.notify_one();
    }

    // The next item, waiting at most `timeout` (none: for ever); absent when none came.
    std::optional<T> get(std::optional<Seconds> timeout = std::nullopt) {
        std::unique_lock lock(mutex_);
        auto has_item = [this] { return !items_.empty(); };
        if (!timeout.has_value()) {
            available_.wait(lock, has_item);
        } else if (!available_.wait_for(lock, to_steady_duration(*timeout), has_item)) {
            return std::nullopt;
        }
        return take_front();
    }

    // As `get`, but also absent as soon as `interrupt` is set while the queue is empty.
    std::optional<T> get(std::optional<Seconds> timeout, const ReadOnlyEvent& interrupt) {
        using Clock = std::chrono::steady_clock;
        std::optional<Clock::time_point> deadline;
        if (timeout.has_value()) {
            deadline = Clock::now() + to_steady_duration(*timeout);
        }
        while (true) {
            int descriptor = -1;
            {
                std::lock_guard lock(mutex_);
                if (!items_.empty()) {
                    return take_front();
                }
                descriptor = readiness_.get(!items_.empty());
            }
            std::optional<Seconds> left;
            if (deadline.has_value()) {
                left = std::chrono::duration_cast<Seconds>(*deadline - Clock::now());
                if (*left <= Seconds(0)) {
                    return std::nullopt;
                }
            }
            if (interrupt.is_set() || wait_for_descriptors({descriptor}, &interrupt, left)) {
                std::lock_guard lock(mutex_);
                if (items_.empty()) {
                    return std::nullopt;
                }
                return take_front();
            }
        }
    }

    std::optional<T> get_nowait() { return get(Seconds(0)); }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    // Waits until at most `count` items are left, at most `timeout`; whether they are.
    bool wait_until_at_most(std::size_t count, Seconds timeout) {
        std::unique_lock lock(mutex_);
        return taken_.wait_for(lock, to_steady_duration(timeout), [&] { return items_.size() <= count; });
    }

  private:
    // Called with `mutex_` held.
    T take_front() {
        T item = std::move(items_.front());
        items_.pop_front();
        if (items_.empty()) {
            readiness_.mark(false);
        }
        taken_.notify_all();
        return item;
    }

    mutable std::mutex mutex_;
    std::condition_variable available_;
    std::condition_variable taken_;
    std::deque<T> items_;
    // Readable exactly while the queue holds items.
    ReadinessDescriptor readiness_;
};

}  // namespace drovanel
