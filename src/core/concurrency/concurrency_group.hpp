#pragma once

// Concurrency groups: every thread and every local subprocess (together, strands) is started
// through one. Groups are named, used once, and form one tree per process.
//
//   ConcurrencyGroup lifespan("lifespan");
//   lifespan.run([&](ConcurrencyGroup& group) {
//       group.start_new_thread([&] { serve(); }, {.name = "server"});
//       auto result = group.run_process_to_completion({"git", "status"}, {.cwd = repo});
//       auto child = group.make_concurrency_group("environment");
//       child->run([&](ConcurrencyGroup& environment) { ... });
//   });
//
// At the end of its scope a group waits for its own strands (processes first, then threads) within
// one deadline, checks that every child it entered has exited, and throws a
// ConcurrencyExceptionGroup for time-outs, failed checked strands, children left open and a failure
// of the scope itself. Once a checked strand or an ancestor has failed, or once it is shutting down,
// a group refuses new work. Its shutdown event is set by `shutdown()` of the group or of any
// ancestor, and every strand started in it observes it.
//
// A group never lets go of a running thread: a group destroyed while its scope is still open runs
// its exit steps, and the destructor then waits for every strand still running (setting the
// group's shutdown event first, so that they stop). Nothing is thrown from the destructor: a failure
// found there is logged.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/concurrency/concurrency_errors.hpp"
#include "core/processes/running_process.hpp"
#include "core/threads/events.hpp"
#include "core/threads/observable_thread.hpp"
#include "core/utils/scope.hpp"

namespace drovanel {

inline constexpr Seconds kDefaultExitTimeoutSeconds{4.0};
inline constexpr Seconds kDefaultShutdownTimeoutSeconds{4.0};

struct ConcurrencyGroupOptions {
    // None: a new root event.
    std::shared_ptr<ShutdownEvent> shutdown_event;
    // The deadline for the strands at an ordinary exit.
    Seconds exit_timeout_seconds = kDefaultExitTimeoutSeconds;
    // The deadline when the group is shutting down at its exit.
    Seconds shutdown_timeout_seconds = kDefaultShutdownTimeoutSeconds;
};

struct ChildGroupOptions {
    Seconds exit_timeout_seconds = kDefaultExitTimeoutSeconds;
    Seconds shutdown_timeout_seconds = kDefaultShutdownTimeoutSeconds;
};

struct NewThreadOptions {
    // None: "Thread-<n>".
    std::optional<std::string> name;
    // Names the target in messages. None: the target's type name.
    std::optional<std::string> target_name;
    bool daemon = true;
    ExceptionTypes silenced_exceptions;
    ExceptionTypes suppressed_exceptions;
    // A checked thread's failure fails the group.
    bool is_checked = true;
};

// Options of `run_process_in_background`. (Two structs, because the default of `is_checked` differs.)
// The shared fields come in the order of LocalCommandOptions.
struct BackgroundProcessOptions {
    // A checked process's failure fails the group.
    bool is_checked = false;
    // Measured from the launch; the command is stopped when it passes.
    std::optional<Seconds> timeout;
    std::optional<std::filesystem::path> cwd;
    // The child's entire environment; none: ours is inherited.
    std::optional<ProcessEnv> env;
    log::FieldList trace_log_context;
    // Setting it stops the command (as do the group's shutdown and `terminate`, which sets it).
    std::shared_ptr<MutableEvent> shutdown_event;
    // Called on the runner thread with every output line, after the handle has recorded it.
    LineCallback on_output;
};

// Options of `run_process_to_completion`.
struct CompletedProcessOptions {
    // A non-zero exit code throws ProcessError.
    bool is_checked = true;
    std::optional<Seconds> timeout;
    std::optional<std::filesystem::path> cwd;
    std::optional<ProcessEnv> env;
    log::FieldList trace_log_context;
    std::shared_ptr<MutableEvent> shutdown_event;
    LineCallback on_output;
};

// A RunningProcess that also hands every line to a callback, on the runner thread.
class RunningProcessWithOnLineCallback : public RunningProcess {
  public:
    RunningProcessWithOnLineCallback(std::vector<std::string> command,
                                     std::shared_ptr<OutputQueue> output_queue,
                                     std::shared_ptr<MutableEvent> shutdown_event, bool is_checked,
                                     LineCallback on_line_callback);

