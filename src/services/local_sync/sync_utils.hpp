#pragma once

// Small pieces shared by the participants of a pairing session: path arithmetic for watchers,
// notice sorting, a callback set once after construction, an epoch clock that never goes back,
// and a lock attempt that gives up when the session stops.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/errors/assertion_error.hpp"
#include "core/threads/events.hpp"
#include "interfaces/messages/system_messages.hpp"

namespace drovanel {

// Whether `query_path` equals or lies below (component by component) one of `search_paths`. Pure
// path arithmetic: no file-system access, and ".." is not resolved.
bool is_path_under_any(const std::filesystem::path& query_path,
                       const std::vector<std::filesystem::path>& search_paths);

// The paths to register with watchers: none nested in or equal to another. Fewest components first;
// paths of equal depth keep their input order.
std::vector<std::filesystem::path> simplify_root_watcher_paths(
    const std::vector<std::filesystem::path>& paths);

// Whether one of the notices pauses the session.
bool is_pause_necessary(const std::vector<LocalSyncNoticeUnion>& notices);

struct SeparatedNotices {
    std::vector<LocalSyncNoticeOfPause> pause_notices;
    std::vector<LocalSyncNonPausingNoticeUnion> other_notices;
};
// Each side in input order.
SeparatedNotices separate_pause_notices(const std::vector<LocalSyncNoticeUnion>& notices);

// A callback that the owner learns only after construction: set once, then called like it.
template <class Signature>
class LazilySetCallback;

template <class R, class... Args>
class LazilySetCallback<R(Args...)> {
  public:
    void set_once(std::function<R(Args...)> callback) {
        std::lock_guard lock(lock_);
        if (callback_) throw AssertionError("LazilySetCallback is already set");
        callback_ = std::move(callback);
    }

    R operator()(Args... args) const {
        std::function<R(Args...)> callback;
        {
            std::lock_guard lock(lock_);
            callback = callback_;
        }
        if (!callback) throw AssertionError("LazilySetCallback called before it was set");
        return callback(std::forward<Args>(args)...);
    }

  private:
    mutable std::mutex lock_;
    std::function<R(Args...)> callback_;
};

// Epoch seconds that never go backwards: the wall clock read once, advanced by the monotonic clock.
class MonotonicEpochClock {
  public:
    MonotonicEpochClock();
    double operator()() const;

  private:
    double epoch_at_start_;
    std::chrono::steady_clock::time_point monotonic_at_start_;
};

// The process-wide reading of a MonotonicEpochClock made when the program is loaded.
double monotonic_epoch_time();

// A lock whose takers may give up after a while (a TimedLockable). Built on a mutex and a condition
// variable instead of std::timed_mutex, whose timed wait the thread sanitiser cannot follow.
class TimedLock {
  public:
    void lock() {
        std::unique_lock guard(mutex_);
        released_.wait(guard, [&] { return !is_held_; });
        is_held_ = true;
    }
    bool try_lock() {
        std::lock_guard guard(mutex_);
        return !std::exchange(is_held_, true);
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
        return try_lock_until(std::chrono::steady_clock::now() + timeout);
    }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock guard(mutex_);
        if (!released_.wait_until(guard, deadline, [&] { return !is_held_; })) return false;
        is_held_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard guard(mutex_);
            is_held_ = false;
        }
        released_.notify_one();
    }
    bool is_held() const {
        std::lock_guard guard(mutex_);
        return is_held_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool is_held_ = false;
};

inline constexpr Seconds kDefaultLockAcquisitionTimeoutSeconds{2.5};

// Takes `lock`, trying again every `lock_acquisition_timeout` until it is taken or `stop_event` is set.
// The result owns the lock when it was taken (see owns_lock()) and releases it at the end of its scope.
//
//   if (auto held = poll_for_is_lock_acquired_or_give_up_on_stop_event(mutex, *stop); held.owns_lock()) {...}
template <class TimedMutex>
std::unique_lock<TimedMutex> poll_for_is_lock_acquired_or_give_up_on_stop_event(
    TimedMutex& lock, const ReadOnlyEvent& stop_event,
    Seconds lock_acquisition_timeout = kDefaultLockAcquisitionTimeoutSeconds) {
    for (;;) {
        std::unique_lock<TimedMutex> held(lock, std::defer_lock);
        if (stop_event.is_set()) return held;
        if (held.try_lock_for(to_steady_duration(lock_acquisition_timeout))) return held;
    }
}

}  // namespace drovanel
