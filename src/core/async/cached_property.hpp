#pragma once

// A per-object cached asynchronous value: the computation runs at most once per object, as a task
// that every reader shares.
//
//   class Repo {
//     public:
//       AsyncCachedProperty<std::string> head_hash{"head_hash", [this] { return read_head_hash(); }};
//   };
//   std::string hash = co_await repo.head_hash.get().wait();
//
// The property is a member of its object, so each object has its own cache. Use it on the thread of
// the loop that runs the computation. Destroying it cancels an unfinished computation; the computation
// must not outlive what it refers to (capture shared ownership when it might).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "core/async/task.hpp"

namespace drovanel {

// An attribute cannot be read, set or deleted as asked.
class AttributeError : public Error {
  public:
    using Error::Error;
};

template <class T>
class AsyncCachedProperty {
    static_assert(!std::is_void_v<T>, "a cached property caches a value");

  public:
    using Compute = std::function<boost::asio::awaitable<T>()>;

    AsyncCachedProperty(std::string name, Compute compute)
        : name_(std::move(name)), compute_(std::make_shared<Compute>(std::move(compute))) {}
    ~AsyncCachedProperty() { cancel_unfinished(); }
    AsyncCachedProperty(const AsyncCachedProperty&) = delete;
    AsyncCachedProperty& operator=(const AsyncCachedProperty&) = delete;

    // The cached task; the first read starts it (named like the property) on the current loop.
    Task<T> get() {
        if (!cached_.has_value()) {
            cached_.emplace(spawn(call(compute_), name_));
        }
        return *cached_;
    }

    // Caches a finished task holding `value`, cancelling an unfinished computation.
    void set(T value) {
        cancel_unfinished();
        cached_.emplace(Task<T>::from_value(std::move(value)));
    }

    // Cancels an unfinished computation and forgets the cached task; AttributeError when nothing is
    // cached.
    void reset() {
        if (!cached_.has_value()) {
            throw AttributeError(fmt::format("Cannot delete attribute '{}'", name_));
        }
        cancel_unfinished();
        cached_.reset();
    }

    const std::string& name() const { return name_; }

  private:
    // Keeps the computing function alive for as long as its coroutine runs.
    static boost::asio::awaitable<T> call(std::shared_ptr<Compute> compute) {
        co_return co_await (*compute)();
    }

    void cancel_unfinished() {
        if (cached_.has_value() && !cached_->is_done()) {
            cached_->cancel();
        }
    }

    std::string name_;
    std::shared_ptr<Compute> compute_;
    std::optional<Task<T>> cached_;
};

}  // namespace drovanel
