#include "agents/common/agent_process_manager.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agents/common/agent_constants.hpp"
#include "agents/common/agent_warnings.hpp"
#include "agents/common/agent_wrapper_errors.hpp"
#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "interfaces/agents/agent_errors.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel {
namespace agent_process_manager_detail {

constexpr Seconds kInterruptPollSeconds{0.01};
constexpr Seconds kBusyJoinSeconds{0.01};

}  // namespace agent_process_manager_detail

AgentProcessManager::AgentProcessManager(AgentProcessManagerFields fields, AgentProcessNames names)
    : environment_(fields.environment),
      task_id_(std::move(fields.task_id)),
      secrets_(std::move(fields.secrets)),
      output_queue_(fields.output_queue),
      system_prompt_(std::move(fields.system_prompt)),
      source_branch_(std::move(fields.source_branch)),
      task_branch_(std::move(fields.task_branch)),
      diff_tracker_(environment_, output_queue_, task_id_),
      names_(names),
      handle_user_message_(std::move(fields.handle_user_message)),
      on_failure_(std::move(fields.on_failure)) {}

AgentProcessManager::~AgentProcessManager() = default;

void AgentProcessManager::end_on_destruction() noexcept {
    try {
        if (const auto process = current_process(); process != nullptr && !process->is_finished()) {
            process->terminate();
        }
    } catch (const std::exception&) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to stop {} with its manager", names_.agent);
    }
    if (const auto thread = message_thread()) {
        try {
            thread->join();
        } catch (...) {  // NOLINT(bugprone-empty-catch): the agent reported the thread's failure
        }
    }
}

void AgentProcessManager::process_input_message(const AnyMessage& message) {
    start_message_thread(message, false);
}

void AgentProcessManager::process_compact_message(const AnyMessage& message) {
    start_message_thread(message, true);
}

void AgentProcessManager::start_message_thread(const AnyMessage& message, bool is_compacting) {
    if (const auto thread = message_thread()) {
        try {
            thread->join(agent_process_manager_detail::kBusyJoinSeconds);
        } catch (...) {  // NOLINT(bugprone-empty-catch): get_exception_if_exists reports it
        }
        if (thread->is_alive()) {
            throw IllegalOperationError(
                "Cannot process new message while last message is still being processed");
        }
    }
    const std::lock_guard lock(mutex_);
    current_process_.reset();
    std::function<void()> body = prepare_request(message, is_compacting);
    is_interrupted_.store(false);
    // Unchecked: the thread's failure is the agent's (poll), not the environment's.
    message_thread_ = environment_.concurrency_group().start_new_thread(
        [this, message, body = std::move(body)] {
            try {
                handle_user_message_(message, body);
            } catch (...) {
                if (on_failure_) on_failure_();
                throw;
            }
        },
        {.name = std::string(names_.thread), .is_checked = false});
}

std::shared_ptr<RunningProcess> AgentProcessManager::start_process(
    const std::vector<std::string>& command, const std::map<std::string, Secret>& variables) {
    std::map<std::string, Secret> secrets = secrets_->copy();
    for (const auto& [name, value] : variables) secrets.insert_or_assign(name, value);
    auto process = environment_.run_process_in_background(command, {.secrets = std::move(secrets)});
    const std::lock_guard lock(mutex_);
    current_process_ = process;
    return process;
}

void AgentProcessManager::finish_process(const std::shared_ptr<RunningProcess>& process,
                                         const std::string& command) {
    log::info("Waiting for process to finish");
    try {
        process->wait(kProcessEndAfterStreamSeconds);
    } catch (const ProcessWaitTimeoutError&) {
        // The stream has ended: what the process would still do cannot change the outcome.
        log::warning("{} still runs {} seconds after its output ended; terminating it", names_.agent,
                     kProcessEndAfterStreamSeconds.count());
        try {
            process->terminate();
        } catch (const ProcessWaitTimeoutError&) {
            log_exception(std::current_exception(), "{} did not stop after its output ended", names_.agent);
        }
    }
    const int exit_code = process->poll().value_or(-1);
    const std::string stdout_text = process->read_stdout();
    const std::string stderr_text = process->read_stderr();
    log::info("Process returned return code {}, {}, {}", exit_code, stdout_text, stderr_text);
    if (is_interrupted_.exchange(false)) {
        log::info("Agent was interrupted, ignoring exit code");
        return;
    }
    if (exit_code != 0) {
        json::Json metadata = json::Json::object();
        metadata["source_command"] = command;
        metadata["error"] = "NONZERO_EXIT_CODE";
        metadata["stderr"] = stderr_text;
        metadata["stdout"] = stdout_text;
        throw AgentClientError(fmt::format("Agent died with exit code {} and stderr: {} and stdout: {}",
                                           exit_code, stderr_text, stdout_text),
                               exit_code, std::move(metadata));
    }
    log::info("Process finished.");
}

void AgentProcessManager::wait_for_process_start() {
    const auto deadline = std::chrono::steady_clock::now() + kInterruptProcessStartSeconds;
    while (current_process() == nullptr) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw InterruptFailure(fmt::format("{} has not started in {:.1f} seconds, cannot interrupt",
                                               names_.process, kInterruptProcessStartSeconds.count()));
        }
        std::this_thread::sleep_for(agent_process_manager_detail::kInterruptPollSeconds);
    }
}

void AgentProcessManager::check_interrupt_is_safe() {
    wait_for_process_start();
    log::debug("Done waiting for a valid session id and process - the agent is now safe to interrupt");
}

