#include "core/async/async_loop.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/concurrency/thread_pool.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/threads/observable_thread.hpp"

namespace drovanel {

namespace async_loop_detail {

thread_local AsyncLoop* current_loop = nullptr;

class CurrentLoopScope {
  public:
    explicit CurrentLoopScope(AsyncLoop* loop) : previous_(current_loop) { current_loop = loop; }
    ~CurrentLoopScope() { current_loop = previous_; }
    CurrentLoopScope(const CurrentLoopScope&) = delete;
    CurrentLoopScope& operator=(const CurrentLoopScope&) = delete;

  private:
    AsyncLoop* previous_;
};

// Runs handlers until the context stops or runs out of work. A handler that throws is logged and the
// loop goes on, so one faulty callback cannot take every task of the loop down with it.
void run_logging_failures(boost::asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            log_exception(std::current_exception(), "Unhandled failure in a callback of the event loop");
        }
    }
}

struct Registered {
    std::mutex mutex;
    std::vector<AsyncLoop*> loops;
};

// Never destroyed: a loop held by another static may unregister itself during exit.
Registered& registered() {
    static auto* instance = new Registered();
    return *instance;
}

}  // namespace async_loop_detail

std::string_view to_string(TaskState state) {
    switch (state) {
        case TaskState::PENDING:
            return "PENDING";
        case TaskState::RUNNING:
            return "RUNNING";
        case TaskState::CANCELLING:
            return "CANCELLING";
        case TaskState::DONE:
            return "DONE";
        case TaskState::CANCELLED:
            return "CANCELLED";
        case TaskState::FAILED:
            return "FAILED";
    }
    return "UNKNOWN";
}

TaskRecord::TaskRecord(std::string name, std::shared_ptr<const TaskGroupRecord> group,
                       std::shared_ptr<const TaskGroupRecord> owned_group, CapturedStack spawn_stack)
    : name_(std::move(name)),
      group_(std::move(group)),
      owned_group_(std::move(owned_group)),
      spawn_stack_(std::move(spawn_stack)) {}

bool TaskRecord::is_done() const {
    const auto current = state();
    return current == TaskState::DONE || current == TaskState::CANCELLED || current == TaskState::FAILED;
}

struct AsyncLoop::Impl {
    // Declared before the contexts: pending handlers destroyed with a context may still unregister.
    mutable std::mutex tasks_mutex;
    std::uint64_t next_task_id = 0;
    std::map<std::uint64_t, std::weak_ptr<TaskRecord>> tasks;

