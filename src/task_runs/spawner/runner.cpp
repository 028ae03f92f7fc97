#include "task_runs/spawner/runner.hpp"

#include <utility>

#include "core/errors/assertion_error.hpp"
#include "core/errors/errors.hpp"

namespace drovanel {

ThreadRunner::ThreadRunner(ConcurrencyGroup& concurrency_group, std::string name, std::string target_name,
                           Target target)
    : concurrency_group_(concurrency_group),
      name_(std::move(name)),
      target_name_(std::move(target_name)),
      target_(std::move(target)) {}

void ThreadRunner::start() {
    if (thread_) throw AssertionError(fmt::format("Runner {} was started already", name_));
    runner_group_ = concurrency_group_.make_concurrency_group(name_);
    // The target is the thread's alone from here: it may hold the owner of this runner.
    thread_ = concurrency_group_.start_new_thread(
        [group = runner_group_, target = std::move(target_)] {
            group->run([&](ConcurrencyGroup& own) { target(own); });
        },
        {.name = name_,
         .target_name = target_name_,
         // Recorded for the spawner, which decides what a failure means; the run has logged it,
         // and the group's failure check never sees it.
         .silenced_exceptions = ExceptionTypes::of<std::exception, BaseException>(),
         .suppressed_exceptions = ExceptionTypes::of<std::exception, BaseException>(),
         .is_checked = false});
}

bool ThreadRunner::is_alive() const {
    return thread_ && thread_->is_alive();
}

void ThreadRunner::stop() {
    if (runner_group_) runner_group_->shutdown();
}

void ThreadRunner::join(std::optional<Seconds> timeout) {
    if (!thread_) throw AssertionError(fmt::format("Runner {} must be started before joining", name_));
    thread_->join(timeout);
}

std::exception_ptr ThreadRunner::exception() const {
    return thread_ ? thread_->exception_raw() : nullptr;
}

std::string ThreadRunner::get_name() const {
    return thread_ ? fmt::format("{} ({})", name_, target_name_) : name_;
}

std::string ThreadRunner::to_string() const {
    return fmt::format("ThreadRunner(name={}, is_alive={})", name_, is_alive() ? "True" : "False");
}

}  // namespace drovanel
