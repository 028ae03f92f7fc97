#pragma once

// The thread type of the whole program. It records the failure that ended its target so that a
// joiner (or a concurrency group's failure check) can rethrow it, logs that failure once unless its
// type is silenced, and ends the process with exit code 3 when the process-wide predicate calls the
// failure irrecoverable.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors/errors.hpp"
#include "core/threads/events.hpp"

namespace drovanel {

inline constexpr int kExitCodeIrrecoverableError = 3;

// A list of failure types. A failure matches when it is of a listed type; an exception group also
// matches when every failure inside it matches (recursively). An empty list matches nothing.
class ExceptionTypes {
  public:
    ExceptionTypes() = default;

    template <class... E>
    static ExceptionTypes of() {
        ExceptionTypes types;
        (types.matchers_.push_back(
             [](const std::exception_ptr& failure) { return exception_cast<E>(failure) != nullptr; }),
         ...);
        return types;
    }

    bool matches(const std::exception_ptr& failure) const;
    bool is_empty() const { return matchers_.empty(); }

  private:
    std::vector<bool (*)(const std::exception_ptr&)> matchers_;
};

struct ObservableThreadOptions {
    // None: "Thread-<n>".
    std::optional<std::string> name;
    // Names the target in messages. None: the target's type name.
    std::optional<std::string> target_name;
    // Kept for callers that mark background threads; dropping a running thread's object always
    // waits for it (no thread is left running unowned).
    bool daemon = true;
    // Recorded but not logged.
    ExceptionTypes silenced_exceptions;
    // Recorded but never rethrown by `join` or `maybe_raise`.
    ExceptionTypes suppressed_exceptions;
};

class ObservableThread {
  public:
    // `target` runs on the thread once started (bind its arguments into it).
    template <class F>
    requires std::is_invocable_v<F&>
    explicit ObservableThread(F target, ObservableThreadOptions options = {})
        : ObservableThread(std::function<void()>(std::move(target)), demangled_name(typeid(F)),
                           std::move(options)) {}

    ~ObservableThread();
    ObservableThread(const ObservableThread&) = delete;
    ObservableThread& operator=(const ObservableThread&) = delete;

    // Starts the thread; once only.
    void start();
    // Waits for the end (at most `timeout`: a thread still running then is left quietly), then
    // `maybe_raise()`.
    void join(std::optional<Seconds> timeout = std::nullopt);
    // Rethrows the recorded failure unless its type is suppressed.
    void maybe_raise() const;

    // The recorded failure, or null.
    std::exception_ptr exception_raw() const;
    // The recorded failure unless its type is suppressed, or null.
    std::exception_ptr exception_if_not_suppressed() const;

    bool is_started() const;
    // Started and not yet ended.
    bool is_alive() const;
    const std::string& name() const { return state_->name; }
    const std::string& target_name() const { return state_->target_name; }
    bool is_daemon() const { return is_daemon_; }

    // Replaces the process-wide irrecoverable-failure predicate (false for everything by default).
    // Set once at start-up, before the threads that matter run.
    static void set_irrecoverable_exception_handler(std::function<bool(const std::exception_ptr&)> predicate);

    // What runs before the process ends after an irrecoverable failure (the error-reporting set-up
    // installs analytics and report flushing here); afterwards the final message is logged and the
    // process ends at once with exit code 3.
    static void set_irrecoverable_exit_hook(std::function<void(const std::exception_ptr&)> hook);
    // Ends the process after an irrecoverable failure as a failed thread does: the exit hook, the
    // final message, exit code 3. For loops that catch their own failures.
    [[noreturn]] static void exit_after_irrecoverable_failure(const std::exception_ptr& failure);

  private:
    struct State {
        std::string name;
        std::string target_name;
        std::function<void()> target;
        ExceptionTypes silenced_exceptions;
        ExceptionTypes suppressed_exceptions;

        mutable std::mutex mutex;
        std::condition_variable ended;
        bool is_started = false;
        bool is_ended = false;
        std::exception_ptr failure;
    };

    ObservableThread(std::function<void()> target, std::string target_type_name,
                     ObservableThreadOptions options);
    static void run(const std::shared_ptr<State>& state);
    static void handle_failure(State& state, const std::exception_ptr& failure);

    // Shared with the running thread, which outlives this object only when it dropped it itself.
    std::shared_ptr<State> state_;
    bool is_daemon_;
    std::mutex thread_mutex_;
    std::thread thread_;
};

}  // namespace drovanel
