#include "core/concurrency/concurrency_group.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/log/log_exception.hpp"
#include "core/text/utf8.hpp"

namespace drovanel {

namespace concurrency_group_detail {

using Clock = std::chrono::steady_clock;

// The first `count` characters of `text`.
std::string head(std::string_view text, std::size_t count) {
    return std::string(text.substr(0, code_point_offset(text, count)));
}

// ['git', 'status']
std::string bracketed_list(const std::vector<std::string>& command) {
    std::string text = "[";
    for (std::size_t i = 0; i < command.size(); ++i) {
        text += (i > 0 ? ", '" : "'") + command[i] + "'";
    }
    return text + "]";
}

// ('git', 'status')
std::string parenthesised_tuple(const std::vector<std::string>& command) {
    std::string list = bracketed_list(command);
    return "(" + list.substr(1, list.size() - 2) + ")";
}

const ConcurrencyExceptionGroup& as_group(const std::exception_ptr& failure) {
    return *exception_cast<ConcurrencyExceptionGroup>(failure);
}

bool is_same_process_failure(const ProcessError& left, const ProcessError& right) {
    return left.command() == right.command() && left.returncode() == right.returncode() &&
           left.stdout() == right.stdout() && left.stderr() == right.stderr();
}

// The scope's own failure, or one of the failures it holds.
bool is_from_scope(const std::exception_ptr& failure, const std::exception_ptr& scope_failure) {
    if (scope_failure == nullptr) {
        return false;
    }
    if (failure == scope_failure) {
        return true;
    }
    const auto* group = exception_cast<ConcurrencyExceptionGroup>(scope_failure);
    return group != nullptr && std::find(group->exceptions().begin(), group->exceptions().end(), failure) !=
                                   group->exceptions().end();
}

// Each failure object once; process errors equal in command, exit code and output collapse into one,
// keeping the scope's own one so that the main exception stays in the list. Other failures first.
std::vector<std::exception_ptr> deduplicate(const std::vector<std::exception_ptr>& failures,
                                            const std::exception_ptr& scope_failure) {
    std::vector<std::exception_ptr> others;
    std::vector<std::exception_ptr> process_errors;
    auto contains = [](const std::vector<std::exception_ptr>& list, const std::exception_ptr& failure) {
        return std::find(list.begin(), list.end(), failure) != list.end();
    };
    for (const auto& failure : failures) {
        if (contains(others, failure) || contains(process_errors, failure)) {
            continue;
        }
        const auto* process_error = exception_cast<ProcessError>(failure);
        if (process_error == nullptr) {
            others.push_back(failure);
            continue;
        }
        auto same =
            std::find_if(process_errors.begin(), process_errors.end(), [&](const std::exception_ptr& kept) {
                return is_same_process_failure(*exception_cast<ProcessError>(kept), *process_error);
            });
        if (same == process_errors.end()) {
            process_errors.push_back(failure);
        } else if (is_from_scope(failure, scope_failure)) {
            *same = failure;
        }
    }
    others.insert(others.end(), process_errors.begin(), process_errors.end());
    return others;
}

}  // namespace concurrency_group_detail

RunningProcessWithOnLineCallback::RunningProcessWithOnLineCallback(
    std::vector<std::string> command, std::shared_ptr<OutputQueue> output_queue,
    std::shared_ptr<MutableEvent> shutdown_event, bool is_checked, LineCallback on_line_callback)
    : RunningProcess(std::move(command), std::move(output_queue), std::move(shutdown_event), is_checked),
      on_line_callback_(std::move(on_line_callback)) {}

void RunningProcessWithOnLineCallback::on_line(const std::string& line, bool is_stdout) {
    RunningProcess::on_line(line, is_stdout);
    if (on_line_callback_) {
        on_line_callback_(line, is_stdout);
    }
}

ConcurrencyGroup::ConcurrencyGroup(std::string name, ConcurrencyGroupOptions options)
    : status_(std::make_shared<concurrency_detail::GroupStatus>()),
      shutdown_event_(options.shutdown_event != nullptr ? std::move(options.shutdown_event)
                                                        : ShutdownEvent::build_root()),
      exit_timeout_seconds_(options.exit_timeout_seconds),
      shutdown_timeout_seconds_(options.shutdown_timeout_seconds) {
    status_->name = std::move(name);
}

ConcurrencyGroup::ConcurrencyGroup(ChildTag, std::string name,
                                   std::shared_ptr<const concurrency_detail::GroupStatus> parent,
                                   std::shared_ptr<ShutdownEvent> shutdown_event, ChildGroupOptions options)
    : status_(std::make_shared<concurrency_detail::GroupStatus>()),
      shutdown_event_(std::move(shutdown_event)),
      exit_timeout_seconds_(options.exit_timeout_seconds),
      shutdown_timeout_seconds_(options.shutdown_timeout_seconds) {
    status_->name = std::move(name);
    status_->parent = std::move(parent);
}

ConcurrencyGroup::~ConcurrencyGroup() {
    if (state() == ConcurrencyGroupState::ACTIVE) {
        try {
            exit();
        } catch (...) {
            log_exception(std::current_exception(),
                          "Concurrency group `{}` was destroyed before its scope ended", name());
        }
    }
    join_remaining_strands();
}

ConcurrencyGroup& ConcurrencyGroup::enter() {
    std::lock_guard lock(lock_);
    std::lock_guard status_lock(status_->mutex);
    if (status_->state != ConcurrencyGroupState::INSTANTIATED) {
        throw InvalidConcurrencyGroupStateError(
            fmt::format("This concurrency group has been already activated (`{}`).", status_->name));
    }
    status_->state = ConcurrencyGroupState::ACTIVE;
    return *this;
}

void ConcurrencyGroup::exit(std::exception_ptr scope_failure) {
    set_state(ConcurrencyGroupState::EXITING);
    try {
        exit_steps(scope_failure);
    } catch (...) {
        std::lock_guard lock(lock_);
        std::lock_guard status_lock(status_->mutex);
        status_->exit_exception = std::current_exception();
        status_->state = ConcurrencyGroupState::EXITED;
        throw;
    }
    set_state(ConcurrencyGroupState::EXITED);
}

void ConcurrencyGroup::exit_steps(const std::exception_ptr& scope_failure) {
    std::exception_ptr timed_out =
        wait_for_strands(is_shutting_down() ? shutdown_timeout_seconds_ : exit_timeout_seconds_);
    std::exception_ptr failed = find_failures();

    std::vector<std::exception_ptr> failures;
    std::string message;
    auto take_group = [&](const std::exception_ptr& group_failure) {
        const auto& group = concurrency_group_detail::as_group(group_failure);
        failures.insert(failures.end(), group.exceptions().begin(), group.exceptions().end());
        message = group.group_message();
    };
    if (timed_out != nullptr) {
        take_group(timed_out);
    }
    if (failed != nullptr) {
        take_group(failed);
    }
    if (scope_failure != nullptr) {
        if (exception_cast<ConcurrencyExceptionGroup>(scope_failure) != nullptr) {
            take_group(scope_failure);
        } else {
            failures.push_back(scope_failure);
            message = exception_text(scope_failure);
        }
    }

    std::vector<std::weak_ptr<ConcurrencyGroup>> children;
    {
        std::lock_guard lock(lock_);
        children = children_;
    }
    for (const auto& weak_child : children) {
        auto child = weak_child.lock();
        if (child == nullptr) {
            continue;
        }
        auto child_state = child->state();
        if (child_state == ConcurrencyGroupState::EXITED ||
            child_state == ConcurrencyGroupState::INSTANTIATED) {
            continue;
        }
        auto error = ChildConcurrencyGroupDidNotExitError(
            fmt::format("A child concurrency group did not exit: `{}` (state: {}).", child->name(),
                        to_string(child_state)));
        if (message.empty()) {
            message = error.what();
        }
        failures.push_back(std::make_exception_ptr(error));
    }

    for (const auto& failure : failures) {
        if (is_termination_request(failure)) {
            std::rethrow_exception(failure);
        }
    }
    if (failures.empty()) {
        return;
    }
    failures = concurrency_group_detail::deduplicate(failures, scope_failure);
    throw ConcurrencyExceptionGroup(message, std::move(failures), scope_failure, scope_failure);
}

std::exception_ptr ConcurrencyGroup::wait_for_strands(Seconds deadline) {
    using concurrency_group_detail::Clock;
    const auto start = Clock::now();
    auto time_left = [&] {
        return std::max(Seconds(0), deadline - std::chrono::duration_cast<Seconds>(Clock::now() - start));
    };
    std::vector<std::shared_ptr<RunningProcess>> processes;
    std::vector<TrackedThread> threads;
    {
        std::unique_lock lock(lock_);
        wait_for_launches(lock);
        processes = processes_;
        threads = threads_;
    }

    std::vector<std::exception_ptr> timeouts;
    std::vector<std::exception_ptr> start_failures;
    for (const auto& process : processes) {
        if (process->is_finished()) {
            continue;
        }
        try {
            process->wait(time_left());
        } catch (const ProcessSetupError&) {
            start_failures.push_back(std::current_exception());
        } catch (const ProcessWaitTimeoutError& wait_timeout) {
            timeouts.push_back(std::make_exception_ptr(StrandTimedOutError(
                fmt::format("Process {} did not terminate in time and was killed.\nStdout: {}\nStderr: {}",
                            concurrency_group_detail::bracketed_list(process->command()),
                            concurrency_group_detail::head(wait_timeout.output(), 1024),
                            concurrency_group_detail::head(wait_timeout.stderr(), 1024)),
                std::current_exception())));
            try {
                process->terminate(Seconds(0));
            } catch (const ProcessWaitTimeoutError&) {  // NOLINT(bugprone-empty-catch): it is being stopped
            }
        } catch (...) {  // NOLINT(bugprone-empty-catch)
            // A checked process that failed, or a runner that failed: the failure check reports it.
        }
    }
    for (const auto& tracked : threads) {
        try {
            tracked.thread->join(time_left());
        } catch (...) {  // NOLINT(bugprone-empty-catch): the failure check reports failed threads
        }
        if (tracked.thread->is_alive()) {
            timeouts.push_back(std::make_exception_ptr(
                StrandTimedOutError(fmt::format("Thread `{} ({})` did not finish in time and is still alive.",
                                                tracked.thread->name(), tracked.thread->target_name()))));
        }
    }

    std::vector<std::exception_ptr> collected = timeouts;
    collected.insert(collected.end(), start_failures.begin(), start_failures.end());
    if (collected.empty()) {
        return nullptr;
    }
    std::string message = name() + ": ";
    if (!timeouts.empty()) {
        message += fmt::format("{} strands did not finish in time and were terminated. ", timeouts.size());
    }
    if (!start_failures.empty()) {
        message += fmt::format("{} strands could not be started.", start_failures.size());
    }
    if (collected.size() == 1) {
        message += "\n" + exception_text(collected.front());
    }
    return std::make_exception_ptr(ConcurrencyExceptionGroup(message, std::move(collected)));
}

std::exception_ptr ConcurrencyGroup::find_failures() {
    std::vector<std::shared_ptr<RunningProcess>> processes;
    std::vector<TrackedThread> threads;
    {
        std::lock_guard lock(lock_);
        processes = processes_;
        threads = threads_;
    }

    std::vector<std::exception_ptr> failures;
    for (const auto& tracked : threads) {
        if (!tracked.is_checked) {
            continue;
        }
        if (auto failure = tracked.thread->exception_if_not_suppressed()) {
            failures.push_back(failure);
        }
    }
    for (const auto& process : processes) {
        if (!process->is_checked()) {
            continue;
        }
        try {
            process->check();
        } catch (...) {
            // A failed exit code, or the failure that ended the runner before it had one.
            failures.push_back(std::current_exception());
        }
    }
    if (auto ancestor_failure = closest_ancestor_failure()) {
        if (is_termination_request(ancestor_failure)) {
            std::rethrow_exception(ancestor_failure);
        }
        failures.push_back(std::make_exception_ptr(AncestorConcurrentFailure(ancestor_failure)));
    }
    if (failures.empty()) {
        return nullptr;
    }

    std::string message =
        fmt::format("{} strands failed in concurrency group `{}`.", failures.size(), name());
    if (failures.size() == 1) {
        if (const auto* process_error = exception_cast<ProcessError>(failures.front())) {
            message += fmt::format("\nFailed command: {}\nOutput: {} (...) {}",
                                   concurrency_group_detail::parenthesised_tuple(process_error->command()),
                                   concurrency_group_detail::head(process_error->stdout(), 128),
                                   concurrency_group_detail::head(process_error->stderr(), 128));
        }
    }
    return std::make_exception_ptr(ConcurrencyExceptionGroup(message, std::move(failures)));
}

std::exception_ptr ConcurrencyGroup::closest_ancestor_failure() const {
    for (auto ancestor = status_->parent; ancestor != nullptr; ancestor = ancestor->parent) {
        std::lock_guard lock(ancestor->mutex);
        if (ancestor->state == ConcurrencyGroupState::EXITED && ancestor->exit_exception != nullptr) {
            return ancestor->exit_exception;
        }
        if ((ancestor->state == ConcurrencyGroupState::ACTIVE ||
             ancestor->state == ConcurrencyGroupState::EXITING) &&
            ancestor->pre_exit_exception != nullptr) {
            return ancestor->pre_exit_exception;
        }
    }
    return nullptr;
}

void ConcurrencyGroup::raise_if_any_strands_or_ancestors_failed_or_is_shutting_down() {
    std::vector<std::exception_ptr> failures;
    std::string message;
    std::exception_ptr main_exception;
    if (auto found = find_failures()) {
        {
            std::lock_guard status_lock(status_->mutex);
            status_->pre_exit_exception = found;
        }
        const auto& group = concurrency_group_detail::as_group(found);
        failures = group.exceptions();
        message = group.group_message();
        main_exception = group.main_exception();
    }
    if (is_shutting_down()) {
        failures.push_back(std::make_exception_ptr(
            ConcurrentShutdownError(fmt::format("The concurrency group is shutting down: `{}`.", name()))));
    }
    if (failures.empty()) {
        return;
    }
    if (message.empty()) {
        message = fmt::format("{} detected failures in concurrency group: `{}`.", failures.size(), name());
    }
    throw ConcurrencyExceptionGroup(message, std::move(failures), main_exception);
}

ConcurrencyGroupState ConcurrencyGroup::state() const {
    std::lock_guard status_lock(status_->mutex);
    return status_->state;
}

std::exception_ptr ConcurrencyGroup::exit_exception() const {
    std::lock_guard status_lock(status_->mutex);
    return status_->exit_exception;
}

std::vector<std::shared_ptr<RunningProcess>> ConcurrencyGroup::processes() const {
    std::lock_guard lock(lock_);
    return processes_;
}

void ConcurrencyGroup::require_active() const {
    auto current = state();
    if (current != ConcurrencyGroupState::ACTIVE) {
        throw InvalidConcurrencyGroupStateError(
            fmt::format("Concurrency group `{}` not active: the state is {}.", name(), to_string(current)));
    }
}

void ConcurrencyGroup::set_state(ConcurrencyGroupState state) {
    std::lock_guard lock(lock_);
    std::lock_guard status_lock(status_->mutex);
    status_->state = state;
}

void ConcurrencyGroup::start_thread(const std::shared_ptr<ObservableThread>& thread, bool is_checked) {
    raise_if_any_strands_or_ancestors_failed_or_is_shutting_down();
    // A long-lived group (a server's, one thread per connection) lets go of the threads that ended
    // well: each kept its stack until joined. A failed one stays for the exit's report.
    std::vector<TrackedThread> ended;
    std::lock_guard lock(lock_);
    require_active();
    std::erase_if(threads_, [&](const TrackedThread& tracked) {
        if (tracked.thread->is_alive() || tracked.thread->exception_raw() != nullptr) return false;
        ended.push_back(tracked);
        return true;
    });
    thread->start();
    threads_.push_back({thread, is_checked});
}

std::shared_ptr<RunningProcessWithOnLineCallback> ConcurrencyGroup::run_process_in_background(
    std::vector<std::string> command, BackgroundProcessOptions options) {
    auto process = start_background_process_from_factory([&] {
        return run_background<RunningProcessWithOnLineCallback>(
            std::move(command),
            BackgroundRunOptions{
                .is_checked = options.is_checked,
                .timeout = options.timeout,
                .cwd = options.cwd,
                .env = options.env,
                .trace_log_context = options.trace_log_context,
                .shutdown_event = ShutdownEvent::from_parent(shutdown_event_, options.shutdown_event),
                .shutdown_timeout_sec = kDefaultShutdownTimeout,
            },
            options.on_output);
    });
    // The caller's handle: once every copy of it is gone, nobody reads the output again, and the
    // process keeps only what the group's exit report may show.
    return std::shared_ptr<RunningProcessWithOnLineCallback>(
        process.get(), [process](RunningProcessWithOnLineCallback*) { process->release_output(); });
}

FinishedProcess ConcurrencyGroup::run_process_to_completion(std::vector<std::string> command,
                                                            CompletedProcessOptions options) {
    auto process =
        run_process_in_background(std::move(command), {
                                                          .is_checked = false,
                                                          .timeout = options.timeout,
                                                          .cwd = std::move(options.cwd),
                                                          .env = std::move(options.env),
                                                          .trace_log_context = options.trace_log_context,
                                                          .shutdown_event = options.shutdown_event,
                                                          .on_output = std::move(options.on_output),
                                                      });
    process->wait();
    if (options.is_checked) {
        process->check();
    }
    return FinishedProcess{
        .returncode = process->poll(),
        .stdout = process->read_stdout(),
        .stderr = process->read_stderr(),
        .command = process->command(),
        .is_timed_out = process->get_timed_out(),
        .is_output_already_logged = false,
    };
}

void ConcurrencyGroup::end_launch(const std::shared_ptr<RunningProcess>& process) {
    {
        std::lock_guard lock(lock_);
        std::erase_if(processes_, [](const std::shared_ptr<RunningProcess>& kept) {
            return !kept->is_checked() && kept->finished_event()->is_set();
        });
        if (process != nullptr) {
            processes_.push_back(process);
        }
        --launches_in_flight_;
    }
    launches_ended_.notify_all();
}

void ConcurrencyGroup::wait_for_launches(std::unique_lock<std::mutex>& lock) {
    launches_ended_.wait(lock, [this] { return launches_in_flight_ == 0; });
}

std::shared_ptr<ConcurrencyGroup> ConcurrencyGroup::make_concurrency_group(std::string name,
                                                                           ChildGroupOptions options) {
    raise_if_any_strands_or_ancestors_failed_or_is_shutting_down();
    std::lock_guard lock(lock_);
    require_active();
    auto child = std::shared_ptr<ConcurrencyGroup>(new ConcurrencyGroup(
        ChildTag{}, std::move(name), status_, ShutdownEvent::from_parent(shutdown_event_), options));
    std::erase_if(children_, [](const std::weak_ptr<ConcurrencyGroup>& kept) { return kept.expired(); });
    children_.push_back(child);
    return child;
}

void ConcurrencyGroup::shutdown() {
    std::vector<std::weak_ptr<ConcurrencyGroup>> children;
    {
        std::lock_guard lock(lock_);
        children = children_;
    }
    for (const auto& weak_child : children) {
        if (auto child = weak_child.lock()) {
            child->shutdown();
        }
    }
    shutdown_event_->set();
}

void ConcurrencyGroup::join_remaining_strands() noexcept {
    std::vector<std::shared_ptr<RunningProcess>> processes;
    std::vector<TrackedThread> threads;
    {
        std::unique_lock lock(lock_);
        wait_for_launches(lock);
        processes = processes_;
        threads = threads_;
    }
    bool is_any_running = std::any_of(threads.begin(), threads.end(), [](const TrackedThread& tracked) {
        return tracked.thread->is_alive();
    });
    for (const auto& process : processes) {
        try {
            is_any_running = is_any_running || !process->is_finished();
        } catch (...) {  // NOLINT(bugprone-empty-catch): its runner has ended
        }
    }
    // What the group still runs when it goes away is stopped, then waited for: never left behind.
    if (is_any_running) {
        shutdown_event_->set();
    }
    for (const auto& process : processes) {
        try {
            process->wait();
        } catch (...) {  // NOLINT(bugprone-empty-catch): reported by the exit steps, if at all
        }
    }
    for (const auto& tracked : threads) {
        try {
            tracked.thread->join();
        } catch (...) {  // NOLINT(bugprone-empty-catch): reported by the exit steps; or our own thread
        }
    }
}

}  // namespace drovanel