    boost::asio::io_context context{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_guard;
    std::unique_ptr<ObservableThread> thread;
    std::atomic<std::thread::id> loop_thread_id{};

    // Destroyed before `context`: a blocking call's completion refers to the loop's context.
    std::mutex workers_mutex;
    boost::asio::io_context worker_context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> worker_guard;
    // The workers are the process's one kind of pool, in a group of the loop's own; each of them
    // runs the worker context.
    std::optional<ConcurrencyGroup> workers_group;
    std::optional<ObservableThreadPoolExecutor> workers;

    // Posts from other threads still inside Asio (PostingScope).
    std::mutex posting_mutex;
    std::condition_variable posting_done;
    std::size_t postings = 0;
};

AsyncLoop::PostingScope::PostingScope(AsyncLoop& loop) : loop_(&loop) {
    const std::lock_guard lock(loop_->impl_->posting_mutex);
    ++loop_->impl_->postings;
}

AsyncLoop::PostingScope::~PostingScope() {
    {
        const std::lock_guard lock(loop_->impl_->posting_mutex);
        --loop_->impl_->postings;
    }
    loop_->impl_->posting_done.notify_all();
}

AsyncLoop::AsyncLoop() : impl_(std::make_unique<Impl>()) {}

AsyncLoop::~AsyncLoop() {
    unregister_from_diagnostics();
    if (impl_->thread) {
        impl_->work_guard.reset();
        impl_->context.stop();
        try {
            impl_->thread->join();
        } catch (...) {  // NOLINT(bugprone-empty-catch): the thread logged its own failure
        }
    }
    std::vector<std::shared_ptr<TaskRecord>> unfinished;
    {
        const std::lock_guard lock(impl_->tasks_mutex);
        for (const auto& [id, weak] : impl_->tasks) {
            if (auto task = weak.lock()) {
                unfinished.push_back(std::move(task));
            }
        }
    }
    for (const auto& task : unfinished) {
        task->on_loop_destroyed();
    }
    {
        const std::lock_guard lock(impl_->workers_mutex);
        impl_->worker_guard.reset();
    }
    // Calls already running finish; queued ones are dropped with the worker context.
    impl_->worker_context.stop();
    if (impl_->workers.has_value()) {
        impl_->workers->shutdown(true);
        try {
            impl_->workers_group->exit();
        } catch (...) {
            log_exception(std::current_exception(), "The event loop's workers failed at their exit");
        }
    }
    std::unique_lock lock(impl_->posting_mutex);
    impl_->posting_done.wait(lock, [this] { return impl_->postings == 0; });
}

void AsyncLoop::start(std::string thread_name) {
    if (impl_->thread) {
        throw Error("The event loop has already been started");
    }
    impl_->work_guard.emplace(impl_->context.get_executor());
    impl_->thread = std::make_unique<ObservableThread>(
        [this, thread_name] {
            log::set_thread_name(thread_name);
            impl_->loop_thread_id.store(std::this_thread::get_id());
            async_loop_detail::CurrentLoopScope scope(this);
            async_loop_detail::run_logging_failures(impl_->context);
        },
        ObservableThreadOptions{.name = thread_name, .target_name = "AsyncLoop::run", .daemon = false});
    impl_->thread->start();
}

bool AsyncLoop::is_started() const {
    return impl_->thread != nullptr;
}

void AsyncLoop::run_here() {
    if (impl_->thread) {
        throw Error("The event loop runs on a thread of its own");
    }
    impl_->context.restart();
    impl_->loop_thread_id.store(std::this_thread::get_id());
    async_loop_detail::CurrentLoopScope scope(this);
    async_loop_detail::run_logging_failures(impl_->context);
    impl_->loop_thread_id.store(std::thread::id{});
}

void AsyncLoop::stop_running_here() {
    impl_->context.stop();
}

boost::asio::io_context& AsyncLoop::context() {
    return impl_->context;
}

bool AsyncLoop::is_loop_thread() const {
    return impl_->loop_thread_id.load() == std::this_thread::get_id();
}

AsyncLoop* AsyncLoop::current() {
    return async_loop_detail::current_loop;
}

AsyncLoop& AsyncLoop::current_or_throw() {
    if (async_loop_detail::current_loop == nullptr) {
        throw Error("No event loop runs on this thread");
    }
    return *async_loop_detail::current_loop;
}

boost::asio::io_context& AsyncLoop::worker_context() {
    const std::lock_guard lock(impl_->workers_mutex);
    if (!impl_->workers.has_value()) {
        impl_->worker_guard.emplace(impl_->worker_context.get_executor());
        impl_->workers_group.emplace("async_workers");
        impl_->workers_group->enter();
        const auto count = default_worker_count();
        impl_->workers.emplace(*impl_->workers_group,
                               ThreadPoolOptions{.max_workers = count, .thread_name_prefix = "async_worker"});
        for (std::size_t i = 0; i < count; ++i) {
            impl_->workers->submit([this, name = "async_worker_" + std::to_string(i)] {
                log::set_thread_name(name);
                async_loop_detail::run_logging_failures(impl_->worker_context);
            });
        }
    }
    return impl_->worker_context;
}

std::uint64_t AsyncLoop::add_task(const std::shared_ptr<TaskRecord>& task) {
    const std::lock_guard lock(impl_->tasks_mutex);
    const auto id = ++impl_->next_task_id;
    impl_->tasks.emplace(id, task);
    return id;
}

void AsyncLoop::remove_task(std::uint64_t id) {
    const std::lock_guard lock(impl_->tasks_mutex);
    impl_->tasks.erase(id);
}

std::vector<std::shared_ptr<TaskRecord>> AsyncLoop::unfinished_tasks() const {
    std::vector<std::shared_ptr<TaskRecord>> result;
    const std::lock_guard lock(impl_->tasks_mutex);
    for (const auto& [id, weak] : impl_->tasks) {
        if (auto task = weak.lock(); task && !task->is_done()) {
            result.push_back(std::move(task));
        }
    }
    return result;
}

void AsyncLoop::register_for_diagnostics() {
    auto& registered = async_loop_detail::registered();
    const std::lock_guard lock(registered.mutex);
    if (std::find(registered.loops.begin(), registered.loops.end(), this) == registered.loops.end()) {
        registered.loops.push_back(this);
    }
}

void AsyncLoop::unregister_from_diagnostics() {
    auto& registered = async_loop_detail::registered();
    const std::lock_guard lock(registered.mutex);
    std::erase(registered.loops, this);
}

void AsyncLoop::for_each_registered_loop(const std::function<void(AsyncLoop&)>& visit) {
    auto& registered = async_loop_detail::registered();
    const std::lock_guard lock(registered.mutex);
    for (AsyncLoop* loop : registered.loops) {
        visit(*loop);
    }
}

AsyncLoop& background_loop() {
    static std::mutex mutex;
    static std::unique_ptr<AsyncLoop> loop;
    static std::atomic<AsyncLoop*> created{nullptr};
    if (AsyncLoop* existing = created.load(std::memory_order_acquire)) {
        return *existing;
    }
    const std::lock_guard lock(mutex);
    if (AsyncLoop* existing = created.load(std::memory_order_acquire)) {
        return *existing;
    }
    // Destroyed at exit like any static: the loop stops and its thread is joined.
    loop = std::make_unique<AsyncLoop>();
    loop->start(std::string(kBackgroundLoopThreadName));
    created.store(loop.get(), std::memory_order_release);
    return *loop;
}

}  // namespace drovanel
