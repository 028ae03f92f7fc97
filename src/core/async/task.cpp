#include "core/async/task.hpp"

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/log/log_exception.hpp"

namespace drovanel {

bool is_cancellation(const std::exception_ptr& failure) {
    if (exception_cast<Cancellation>(failure) != nullptr) {
        return true;
    }
    const auto* system_error = exception_cast<boost::system::system_error>(failure);
    return system_error != nullptr && system_error->code() == boost::asio::error::operation_aborted;
}

namespace async_detail {

struct TaskCore::Impl {
    boost::asio::cancellation_signal signal;
    // Woken (cancelled) when the task ends; made by the first waiter.
    std::optional<boost::asio::steady_timer> done_timer;
};

// The completion handler of a task's coroutine. Destroyed without being called only when the loop
// goes away first; the task then ends as cancelled.
class TaskCompletion {
  public:
    explicit TaskCompletion(std::shared_ptr<TaskCore> core) : core_(std::move(core)) {}
    TaskCompletion(TaskCompletion&& other) noexcept = default;
    TaskCompletion& operator=(TaskCompletion&&) = delete;
    TaskCompletion(const TaskCompletion&) = delete;
    TaskCompletion& operator=(const TaskCompletion&) = delete;
    ~TaskCompletion() {
        if (core_) {
            core_->on_loop_destroyed();
        }
    }

    void operator()(const std::exception_ptr& failure) {
        auto core = std::move(core_);
        core->mark_done(failure);
    }

