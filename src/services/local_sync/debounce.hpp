#pragma once

// The debounce timers of a pairing session. Every timer of a session is registered in one
// BundledThreadingContext, on the stop event of the session's observer, so that stopping the
// observer cancels them all at once and no timer starts after it.
//
//   auto context = std::make_shared<BundledThreadingContext>(observer_stopped_event);
//   DebounceController debounce(context, session_group, "local_sync_batch", [&] { handle_batch(); });
//   debounce.start_or_bounce();   // on every accepted event: fires once the burst has been quiet
//
// A timer is not a thread of its own: each controller owns one thread in the session's group that
// waits for the deadline of its current timer; a restart, a bounce or a cancel moves or clears
// that deadline.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/concurrency/concurrency_group.hpp"
#include "core/threads/events.hpp"

namespace drovanel {

// Quiet time after the last accepted event before the batch fires.
inline constexpr Seconds DEFAULT_LOCAL_SYNC_DEBOUNCE_SECONDS{0.25};
// After this long since a burst's first event, further events no longer push the firing back.
inline constexpr Seconds DEFAULT_LOCAL_SYNC_MAX_DEBOUNCE_SECONDS{2.0};

// Monotonic seconds; injected in tests.
using MonotonicSecondsClock = std::function<double()>;
MonotonicSecondsClock steady_seconds_clock();

class OneShotTimer;

// The thread that runs one controller's timers, one at a time: it waits for the deadline of the
// timer armed last and runs it. It ends when its owner closes it, when `stop_event` is set or when
// its group shuts down; a timer armed then is finished without running.
class DeadlineTimerThread {
    struct Tag {};

  public:
    static std::shared_ptr<DeadlineTimerThread> start_in(ConcurrencyGroup& group, const std::string& name,
                                                         std::shared_ptr<const ReadOnlyEvent> stop_event);
    // Through `start_in` only (the tag is private).
    DeadlineTimerThread(Tag, std::shared_ptr<const ReadOnlyEvent> stop_event,
                        std::shared_ptr<const ReadOnlyEvent> group_shutdown_event);
    ~DeadlineTimerThread();
    DeadlineTimerThread(const DeadlineTimerThread&) = delete;
    DeadlineTimerThread& operator=(const DeadlineTimerThread&) = delete;

    // Ends the thread; a timer armed now never runs.
    void close();
    // `close()`, then waits for a running timer's function to return (not on the thread itself).
    void close_and_wait();

  private:
    friend class OneShotTimer;

    void arm(const std::shared_ptr<OneShotTimer>& timer, Seconds interval);
    void disarm(const OneShotTimer& timer);
    bool is_ending_locked() const;
    // Wakes the waiting thread: the event it waits on is set and replaced.
    void notify_locked();
    void run();

    std::shared_ptr<const ReadOnlyEvent> stop_event_;
    std::shared_ptr<const ReadOnlyEvent> group_shutdown_event_;
    std::mutex lock_;
    bool is_closed_ = false;
    bool has_exited_ = false;
    std::shared_ptr<OneShotTimer> armed_;
    std::chrono::steady_clock::time_point deadline_;
    std::shared_ptr<Event> wake_ = std::make_shared<Event>();
    Event exited_;
    std::atomic<std::thread::id> thread_id_;
};

// Waits its interval once and then runs its function unless it was cancelled first. Finished once
// cancelled or once the function has returned; pending from its start until then, so a timer whose
// function is running is still pending.
class OneShotTimer : public std::enable_shared_from_this<OneShotTimer> {
  public:
    OneShotTimer(std::string name, Seconds interval, std::function<void()> function,
                 std::shared_ptr<DeadlineTimerThread> runner);

    const std::string& name() const { return name_; }
    // Arms the timer on its runner. A timer starts once.
    void start();
    void cancel();
    bool is_finished() const;
    bool is_pending() const;

  private:
    friend class DeadlineTimerThread;
    // Runs the function unless cancelled meanwhile, then marks the timer finished.
    void fire();
    void finish();

    std::string name_;
    Seconds interval_;
    std::function<void()> function_;
    std::shared_ptr<DeadlineTimerThread> runner_;
    mutable std::mutex lock_;
    bool is_started_ = false;
    bool is_finished_ = false;
};

// The session's timers by name, on the observer's stop event.
class BundledThreadingContext {
  public:
    explicit BundledThreadingContext(std::shared_ptr<const ReadOnlyEvent> stop_event);

    const std::shared_ptr<const ReadOnlyEvent>& stop_event() const { return stop_event_; }

    // Stores the timer under its name (replacing an entry of that name) and starts it; false, with
    // nothing started, once the stop event is set. A timer without a name is a programming error.
    bool register_and_start_timer(const std::shared_ptr<OneShotTimer>& timer);
    // Removes the entry of the timer's name, whichever timer it holds.
    void unregister_timer(const OneShotTimer& timer);
    void stop_all_timers();

    std::map<std::string, std::shared_ptr<OneShotTimer>> timers() const;

  private:
    std::shared_ptr<const ReadOnlyEvent> stop_event_;
    // Re-entrant, so the stop check and a timer's start are one step even for callers holding it.
    mutable std::recursive_mutex lock_;
    std::map<std::string, std::shared_ptr<OneShotTimer>> timers_;
};

// Runs `callback` once a burst of events has been quiet for `debounce_seconds`, or about
// `debounce_seconds` after the last event accepted within `max_debounce_seconds` of the burst's first.
class DebounceController {
  public:
    DebounceController(std::shared_ptr<BundledThreadingContext> threading_context, ConcurrencyGroup& group,
                       std::string name, std::function<void()> callback,
                       Seconds debounce_seconds = DEFAULT_LOCAL_SYNC_DEBOUNCE_SECONDS,
                       Seconds max_debounce_seconds = DEFAULT_LOCAL_SYNC_MAX_DEBOUNCE_SECONDS,
                       MonotonicSecondsClock clock = steady_seconds_clock());
    // Waits for a running callback: it never runs on a controller that is gone.
    ~DebounceController();
    DebounceController(const DebounceController&) = delete;
    DebounceController& operator=(const DebounceController&) = delete;

    const std::string& name() const { return name_; }

    // An event: starts a burst, or pushes the firing back unless the burst's maximum has passed.
    void start_or_bounce();
    // Starts a new burst and a new timer, whatever the state.
    void restart();
    // Forgets the burst and cancels the timer.
    void clear();
    // "DebounceController(name=..., state=..., total_elapsed_seconds=...s,
    // elapsed_since_last_debounce_seconds=...s, bounces=...)"; state is "pending", "externally_cancelled"
    // (a timer is held that fired or was cancelled) or "clear" (none is held).
    std::string describe() const;

    double total_elapsed_seconds() const;
    double elapsed_since_last_debounce_seconds() const;
    bool is_pending() const;
    bool is_max_debounce_exceeded() const;

  private:
    double elapsed_since_locked(const std::optional<double>& timestamp) const;
    bool is_pending_locked() const;
    void bounce_locked();
    void clear_timer_locked();

    std::shared_ptr<BundledThreadingContext> threading_context_;
    std::string name_;
    std::function<void()> callback_;
    Seconds debounce_seconds_;
    Seconds max_debounce_seconds_;
    MonotonicSecondsClock clock_;
    std::shared_ptr<DeadlineTimerThread> runner_;
    mutable std::mutex lock_;
    std::optional<double> first_debounced_timestamp_;
    std::optional<double> latest_debounced_timestamp_;
    int bounces_ = 0;
    std::shared_ptr<OneShotTimer> timer_;
};

}  // namespace drovanel
