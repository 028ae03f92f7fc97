#include "core/threads/observable_thread.hpp"

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"

namespace drovanel {

namespace observable_thread_detail {

struct ProcessWide {
    std::mutex mutex;
    std::function<bool(const std::exception_ptr&)> is_irrecoverable;
    std::function<void(const std::exception_ptr&)> exit_hook;
};

ProcessWide& process_wide() {
    static ProcessWide instance;
    return instance;
}

std::string next_default_name() {
    static std::atomic<unsigned> counter{0};
    return "Thread-" + std::to_string(++counter);
}

}  // namespace observable_thread_detail

bool ExceptionTypes::matches(const std::exception_ptr& failure) const {
    if (failure == nullptr || matchers_.empty()) {
        return false;
    }
    for (auto matcher : matchers_) {
        if (matcher(failure)) {
            return true;
        }
    }
    const auto* group = exception_cast<BaseExceptionGroup>(failure);
    if (group == nullptr || group->exceptions().empty()) {
        return false;
    }
    for (const auto& member : group->exceptions()) {
        if (!matches(member)) {
            return false;
        }
    }
    return true;
}

ObservableThread::ObservableThread(std::function<void()> target, std::string target_type_name,
                                   ObservableThreadOptions options)
    : state_(std::make_shared<State>()), is_daemon_(options.daemon) {
    state_->name = options.name.has_value() ? *options.name : observable_thread_detail::next_default_name();
    state_->target_name =
        options.target_name.has_value() ? *options.target_name : std::move(target_type_name);
    state_->target = std::move(target);
    state_->silenced_exceptions = std::move(options.silenced_exceptions);
    state_->suppressed_exceptions = std::move(options.suppressed_exceptions);
}

ObservableThread::~ObservableThread() {
    std::lock_guard lock(thread_mutex_);
    if (!thread_.joinable()) {
        return;
    }
    // No thread is ever left running unowned: dropping the object waits for its target. Only a
    // thread that drops its own object cannot join itself; it ends alone, keeping its state alive.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void ObservableThread::start() {
    std::lock_guard lock(thread_mutex_);
    {
        std::lock_guard state_lock(state_->mutex);
        if (state_->is_started) {
            throw std::logic_error("threads can only be started once");
        }
        state_->is_started = true;
    }
    try {
        thread_ = std::thread([state = state_] { run(state); });
    } catch (...) {
        // No thread exists (EAGAIN): a join must not wait for one that never runs.
        std::lock_guard state_lock(state_->mutex);
        state_->is_started = false;
        throw;
    }
}

void ObservableThread::run(const std::shared_ptr<State>& state) {
    log::set_thread_name(state->name);
    try {
        state->target();
    } catch (...) {
        handle_failure(*state, std::current_exception());
    }
    // The target may hold the owner of this thread: let it go now, not when the owner goes.
    state->target = nullptr;
    {
        std::lock_guard lock(state->mutex);
        state->is_ended = true;
    }
    state->ended.notify_all();
}

void ObservableThread::exit_after_irrecoverable_failure(const std::exception_ptr& failure) {
    std::function<void(const std::exception_ptr&)> exit_hook;
    {
        auto& process_wide = observable_thread_detail::process_wide();
        std::lock_guard lock(process_wide.mutex);
        exit_hook = process_wide.exit_hook;
    }
    if (exit_hook) {
        try {
            exit_hook(failure);
        } catch (...) {  // NOLINT(bugprone-empty-catch): the process ends regardless
        }
    }
    log::info("Irrecoverable exception encountered (see logs for details).");
    std::_Exit(kExitCodeIrrecoverableError);
}

void ObservableThread::handle_failure(State& state, const std::exception_ptr& failure) {
    std::function<bool(const std::exception_ptr&)> is_irrecoverable;
    {
        auto& process_wide = observable_thread_detail::process_wide();
        std::lock_guard lock(process_wide.mutex);
        is_irrecoverable = process_wide.is_irrecoverable;
    }
    bool is_fatal = false;
    try {
        is_fatal = is_irrecoverable && is_irrecoverable(failure);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a failing predicate calls nothing irrecoverable
    }
    if (is_fatal) {
        log_detail::emit(
            log::kInfo, {__FILE__, __func__, __LINE__},
            fmt::format("Irrecoverable error in thread '{}' with target '{}'. Terminating immediately.",
                        state.name, state.target_name),
            {}, describe_exception(failure));
        exit_after_irrecoverable_failure(failure);
    }
    {
        std::lock_guard lock(state.mutex);
        state.failure = failure;
    }
    if (state.silenced_exceptions.matches(failure)) {
        return;
    }
    log_exception(failure, "Error in in thread '{}' with target '{}'", state.name, state.target_name);
}

void ObservableThread::join(std::optional<Seconds> timeout) {
    {
        std::lock_guard lock(thread_mutex_);
        if (!is_started()) {
            throw std::logic_error("cannot join thread before it is started");
        }
        if (thread_.get_id() == std::this_thread::get_id()) {
            throw std::logic_error("cannot join current thread");
        }
    }
    bool is_ended = false;
    {
        std::unique_lock lock(state_->mutex);
        auto has_ended = [this] { return state_->is_ended; };
        if (!timeout.has_value() || *timeout > Seconds(1e9)) {
            state_->ended.wait(lock, has_ended);
        } else {
            state_->ended.wait_for(lock, std::max(*timeout, Seconds(0)), has_ended);
        }
        is_ended = state_->is_ended;
    }
    if (is_ended) {
        std::lock_guard lock(thread_mutex_);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    maybe_raise();
}

void ObservableThread::maybe_raise() const {
    if (auto failure = exception_if_not_suppressed()) {
        std::rethrow_exception(failure);
    }
}

std::exception_ptr ObservableThread::exception_raw() const {
    std::lock_guard lock(state_->mutex);
    return state_->failure;
}

std::exception_ptr ObservableThread::exception_if_not_suppressed() const {
    auto failure = exception_raw();
    if (failure == nullptr || state_->suppressed_exceptions.matches(failure)) {
        return nullptr;
    }
    return failure;
}

bool ObservableThread::is_started() const {
    std::lock_guard lock(state_->mutex);
    return state_->is_started;
}

bool ObservableThread::is_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->is_started && !state_->is_ended;
}

void ObservableThread::set_irrecoverable_exception_handler(
    std::function<bool(const std::exception_ptr&)> predicate) {
    auto& process_wide = observable_thread_detail::process_wide();
    std::lock_guard lock(process_wide.mutex);
    process_wide.is_irrecoverable = std::move(predicate);
}

void ObservableThread::set_irrecoverable_exit_hook(std::function<void(const std::exception_ptr&)> hook) {
    auto& process_wide = observable_thread_detail::process_wide();
    std::lock_guard lock(process_wide.mutex);
    process_wide.exit_hook = std::move(hook);
}

}  // namespace drovanel