    void on_line(const std::string& line, bool is_stdout) override;

  private:
    LineCallback on_line_callback_;
};

namespace concurrency_detail {

// What descendants read of a group when they look for an ancestor's failure. Shared, so that the
// walk stays valid whatever the lifetimes of the group objects.
struct GroupStatus {
    std::string name;
    std::shared_ptr<const GroupStatus> parent;

    mutable std::mutex mutex;
    ConcurrencyGroupState state = ConcurrencyGroupState::INSTANTIATED;
    std::exception_ptr exit_exception;
    std::exception_ptr pre_exit_exception;
};

}  // namespace concurrency_detail

class ConcurrencyGroup {
  public:
    explicit ConcurrencyGroup(std::string name, ConcurrencyGroupOptions options = {});
    ~ConcurrencyGroup();
    ConcurrencyGroup(const ConcurrencyGroup&) = delete;
    ConcurrencyGroup& operator=(const ConcurrencyGroup&) = delete;

    // The scope: enters, runs `body` (given the group, or nothing), then runs the exit steps with
    // the way the body ended. An ordinary failure of the body leaves wrapped in a
    // ConcurrencyExceptionGroup whose main exception (and cause) it is; a termination request leaves
    // unchanged. A body that ends normally still fails when strands timed out or failed, or a child
    // was left open. Returns what `body` returns.
    template <class Body>
    decltype(auto) run(Body&& body);

    // Scope entry and exit, for callers that cannot pass a body (the asynchronous bridges hand them
    // to a worker thread). `exit` is given the failure that ended the scope, or null.
    ConcurrencyGroup& enter();
    void exit(std::exception_ptr scope_failure = nullptr);

    // Throws a ConcurrencyExceptionGroup when a checked strand has failed, an ancestor has recorded
    // a failure, or the group is shutting down; records what it found for the descendants.
    void raise_if_any_strands_or_ancestors_failed_or_is_shutting_down();

    const std::string& name() const { return status_->name; }
    const std::shared_ptr<ShutdownEvent>& shutdown_event() const { return shutdown_event_; }
    Seconds exit_timeout_seconds() const { return exit_timeout_seconds_; }
    Seconds shutdown_timeout_seconds() const { return shutdown_timeout_seconds_; }
    ConcurrencyGroupState state() const;
    // The failure the exit steps threw, or null.
    std::exception_ptr exit_exception() const;
    std::vector<std::shared_ptr<RunningProcess>> processes() const;
    // Set by `shutdown()` of this group or of an ancestor.
    bool is_shutting_down() const { return shutdown_event_->is_set(); }

    // Starts a built, not yet started thread and registers it. Guarded.
    void start_thread(const std::shared_ptr<ObservableThread>& thread, bool is_checked = true);

    // Builds a thread running `target` (bind its arguments into it), starts and registers it.
    // This is how every background thread is made. Guarded.
    template <class F>
    requires std::is_invocable_v<F&> std::shared_ptr<ObservableThread> start_new_thread(
        F target, NewThreadOptions options = {}) {
        auto thread = std::make_shared<ObservableThread>(
            std::move(target),
            ObservableThreadOptions{.name = std::move(options.name),
                                    .target_name = std::move(options.target_name),
                                    .daemon = options.daemon,
                                    .silenced_exceptions = options.silenced_exceptions,
                                    .suppressed_exceptions = options.suppressed_exceptions});
        start_thread(thread, options.is_checked);
        return thread;
    }

