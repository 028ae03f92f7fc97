#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "core/threads/events.hpp"

namespace drovanel {

// An unbounded queue shared between threads; takers may wait for the next item.
template <class T>
class BlockingQueue {
  public:
    void put(T item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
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
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    std::optional<T> get_nowait() { return get(Seconds(0)); }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable available_;
    std::deque<T> items_;
};

}  // namespace drovanel
