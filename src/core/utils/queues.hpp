#pragma once

// First-in-first-out queues between threads.
//
//   Queue<Message> queue;                 // unbounded; Queue<Message>(10) holds at most 10
//   queue.put(message);                   // waits for room when bounded
//   queue.put(message, 2s) / put_nowait   // false when still full
//   auto next = queue.get();              // waits; get(2s) / get_nowait() give nothing when empty
//   auto items = queue.contents();        // a copy, oldest first; nothing is taken
//   queue.add_wait_descriptors(fds);      // readable while it holds items, to sleep on with others
//
// FilteredQueue asks its predicate first and drops, without error and without waiting, what it rejects.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/utils/readiness_descriptor.hpp"

namespace drovanel {

template <class T>
class Queue {
  public:
    // 0: no limit.
    explicit Queue(std::size_t max_size = 0) : max_size_(max_size) {}
    virtual ~Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    void put(T item) { put_until(std::move(item), std::nullopt, true); }
    template <class Rep, class Period>
    bool put(T item, std::chrono::duration<Rep, Period> timeout) {
        return put_until(std::move(item), std::chrono::steady_clock::now() + timeout, true);
    }
    bool put_nowait(T item) { return put_until(std::move(item), std::nullopt, false); }

    T get() { return *get_until(std::nullopt, true); }
    template <class Rep, class Period>
    std::optional<T> get(std::chrono::duration<Rep, Period> timeout) {
        return get_until(std::chrono::steady_clock::now() + timeout, true);
    }
    std::optional<T> get_nowait() { return get_until(std::nullopt, false); }

    std::size_t size() const {
        const std::lock_guard lock(mutex_);
        return items_.size();
    }
    bool empty() const { return size() == 0; }
    // A copy of the items, oldest first; the queue keeps them (for a reader that only looks).
    std::vector<T> contents() const {
        const std::lock_guard lock(mutex_);
        return std::vector<T>(items_.begin(), items_.end());
    }
    bool full() const {
        const std::lock_guard lock(mutex_);
        return max_size_ > 0 && items_.size() >= max_size_;
    }
    // Adds a descriptor that is readable exactly while the queue holds items: a taker that waits for
    // it together with other sources (core/threads/events.hpp) wakes at a put. It is the queue's.
    void add_wait_descriptors(std::vector<int>& descriptors) const {
        const std::lock_guard lock(mutex_);
        descriptors.push_back(readiness_.get(!items_.empty()));
    }

  protected:
    // Runs on the putting thread, before any wait; a rejected item is dropped.
    virtual bool is_allowed(const T&) { return true; }

  private:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    bool put_until(T item, Deadline deadline, bool is_blocking) {
        if (!is_allowed(item)) return true;
        std::unique_lock lock(mutex_);
        const auto has_room = [&] { return max_size_ == 0 || items_.size() < max_size_; };
        if (!has_room()) {
            if (!is_blocking) return false;
            if (deadline) {
                if (!not_full_.wait_until(lock, *deadline, has_room)) return false;
            } else {
                not_full_.wait(lock, has_room);
            }
        }
        items_.push_back(std::move(item));
        if (items_.size() == 1) readiness_.mark(true);
        lock.unlock();
        not_empty_.notify_one();
        return true;
    }

    std::optional<T> get_until(Deadline deadline, bool is_blocking) {
        std::unique_lock lock(mutex_);
        const auto has_item = [&] { return !items_.empty(); };
        if (!has_item()) {
            if (!is_blocking) return std::nullopt;
            if (deadline) {
                if (!not_empty_.wait_until(lock, *deadline, has_item)) return std::nullopt;
            } else {
                not_empty_.wait(lock, has_item);
            }
        }
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        if (items_.empty()) readiness_.mark(false);
        lock.unlock();
        not_full_.notify_one();
        return item;
    }

    const std::size_t max_size_;
    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<T> items_;
    mutable ReadinessDescriptor readiness_;
};

template <class T>
class FilteredQueue : public Queue<T> {
  public:
    explicit FilteredQueue(std::function<bool(const T&)> is_allowed_fn, std::size_t max_size = 0)
        : Queue<T>(max_size), is_allowed_fn_(std::move(is_allowed_fn)) {}

  protected:
    bool is_allowed(const T& item) override { return is_allowed_fn_(item); }

  private:
    std::function<bool(const T&)> is_allowed_fn_;
};

}  // namespace drovanel