    // Calls `factory` (which starts a RunningProcess, or a subclass, and returns it) and registers
    // the process. The factory's failure (ProcessSetupError) leaves it unregistered. Launches do
    // not wait for each other: the factory runs outside the group's lock. Guarded.
    template <class Factory>
    auto start_background_process_from_factory(Factory&& factory) -> std::invoke_result_t<Factory&> {
        raise_if_any_strands_or_ancestors_failed_or_is_shutting_down();
        {
            std::lock_guard lock(lock_);
            require_active();
            ++launches_in_flight_;
        }
        std::invoke_result_t<Factory&> process;
        try {
            process = factory();
        } catch (...) {
            end_launch(nullptr);
            throw;
        }
        end_launch(process);
        return process;
    }

    // Starts `command` and returns its handle at once. It is stopped when the group or an ancestor
    // shuts down, when the caller's event is set, by `terminate`, or at its time-out. Guarded.
    std::shared_ptr<RunningProcessWithOnLineCallback> run_process_in_background(
        std::vector<std::string> command, BackgroundProcessOptions options = {});

    // Runs `command` in the background unchecked (its failure never fails the group), waits for it
    // without limit, and when checked throws ProcessError for a non-zero exit code. Guarded.
    FinishedProcess run_process_to_completion(std::vector<std::string> command,
                                              CompletedProcessOptions options = {});

    // A child whose shutdown event hangs below this group's; the caller enters it. Guarded.
    std::shared_ptr<ConcurrencyGroup> make_concurrency_group(std::string name,
                                                             ChildGroupOptions options = {});

    // Shuts down every child (depth first, in creation order), then sets this group's own event.
    // Waits for nothing.
    void shutdown();

  private:
    struct TrackedThread {
        std::shared_ptr<ObservableThread> thread;
        bool is_checked;
    };
    struct ChildTag {};

    ConcurrencyGroup(ChildTag, std::string name,
                     std::shared_ptr<const concurrency_detail::GroupStatus> parent,
                     std::shared_ptr<ShutdownEvent> shutdown_event, ChildGroupOptions options);

    // Throws the not-active error unless ACTIVE. Called with `lock_` held.
    void require_active() const;
    void set_state(ConcurrencyGroupState state);
    // Waits for the strands within one deadline; the time-outs and start failures, as a group.
    std::exception_ptr wait_for_strands(Seconds deadline);
    // Failed checked strands and the closest ancestor failure, as a group. A termination request
    // recorded by an ancestor is thrown instead.
    std::exception_ptr find_failures();
    std::exception_ptr closest_ancestor_failure() const;
    void exit_steps(const std::exception_ptr& scope_failure);
    void join_remaining_strands() noexcept;
    // Registers a launched process (none: the launch failed) and lets go of unchecked ones that
    // have ended: nothing of theirs goes into the exit report.
    void end_launch(const std::shared_ptr<RunningProcess>& process);
    // Waits until no launch is under way. Called with `lock` held on `lock_`.
    void wait_for_launches(std::unique_lock<std::mutex>& lock);

    std::shared_ptr<concurrency_detail::GroupStatus> status_;
    std::shared_ptr<ShutdownEvent> shutdown_event_;
    Seconds exit_timeout_seconds_;
    Seconds shutdown_timeout_seconds_;

    // Guards entry and exit, the starts and registrations of strands and children, and the lists.
    mutable std::mutex lock_;
    std::vector<TrackedThread> threads_;
    std::vector<std::shared_ptr<RunningProcess>> processes_;
    std::size_t launches_in_flight_ = 0;
    std::condition_variable launches_ended_;
    // A child that is gone has run its exit steps in its destructor.
    std::vector<std::weak_ptr<ConcurrencyGroup>> children_;
};

template <class Body>
decltype(auto) ConcurrencyGroup::run(Body&& body) {
    enter();
    return run_scope(*this, std::forward<Body>(body),
                     [this](std::exception_ptr failure) { exit(std::move(failure)); });
}

}  // namespace drovanel
