#pragma once

// The event loop of asynchronous code: one Boost.Asio io_context run by one thread, plus the tasks
// registered with it (for the stack report) and a few worker threads for blocking calls made from
// asynchronous code.
//
// A loop runs either on a thread of its own (`start`), as the process-wide `background_loop()` does,
// or on the calling thread for the length of one operation (`run_until_complete` in task.hpp).
// This header stays free of Asio (it is included widely); task.hpp, bridges.hpp and utilities.hpp
// bring Asio to the files that run asynchronous code.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace drovanel {

enum class TaskState {
    PENDING,     // spawned, not started yet
    RUNNING,     // started, not finished
    CANCELLING,  // asked to stop, not finished yet
    DONE,        // returned
    CANCELLED,   // ended by its cancellation
    FAILED,      // ended by a failure
};

std::string_view to_string(TaskState state);

// A task group as the stack report sees it; identity is the object's address.
struct TaskGroupRecord {
    std::string name;  // empty: unnamed
};

// A named asynchronous task as its loop knows it. Everything but the state is fixed at the spawn, so
// other threads (the diagnostics server) may read it at any time.
class TaskRecord {
  public:
    TaskRecord(std::string name, std::shared_ptr<const TaskGroupRecord> group,
               std::shared_ptr<const TaskGroupRecord> owned_group, CapturedStack spawn_stack);
    virtual ~TaskRecord() = default;
    TaskRecord(const TaskRecord&) = delete;
    TaskRecord& operator=(const TaskRecord&) = delete;

    const std::string& name() const { return name_; }
    // The group the task runs in, or null.
    const std::shared_ptr<const TaskGroupRecord>& group() const { return group_; }
    // The group whose body the task runs, or null.
    const std::shared_ptr<const TaskGroupRecord>& owned_group() const { return owned_group_; }
    // Where the task was spawned.
    const CapturedStack& spawn_stack() const { return spawn_stack_; }
    TaskState state() const { return state_.load(std::memory_order_acquire); }
    bool is_done() const;

    // Asks the task to stop, from any thread; `message` becomes the text of its Cancellation.
    virtual void cancel(std::optional<std::string> message) = 0;
    // The loop is going away with the task unfinished: the task ends as cancelled and lets go of
    // everything it holds of the loop.
    virtual void on_loop_destroyed() noexcept = 0;

  protected:
    void set_state(TaskState state) { state_.store(state, std::memory_order_release); }

  private:
    std::string name_;
    std::shared_ptr<const TaskGroupRecord> group_;
    std::shared_ptr<const TaskGroupRecord> owned_group_;
    CapturedStack spawn_stack_;
    std::atomic<TaskState> state_{TaskState::PENDING};
};

class AsyncLoop {
  public:
    AsyncLoop();
    // Stops the loop, joins its thread and its workers (a blocking call still running is waited for),
    // then destroys what is still pending: unfinished tasks end as cancelled.
    ~AsyncLoop();
    AsyncLoop(const AsyncLoop&) = delete;
    AsyncLoop& operator=(const AsyncLoop&) = delete;

    // Runs the loop on a thread of its own until the loop is destroyed. Once only.
    // (Seam: when concurrency groups own every thread, this thread becomes a strand of the group
    // that owns the loop, started with `start_new_thread`; today the loop owns it and joins it.)
    void start(std::string thread_name);
    bool is_started() const;
    // Runs handlers on the calling thread until the loop runs out of work or `stop_running_here()`.
    // Not for a started loop.
    void run_here();
    void stop_running_here();

    boost::asio::io_context& context();
    // Whether the calling thread is the one running this loop.
    bool is_loop_thread() const;
    // The loop the calling thread runs, or null.
    static AsyncLoop* current();
    // The loop the calling thread runs; a programming error (Error) when it runs none.
    static AsyncLoop& current_or_throw();

    // Where blocking calls made from this loop's tasks run: worker threads started on first use.
    // (Seam: the process's worker pool takes this over once it exists.)
    boost::asio::io_context& worker_context();

    // Held by a thread other than the loop's while it posts to the loop's context: Asio still touches
    // the context after the handler is queued (it signals the loop thread), and by then the handler
    // may have run and let the loop be destroyed. The destructor waits for every such scope.
    class PostingScope {
      public:
        explicit PostingScope(AsyncLoop& loop);
        ~PostingScope();
        PostingScope(const PostingScope&) = delete;
        PostingScope& operator=(const PostingScope&) = delete;

      private:
        AsyncLoop* loop_;
    };

    // The task registry, kept by `spawn` (task.hpp): unfinished tasks in spawn order.
    std::uint64_t add_task(const std::shared_ptr<TaskRecord>& task);
    void remove_task(std::uint64_t id);
    std::vector<std::shared_ptr<TaskRecord>> unfinished_tasks() const;

    // Diagnostics: the loops whose tasks the stack-trace server reports. A loop leaves the list when
    // it is destroyed.
    void register_for_diagnostics();
    void unregister_from_diagnostics();
    // Calls `visit` for every registered loop, in registration order, while none can be destroyed.
    static void for_each_registered_loop(const std::function<void(AsyncLoop&)>& visit);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process-wide loop that blocking code submits asynchronous work to: created on first use and
// run on the thread "async_loop" until the process ends.
AsyncLoop& background_loop();

inline constexpr std::string_view kBackgroundLoopThreadName = "async_loop";

}  // namespace drovanel
