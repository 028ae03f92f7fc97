#pragma once

// Named asynchronous tasks: an awaitable started on a loop, registered with it (the stack report lists
// every unfinished task with its group and state), cancellable with a reason, and awaitable by any
// number of coroutines of the same loop.
//
//   Task<int> task = spawn(count_lines(path), "count_lines");   // on the current loop
//   int lines = co_await task.wait();
//   task.cancel("no longer needed");                            // from any thread
//
//   int result = run_until_complete(loop, compute());           // runs `loop` on this thread
//
// Tasks start from the loop's queue, never inside `spawn`. Cancelling asks the task's current
// operation to stop (Asio's terminal cancellation); a task that ends through that request, or that
// had not started yet, ends as cancelled with a `Cancellation` carrying the reason. Waiting for a task
// never cancels it, even when the waiter itself is cancelled.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_loop.hpp"

namespace drovanel {

// Whether a failure is a cancellation: our `Cancellation`, or Asio's "operation aborted".
bool is_cancellation(const std::exception_ptr& failure);

namespace async_detail {

// What a task shares with its handles and with the loop's registry.
class TaskCore : public TaskRecord, public std::enable_shared_from_this<TaskCore> {
  public:
    // `loop` null: a task that is done from the start (see `Task::from_value`).
    TaskCore(AsyncLoop* loop, std::string name, std::shared_ptr<const TaskGroupRecord> group,
             std::shared_ptr<const TaskGroupRecord> owned_group, CapturedStack spawn_stack = {});
    ~TaskCore() override;

    AsyncLoop* loop() const { return loop_; }

    // Asks the task to stop; from any thread (the request itself runs on the loop). The first message
    // given becomes the text of the task's Cancellation.
    void cancel(std::optional<std::string> message) override;
    // Loop thread only.
    bool is_cancel_requested() const { return is_cancel_requested_; }

    // Calls `callback` on the loop thread when the task ends. Loop thread only, or before the task
    // can run.
    void add_done_callback(std::function<void(TaskCore&)> callback);

    // The failure the task ended with (a Cancellation when it was cancelled); null after a return or
    // while it runs.
    std::exception_ptr failure() const;

    // Waits for the end; on the task's own loop.
    static boost::asio::awaitable<void> until_done(std::shared_ptr<TaskCore> self);
    // Blocks the calling thread, which must not be the loop's, until the end.
    void wait_blocking();

    // The task's life, driven by `spawn`.
    void launch(boost::asio::awaitable<void> body);
    // Marks the start; throws the Cancellation when the task was cancelled before it started.
    void mark_running();
    void mark_done(std::exception_ptr failure);
    void on_loop_destroyed() noexcept override;

    // Marks a task made done, without a loop.
    void mark_done_without_loop();

  private:
    struct Impl;

    // Whether the calling thread runs the task's loop. Asks the thread, not the loop: a caller may
    // get here after the loop was destroyed (a blocked caller descheduled past the loop's end).
    bool is_on_own_loop() const;
    void cancel_on_loop(const std::optional<std::string>& message);
    void end(TaskState state, std::exception_ptr failure);

    AsyncLoop* loop_;
    std::uint64_t registry_id_ = 0;
    std::unique_ptr<Impl> impl_;  // Asio state, touched on the loop thread only
    bool is_cancel_requested_ = false;
    std::optional<std::string> cancel_message_;
    std::vector<std::function<void(TaskCore&)>> done_callbacks_;

    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::exception_ptr failure_;
};

template <class T>
using StoredResult = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
class TypedTaskCore : public TaskCore {
  public:
    using TaskCore::TaskCore;
    // Written on the loop thread before the task is marked done.
    std::optional<StoredResult<T>> result;
};

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TypedTaskCore<T>> core, boost::asio::awaitable<T> op) {
    core->mark_running();
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        core->result.emplace();
    } else {
        core->result.emplace(co_await std::move(op));
    }
}

// The stack of the caller, for the report.
CapturedStack capture_spawn_site();
// "Task-<n>" for tasks spawned without a name.
std::string default_task_name();

}  // namespace async_detail

// A handle on a task of any result type.
class AnyTask {
  public:
    explicit AnyTask(std::shared_ptr<async_detail::TaskCore> core) : core_(std::move(core)) {}

