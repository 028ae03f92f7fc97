#include "core/async/task_group.hpp"

#include <atomic>

#include <boost/asio/this_coro.hpp>

#include "core/log/log_exception.hpp"

namespace drovanel {

namespace task_group_detail {

std::atomic<bool> is_shutdown_notified{false};

// The text every member still running is cancelled with.
std::string reason_for(const std::exception_ptr& event) {
    if (is_cancellation(event)) {
        const std::string message = exception_text(event);
        if (exception_cast<Cancellation>(event) != nullptr && !message.empty()) {
            return "TaskGroup canceled because:\n" + message;
        }
    }
    std::string reason =
        "TaskGroup died because: " + exception_type_name(event) + ": " + exception_text(event) + "\n";
    if (const auto* stack = exception_stack(event); stack != nullptr && !stack->is_empty()) {
        reason += stack->format();
    }
    return reason;
}

void collect_failures(const std::exception_ptr& failure, const ExceptionTypes& ignored,
                      std::vector<std::exception_ptr>& collected) {
    if (failure == nullptr || is_cancellation(failure)) {
        return;
    }
    if (const auto* group = exception_cast<BaseExceptionGroup>(failure)) {
        for (const auto& member : group->exceptions()) {
            collect_failures(member, ignored, collected);
        }
        return;
    }
    if (!ignored.matches(failure)) {
        collected.push_back(failure);
    }
}

}  // namespace task_group_detail

PropagatingTaskGroup::PropagatingTaskGroup(std::string name)
    : record_(std::make_shared<const TaskGroupRecord>(TaskGroupRecord{std::move(name)})) {}

void PropagatingTaskGroup::begin() {
    loop_ = &AsyncLoop::current_or_throw();
    is_running_ = true;
}

void PropagatingTaskGroup::check_accepts_children() const {
    if (!is_running_) {
        throw Error(fmt::format("TaskGroup {} is not running", name()));
    }
    if (reason_.has_value()) {
        throw Error(fmt::format("TaskGroup {} is shutting down", name()));
    }
    if (!loop_->is_loop_thread()) {
        throw Error(fmt::format("TaskGroup {} takes children only on its event loop's thread", name()));
    }
}

std::vector<AnyTask> PropagatingTaskGroup::tasks() const {
    std::vector<AnyTask> result;
    result.reserve(children_.size());
    for (const auto& child : children_) {
        result.emplace_back(child);
    }
    return result;
}

void PropagatingTaskGroup::on_member_done(async_detail::TaskCore& task) {
    const auto failure = task.failure();
    if (failure == nullptr) {
        return;
    }
    const bool is_owner = owner_ != nullptr && &task == owner_.get();
    if (is_cancellation(failure)) {
        // A child's cancellation is no failure of the group; the body's counts when it came from outside.
        if (is_owner && !is_owner_cancelled_by_group_) {
            if (outside_cancellation_ == nullptr) {
                outside_cancellation_ = failure;
            }
            abort(task_group_detail::reason_for(failure));
        }
        return;
    }
    if (!reason_.has_value() && !is_task_group_shutdown_notified() &&
        exception_cast<ExpectedError>(failure) == nullptr) {
        log_exception(failure, "Emergency print of error that caused task group to die:");
    }
    abort(task_group_detail::reason_for(failure));
}

void PropagatingTaskGroup::abort(std::string reason) {
    if (reason_.has_value()) {
        return;
    }
    reason_ = std::move(reason);
    if (owner_ != nullptr && !owner_->is_done()) {
        is_owner_cancelled_by_group_ = true;
        owner_->cancel(*reason_);
    }
    for (const auto& child : children_) {
        if (!child->is_done()) {
            child->cancel(*reason_);
        }
    }
}

boost::asio::awaitable<void> PropagatingTaskGroup::wait_for_members() {
    for (;;) {
        std::shared_ptr<async_detail::TaskCore> pending;
        if (!owner_->is_done()) {
            pending = owner_;
        } else {
            for (const auto& child : children_) {
                if (!child->is_done()) {
                    pending = child;
                    break;
                }
            }
        }
        if (pending == nullptr) {
            break;
        }
        std::exception_ptr cancellation;
        try {
            co_await async_detail::TaskCore::until_done(pending);
        } catch (...) {
            cancellation = std::current_exception();
            if (!is_cancellation(cancellation)) {
                throw;
            }
        }
        if (cancellation != nullptr) {
            // The awaiting coroutine was cancelled: the members are, and are still waited for.
            if (outside_cancellation_ == nullptr) {
                outside_cancellation_ = cancellation;
            }
            abort(task_group_detail::reason_for(cancellation));
            co_await boost::asio::this_coro::reset_cancellation_state();
        }
    }
    is_running_ = false;
}

void PropagatingTaskGroup::raise_outcome() {
    std::vector<std::exception_ptr> failures;
    for (const auto& child : children_) {
        if (auto failure = child->failure(); failure != nullptr && !is_cancellation(failure)) {
            failures.push_back(std::move(failure));
        }
    }
    const bool has_child_failures = !failures.empty();
    if (auto failure = owner_->failure(); failure != nullptr && !is_cancellation(failure)) {
        failures.push_back(std::move(failure));
    }
    for (const auto& failure : failures) {
        if (exception_cast<TerminationRequest>(failure) != nullptr) {
            std::rethrow_exception(failure);
        }
    }
    if (outside_cancellation_ != nullptr && !has_child_failures) {
        std::rethrow_exception(outside_cancellation_);
    }
    if (!failures.empty()) {
        std::rethrow_exception(make_exception_group(
            "unhandled errors in a TaskGroup: see earlier in logs for causal error!", std::move(failures)));
    }
}

void notify_task_groups_of_shutdown() {
    task_group_detail::is_shutdown_notified.store(true);
}

bool is_task_group_shutdown_notified() {
    return task_group_detail::is_shutdown_notified.load();
}

void safe_cancel(const AnyTask& task, const std::optional<std::string>& msg) {
    std::string message = "Task canceled by: \n " + CapturedStack::capture(1).format();
    if (msg.has_value()) {
        message += "\nOriginal message: " + *msg;
    }
    task.cancel(std::move(message));
}

boost::asio::awaitable<void> safe_cancel_multiple_and_wait_for_cleanup(
    std::vector<AnyTask> tasks, std::optional<std::string> msg, ExceptionTypes exception_types_to_ignore) {
    for (const auto& task : tasks) {
        safe_cancel(task, msg);
    }
    for (const auto& task : tasks) {
        co_await task.until_done();
    }
    std::vector<std::exception_ptr> failures;
    for (const auto& task : tasks) {
        task_group_detail::collect_failures(task.exception(), exception_types_to_ignore, failures);
    }
    if (failures.size() == 1) {
        std::rethrow_exception(failures.front());
    }
    if (failures.size() > 1) {
        std::rethrow_exception(
            make_exception_group("Multiple exceptions in task group while canceling", std::move(failures)));
    }
}

boost::asio::awaitable<void> safe_cancel_and_wait_for_cleanup(AnyTask task, std::optional<std::string> msg,
                                                              ExceptionTypes exception_types_to_ignore) {
    std::vector<AnyTask> tasks;
    tasks.push_back(std::move(task));
    co_await safe_cancel_multiple_and_wait_for_cleanup(std::move(tasks), std::move(msg),
                                                       std::move(exception_types_to_ignore));
}

}  // namespace drovanel