void AgentProcessManager::interrupt_current_message(const AnyMessage& message) {
    handle_user_message_(message, [&] {
        const auto thread = message_thread();
        if (thread == nullptr || !thread->is_alive()) {
            log::info("Message processing thread is not alive, skipping interrupt");
            return;
        }
        try {
            check_interrupt_is_safe();
        } catch (const InterruptFailure&) {
            output_queue_.put(
                get_warning_message("Failed to interrupt agent safely", std::current_exception(), task_id_));
        }
        const auto process = current_process();
        if (process != nullptr) {
            is_interrupted_.store(true);
            process->terminate(kInterruptForceKillSeconds);
            try {
                thread->join(kInterruptThreadJoinSeconds);
            } catch (...) {  // NOLINT(bugprone-empty-catch): get_exception_if_exists reports it
            }
            if (thread->is_alive()) throw AgentWrapperError("Message processing thread failed to terminate");
        }
        repair_session_after_interrupt(process != nullptr);
    });
}

std::exception_ptr AgentProcessManager::get_exception_if_exists() const {
    const auto thread = message_thread();
    return thread != nullptr ? thread->exception_raw() : nullptr;
}

void AgentProcessManager::stop(double timeout_seconds, bool is_waiting) {
    const StopBudget budget = split_stop_timeout(timeout_seconds);
    if (const auto process = current_process()) {
        if (is_waiting) {
            try {
                process->wait(budget.process_wait);
            } catch (const ProcessWaitTimeoutError&) {
                throw WaitTimeoutAgentError(fmt::format(
                    "Failed to wait for process to finish within {} seconds", budget.process_wait.count()));
            }
        } else if (!process->is_finished()) {
            try {
                process->terminate(budget.process_wait);
            } catch (const ProcessWaitTimeoutError&) {
                log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                              "{} did not end within {} seconds", names_.agent, budget.process_wait.count());
            }
        }
    }
    if (const auto thread = message_thread()) {
        try {
            thread->join(budget.thread_wait);
        } catch (...) {  // NOLINT(bugprone-empty-catch): get_exception_if_exists reports it
        }
        if (thread->is_alive()) {
            if (is_waiting) {
                throw WaitTimeoutAgentError(fmt::format(
                    "Failed to join message processing thread within {} seconds", timeout_seconds));
            }
            throw UncleanTerminationAgentError(
                fmt::format("Failed to terminate message processing thread within {} seconds",
                            budget.thread_wait.count()));
        }
    }
}

std::shared_ptr<RunningProcess> AgentProcessManager::current_process() const {
    const std::lock_guard lock(mutex_);
    return current_process_;
}

std::shared_ptr<ObservableThread> AgentProcessManager::message_thread() const {
    const std::lock_guard lock(mutex_);
    return message_thread_;
}

AgentProcessSlot::AgentProcessSlot(AgentProcessSlotFields fields) : fields_(std::move(fields)) {}

void AgentProcessSlot::set(std::unique_ptr<AgentProcessManager> manager) {
    manager_ = std::move(manager);
}

AgentProcessManager& AgentProcessSlot::get() {
    if (manager_ == nullptr) {
        throw IllegalOperationError(fmt::format("The {} agent has not been started", fields_.agent));
    }
    return *manager_;
}

bool AgentProcessSlot::route(const AnyMessage& message) {
    if (message.holds<ChatInputUserMessage>() || message.holds<CommandInputUserMessage>()) {
        const AgentMessageID& message_id = message.base().message_id;
        if (fields_.is_removed(message_id)) {
            log::info("Skipping message {} as it has been removed", message_id);
            RequestSkippedAgentMessage skipped;
            skipped.request_id = message_id;
            fields_.output_queue.put(std::move(skipped));
            return true;
        }
        if (fields_.before_request) fields_.before_request();
        get().process_input_message(message);
        return true;
    }
    if (message.holds<CompactTaskUserMessage>()) {
        if (fields_.before_request) fields_.before_request();
        get().process_compact_message(message);
        return true;
    }
    if (message.holds<InterruptProcessUserMessage>()) {
        get().interrupt_current_message(message);
        return true;
    }
    return false;
}

void AgentProcessSlot::terminate(double force_kill_seconds) {
    // An agent whose start failed has nothing running to stop.
    if (manager_ != nullptr) manager_->stop(force_kill_seconds, false);
}

bool AgentProcessSlot::has_failed() const {
    return manager_ != nullptr && manager_->get_exception_if_exists() != nullptr;
}

int AgentProcessSlot::wait(double timeout_seconds, const std::function<std::optional<int>()>& poll) {
    get().stop(timeout_seconds, true);
    // A thread that ended with a failure records its exit code in the poll.
    const std::optional<int> exit_code = poll();
    if (!exit_code) {
        throw IllegalOperationError(
            fmt::format("The {} agent was waited for before it had an exit code", fields_.agent));
    }
    return *exit_code;
}

StopBudget split_stop_timeout(double timeout_seconds) {
    const double thread_wait = std::max(timeout_seconds - 5.0, timeout_seconds / 2.0);
    return {.thread_wait = Seconds(thread_wait), .process_wait = Seconds(timeout_seconds - thread_wait)};
}

std::string join_command_line(const std::vector<std::string>& command) {
    std::string joined;
    for (const std::string& part : command) joined += (joined.empty() ? "" : " ") + part;
    return joined;
}

}  // namespace drovanel