  private:
    std::shared_ptr<TaskCore> core_;
};

TaskCore::TaskCore(AsyncLoop* loop, std::string name, std::shared_ptr<const TaskGroupRecord> group,
                   std::shared_ptr<const TaskGroupRecord> owned_group, CapturedStack spawn_stack)
    : TaskRecord(std::move(name), std::move(group), std::move(owned_group),
                 loop != nullptr && spawn_stack.is_empty() ? capture_spawn_site() : std::move(spawn_stack)),
      loop_(loop),
      impl_(std::make_unique<Impl>()) {}

TaskCore::~TaskCore() = default;

void TaskCore::launch(boost::asio::awaitable<void> body) {
    registry_id_ = loop_->add_task(shared_from_this());
    // Always through the queue, so a task never starts inside `spawn` (and `spawn` is thread-safe).
    const AsyncLoop::PostingScope posting(*loop_);
    boost::asio::post(loop_->context(), [self = shared_from_this(), body = std::move(body),
                                         completion = TaskCompletion(shared_from_this())]() mutable {
        if (self->is_done()) {
            return;
        }
        auto slot = self->impl_->signal.slot();
        boost::asio::co_spawn(self->loop_->context(), std::move(body),
                              boost::asio::bind_cancellation_slot(slot, std::move(completion)));
    });
}

void TaskCore::mark_running() {
    if (is_cancel_requested_) {
        throw Cancellation(cancel_message_.value_or(""));
    }
    set_state(TaskState::RUNNING);
}

void TaskCore::mark_done(std::exception_ptr failure) {
    TaskState state = TaskState::DONE;
    if (failure != nullptr) {
        if (is_cancel_requested_ && is_cancellation(failure)) {
            failure = std::make_exception_ptr(Cancellation(cancel_message_.value_or(""), failure));
            state = TaskState::CANCELLED;
        } else if (exception_cast<Cancellation>(failure) != nullptr) {
            state = TaskState::CANCELLED;
        } else {
            state = TaskState::FAILED;
        }
    }
    end(state, std::move(failure));
    if (impl_->done_timer) {
        impl_->done_timer->cancel();
        impl_->done_timer.reset();
    }
    if (loop_ != nullptr) {
        loop_->remove_task(registry_id_);
    }
    auto callbacks = std::move(done_callbacks_);
    for (auto& callback : callbacks) {
        try {
            callback(*this);
        } catch (...) {
            log_exception(std::current_exception(), "A done callback of task {} failed", name());
        }
    }
}

void TaskCore::mark_done_without_loop() {
    end(TaskState::DONE, nullptr);
}

void TaskCore::on_loop_destroyed() noexcept {
    if (is_done()) {
        return;
    }
    try {
        end(TaskState::CANCELLED,
            std::make_exception_ptr(Cancellation("The event loop was destroyed before the task ended")));
    } catch (...) {  // NOLINT(bugprone-empty-catch): only allocation can fail here
    }
    // Waiters are being destroyed with the loop; so must the timer, while its context exists.
    impl_->done_timer.reset();
    done_callbacks_.clear();
}

void TaskCore::end(TaskState state, std::exception_ptr failure) {
    {
        const std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
        set_state(state);
    }
    done_.notify_all();
}

std::exception_ptr TaskCore::failure() const {
    const std::lock_guard lock(mutex_);
    return failure_;
}

void TaskCore::add_done_callback(std::function<void(TaskCore&)> callback) {
    done_callbacks_.push_back(std::move(callback));
}

bool TaskCore::is_on_own_loop() const {
    return loop_ != nullptr && AsyncLoop::current() == loop_;
}

void TaskCore::cancel(std::optional<std::string> message) {
    if (is_done()) {
        return;
    }
    if (is_on_own_loop()) {
        cancel_on_loop(message);
        return;
    }
    const AsyncLoop::PostingScope posting(*loop_);
    boost::asio::post(loop_->context(), [self = shared_from_this(), message = std::move(message)] {
        self->cancel_on_loop(message);
    });
}

void TaskCore::cancel_on_loop(const std::optional<std::string>& message) {
    if (is_done()) {
        return;
    }
    if (!is_cancel_requested_) {
        is_cancel_requested_ = true;
        cancel_message_ = message;
    }
    if (state() == TaskState::RUNNING) {
        set_state(TaskState::CANCELLING);
    }
    impl_->signal.emit(boost::asio::cancellation_type::terminal);
}

boost::asio::awaitable<void> TaskCore::until_done(std::shared_ptr<TaskCore> self) {
    if (self->is_done()) {
        co_return;
    }
    if (self->loop_ == nullptr || !self->loop_->is_loop_thread()) {
        throw Error(fmt::format("Task {} can be awaited only on its own event loop", self->name()));
    }
    while (!self->is_done()) {
        auto& impl = *self->impl_;
        if (!impl.done_timer) {
            impl.done_timer.emplace(self->loop_->context(), boost::asio::steady_timer::time_point::max());
        }
        boost::system::error_code ignored;
        co_await impl.done_timer->async_wait(
            boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        if (!self->is_done()) {
            const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
            if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
                throw boost::system::system_error(boost::asio::error::operation_aborted);
            }
        }
    }
}

void TaskCore::wait_blocking() {
    if (is_on_own_loop()) {
        throw Error(fmt::format("Waiting for task {} would block its own event loop", name()));
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return is_done(); });
}

CapturedStack capture_spawn_site() {
    return CapturedStack::capture(1);
}

std::string default_task_name() {
    static std::atomic<unsigned long> counter{0};
    return "Task-" + std::to_string(++counter);
}

void run_loop_until_done(AsyncLoop& loop, const std::shared_ptr<TaskCore>& main) {
    main->add_done_callback([&loop](TaskCore&) { loop.stop_running_here(); });
    loop.run_here();
    if (!main->is_done()) {
        throw Error(fmt::format("The event loop stopped before {} ended", main->name()));
    }
    // Like the end of a program's main coroutine: whatever it left running is cancelled and awaited.
    boost::asio::post(loop.context(), [&loop] {
        for (const auto& task : loop.unfinished_tasks()) {
            task->cancel("The main task of the event loop has ended");
        }
    });
    loop.run_here();
}

}  // namespace async_detail

}  // namespace drovanel
