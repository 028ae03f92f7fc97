#pragma once

// A structured group of tasks that propagates the reason of its first failure, and cancellation that
// records who cancelled.
//
//   co_await PropagatingTaskGroup::run("stream", [&](PropagatingTaskGroup& group) -> awaitable<void> {
//       group.spawn(read_frames(socket), "read_frames");
//       group.spawn(send_updates(socket), "send_updates");
//       co_await watch(socket);
//   });
//
// The body runs as the group's owning task (named like the group), beside the children it spawns.
// `run` returns once the body and every child have ended. The first event that aborts the group (a
// failure of a child or of the body, or a cancellation of the body or of the awaiting coroutine) fixes
// the group's reason; every member still running is cancelled with that reason as the text of its
// Cancellation. Then, in this order:
//   - an interrupt or exit request of a member leaves `run` as it is;
//   - a cancellation from outside leaves as it is when no child failed;
//   - otherwise the children's failures, then the body's (cancellations left out), leave together as
//     one exception group: "unhandled errors in a TaskGroup: see earlier in logs for causal error!".

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/task.hpp"
#include "core/threads/observable_thread.hpp"

namespace drovanel {

class PropagatingTaskGroup {
  public:
    // Runs `body(group)` (which returns an awaitable<void>) as the owning task of a new group named
    // `name`, and returns when it and every child have ended (see above). On a loop's thread.
    template <class Body>
    static boost::asio::awaitable<void> run(std::string name, Body body) {
        // Not a coroutine itself, so that the report can show who opened the group.
        return run_body(std::move(name), std::move(body), async_detail::capture_spawn_site());
    }

    PropagatingTaskGroup(const PropagatingTaskGroup&) = delete;
    PropagatingTaskGroup& operator=(const PropagatingTaskGroup&) = delete;

    // Starts a child. On the loop's thread, while the group runs and has not been aborted (an Error
    // otherwise).
    template <class T>
    Task<T> spawn(boost::asio::awaitable<T> op, std::string name = {}) {
        check_accepts_children();
        auto task = async_detail::spawn_in(
            *loop_, std::move(op), std::move(name),
            {.group = record_, .on_done = [this](async_detail::TaskCore& child) { on_member_done(child); }});
        children_.push_back(task.core());
        return task;
    }

    const std::string& name() const { return record_->name; }
    // The children, in spawn order.
    std::vector<AnyTask> tasks() const;
    // The reason fixed by the first event that aborted the group, if any.
    const std::optional<std::string>& reason() const { return reason_; }

  private:
    explicit PropagatingTaskGroup(std::string name);

    template <class Body>
    static boost::asio::awaitable<void> run_body(std::string name, Body body, CapturedStack opened_at) {
        PropagatingTaskGroup group(std::move(name));
        group.begin();
        group.owner_ = async_detail::spawn_in(
                           *group.loop_, std::invoke(body, group), group.record_->name,
                           {.owned_group = group.record_,
                            .on_done = [&group](async_detail::TaskCore& task) { group.on_member_done(task); },
                            .spawn_stack = std::move(opened_at)})
                           .core();
        co_await group.wait_for_members();
        group.raise_outcome();
    }

    void begin();
    void check_accepts_children() const;
    void on_member_done(async_detail::TaskCore& task);
    void abort(std::string reason);
    boost::asio::awaitable<void> wait_for_members();
    void raise_outcome();

    std::shared_ptr<const TaskGroupRecord> record_;
    AsyncLoop* loop_ = nullptr;
    bool is_running_ = false;
    std::shared_ptr<async_detail::TaskCore> owner_;
    std::vector<std::shared_ptr<async_detail::TaskCore>> children_;
    std::optional<std::string> reason_;
    bool is_owner_cancelled_by_group_ = false;
    // The cancellation that reached the awaiting coroutine, or the body from outside the group.
    std::exception_ptr outside_cancellation_;
};

// After this, dying task groups no longer log their causes (the process is shutting down). Once set,
// never cleared.
void notify_task_groups_of_shutdown();
bool is_task_group_shutdown_notified();

// Cancels `task` with the text "Task canceled by: ", a line break, a blank and the caller's stack,
// then, when `msg` is given, a line break, "Original message: " and `msg`. The task may still clean up.
void safe_cancel(const AnyTask& task, const std::optional<std::string>& msg = std::nullopt);

// Cancels every task (as `safe_cancel`), waits until all have ended, and collects their failures:
// returns and cancellations are skipped, exception groups are flattened (cancellations inside them
// skipped), failures of the ignored types dropped. One failure left is rethrown as it is; two or more
// leave as one exception group "Multiple exceptions in task group while canceling". On the tasks' loop.
boost::asio::awaitable<void> safe_cancel_multiple_and_wait_for_cleanup(
    std::vector<AnyTask> tasks, std::optional<std::string> msg = std::nullopt,
    ExceptionTypes exception_types_to_ignore = {});
boost::asio::awaitable<void> safe_cancel_and_wait_for_cleanup(AnyTask task,
                                                              std::optional<std::string> msg = std::nullopt,
                                                              ExceptionTypes exception_types_to_ignore = {});

}  // namespace drovanel