    const std::string& name() const { return core_->name(); }
    TaskState state() const { return core_->state(); }
    bool is_done() const { return core_->is_done(); }
    bool is_cancelled() const { return core_->state() == TaskState::CANCELLED; }
    // Asks the task to stop, from any thread; `message` becomes the text of its Cancellation.
    void cancel(std::optional<std::string> message = std::nullopt) const {
        core_->cancel(std::move(message));
    }
    // The failure the task ended with (a Cancellation when cancelled); null after a return or while
    // it runs.
    std::exception_ptr exception() const { return core_->failure(); }
    // Waits for the end without looking at the outcome; on the task's own loop.
    boost::asio::awaitable<void> until_done() const { return async_detail::TaskCore::until_done(core_); }

    const std::shared_ptr<async_detail::TaskCore>& core() const { return core_; }
    friend bool operator==(const AnyTask& a, const AnyTask& b) { return a.core_ == b.core_; }

  private:
    std::shared_ptr<async_detail::TaskCore> core_;
};

template <class T>
class Task : public AnyTask {
  public:
    explicit Task(std::shared_ptr<async_detail::TypedTaskCore<T>> core)
        : AnyTask(core), typed_(std::move(core)) {}

    // A task that has already returned `value` (for caches that are given a value).
    template <class U = T>
    requires(!std::is_void_v<U>) static Task from_value(U value) {
        auto core = std::make_shared<async_detail::TypedTaskCore<T>>(nullptr, "", nullptr, nullptr);
        core->result.emplace(std::move(value));
        core->mark_done_without_loop();
        return Task(std::move(core));
    }

    // Waits for the end on the task's loop and gives the result (a copy), or rethrows the failure.
    boost::asio::awaitable<T> wait() const { return wait_for(typed_); }

    // Blocks the calling thread (never the loop's) until the end, then hands the result over (once)
    // or rethrows the failure.
    T take_blocking() const {
        typed_->wait_blocking();
        return take_result();
    }

    // The result of a task that has ended, handed over once; rethrows the failure.
    T take_result() const {
        if (auto failure = typed_->failure()) {
            std::rethrow_exception(failure);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*typed_->result);
        }
    }

  private:
    static boost::asio::awaitable<T> wait_for(std::shared_ptr<async_detail::TypedTaskCore<T>> core) {
        co_await async_detail::TaskCore::until_done(core);
        if (auto failure = core->failure()) {
            std::rethrow_exception(failure);
        }
        if constexpr (!std::is_void_v<T>) {
            co_return *core->result;
        }
    }

    std::shared_ptr<async_detail::TypedTaskCore<T>> typed_;
};

namespace async_detail {

struct SpawnPlacement {
    std::shared_ptr<const TaskGroupRecord> group;
    std::shared_ptr<const TaskGroupRecord> owned_group;
    std::function<void(TaskCore&)> on_done;
    // Where the task was asked for, when that is not the caller of `spawn_in`.
    CapturedStack spawn_stack;
};

template <class T>
Task<T> spawn_in(AsyncLoop& loop, boost::asio::awaitable<T> op, std::string name, SpawnPlacement placement) {
    if (name.empty()) {
        name = default_task_name();
    }
    auto core = std::make_shared<TypedTaskCore<T>>(&loop, std::move(name), std::move(placement.group),
                                                   std::move(placement.owned_group),
                                                   std::move(placement.spawn_stack));
    if (placement.on_done) {
        core->add_done_callback(std::move(placement.on_done));
    }
    core->launch(run_task<T>(core, std::move(op)));
    return Task<T>(std::move(core));
}

// Runs the loop on this thread until `main` has ended, then cancels the loop's other tasks and runs
// it until they have ended too.
void run_loop_until_done(AsyncLoop& loop, const std::shared_ptr<TaskCore>& main);

}  // namespace async_detail

// Starts `op` as a task of `loop` (from any thread).
template <class T>
Task<T> spawn(AsyncLoop& loop, boost::asio::awaitable<T> op, std::string name = {}) {
    return async_detail::spawn_in(loop, std::move(op), std::move(name), {});
}

// Starts `op` as a task of the loop running on this thread.
template <class T>
Task<T> spawn(boost::asio::awaitable<T> op, std::string name = {}) {
    return spawn(AsyncLoop::current_or_throw(), std::move(op), std::move(name));
}

// Runs `loop` on the calling thread until `main` has ended and returns its result (or rethrows its
// failure). Tasks still unfinished then are cancelled and waited for. Not for a started loop.
template <class T>
T run_until_complete(AsyncLoop& loop, boost::asio::awaitable<T> main, std::string name = "main") {
    auto task = spawn(loop, std::move(main), std::move(name));
    async_detail::run_loop_until_done(loop, task.core());
    return task.take_result();
}

}  // namespace drovanel
