#include "agents/claude_code/claude_process_manager.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agents/claude_code/claude_command.hpp"
#include "agents/claude_code/claude_output_processor.hpp"
#include "agents/claude_code/claude_session_files.hpp"
#include "agents/common/agent_constants.hpp"
#include "agents/common/agent_helpers.hpp"
#include "agents/common/agent_wrapper_errors.hpp"
#include "agents/wrapper/agent_wrapper_events.hpp"
#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/valued_enum.hpp"
#include "core/processes/shell_quote.hpp"
#include "interfaces/agents/agent_errors.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel {
namespace claude_process_manager_detail {

constexpr std::string_view kManagerTemporarySuffix = ".drovanel-manager-tmp";
constexpr Seconds kInterruptPollSeconds{0.01};
constexpr Seconds kBusyJoinSeconds{0.01};

// The attachment's name in the images folder: the host path's last component, never one that
// names the folder itself or its parent.
std::string attachment_name(const std::string& host_path) {
    const std::string name = std::filesystem::path(host_path).filename().string();
    if (name.empty() || name == "." || name == "..") {
        throw IllegalOperationError(fmt::format("Cannot attach '{}': it names no file", host_path));
    }
    return name;
}

}  // namespace claude_process_manager_detail

using namespace claude_process_manager_detail;

ClaudeProcessManager::ClaudeProcessManager(ClaudeProcessManagerFields fields)
    : environment_(fields.environment),
      task_id_(std::move(fields.task_id)),
      secrets_(std::move(fields.secrets)),
      output_queue_(fields.output_queue),
      system_prompt_(std::move(fields.system_prompt)),
      source_branch_(std::move(fields.source_branch)),
      task_branch_(std::move(fields.task_branch)),
      handle_user_message_(std::move(fields.handle_user_message)),
      diff_tracker_(environment_, output_queue_, task_id_) {}

ClaudeProcessManager::~ClaudeProcessManager() {
    try {
        if (const auto process = current_process(); process != nullptr && !process->is_finished()) {
            process->terminate();
        }
    } catch (const std::exception&) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to stop Claude Code with its manager");
    }
    if (const auto thread = message_thread()) {
        try {
            thread->join();
        } catch (...) {  // NOLINT(bugprone-empty-catch): the agent reported the thread's failure
        }
    }
}

void ClaudeProcessManager::process_input_message(const AnyMessage& message) {
    start_message_thread(message, false);
}

void ClaudeProcessManager::process_compact_message(const AnyMessage& message) {
    start_message_thread(message, true);
}

void ClaudeProcessManager::start_message_thread(const AnyMessage& message, bool is_compacting) {
    if (const auto thread = message_thread()) {
        try {
            thread->join(kBusyJoinSeconds);
        } catch (...) {  // NOLINT(bugprone-empty-catch): get_exception_if_exists reports it
        }
        if (thread->is_alive()) {
            throw IllegalOperationError(
                "Cannot process new message while last message is still being processed");
        }
    }
    auto session_written = std::make_shared<Event>();
    const std::lock_guard lock(mutex_);
    current_process_.reset();
    session_id_written_ = session_written;
    is_interrupted_.store(false);
    // Unchecked: the thread's failure is the agent's (poll), not the environment's.
    message_thread_ = environment_.concurrency_group().start_new_thread(
        [this, message, is_compacting, session_written] {
            handle_user_message_(message, [&] {
                if (is_compacting) {
                    process_compact_message_on_thread(session_written);
                } else {
                    process_single_message(message, session_written);
                }
            });
        },
        {.name = "ClaudeMessageProcessing", .is_checked = false});
}

std::vector<std::string> ClaudeProcessManager::copy_attachments(const AnyMessage& message) {
    std::vector<std::string> paths;
    const auto* chat = message.get_if<ChatInputUserMessage>();
    if (chat == nullptr) return paths;
    for (const std::string& host_path : chat->files) {
        const std::string env_path = environment_.get_images_path() + "/" + attachment_name(host_path);
        environment_.copy_from_local(host_path, env_path, false);
        paths.push_back(env_path);
    }
    return paths;
}

std::optional<std::string> ClaudeProcessManager::choose_session_id() {
    const std::optional<std::string> session_id =
        get_state_file_contents(environment_, SESSION_ID_STATE_FILE);
    if (!session_id) return std::nullopt;
    if (is_session_id_valid(*session_id, environment_, false)) {
        environment_.write_atomically(state_file(VALIDATED_SESSION_ID_STATE_FILE), kManagerTemporarySuffix,
                                      *session_id);
        return session_id;
    }
    output_queue_.put(get_warning_message(std::string(kRollBackWarning), nullptr, task_id_));
    std::optional<std::string> validated =
        get_state_file_contents(environment_, VALIDATED_SESSION_ID_STATE_FILE);
    if (validated && validated->empty()) validated.reset();
    return validated;
}

void ClaudeProcessManager::process_single_message(const AnyMessage& message,
                                                  const std::shared_ptr<Event>& session_written) {
    const std::vector<std::string> attachments = copy_attachments(message);
    const std::optional<std::string> instructions =
        get_user_instructions(message, environment_, output_queue_, task_id_, secrets_->copy(), attachments);
    if (!instructions) return;
    const std::string instructions_file =
        state_file(fmt::format("user_instructions_{}.txt", message.base().message_id.str()));
    environment_.write_atomically(instructions_file, kManagerTemporarySuffix, *instructions);

    const std::optional<std::string> session_id = choose_session_id();
    std::optional<std::string> model;
    if (const auto* chat = message.get_if<ChatInputUserMessage>(); chat != nullptr && chat->model_name) {
        const auto found = std::ranges::find(MODEL_SHORTNAME_MAP, *chat->model_name,
                                             &std::pair<LLMModel, std::string_view>::first);
        // Only this request fails: the message thread and the agent go on.
        if (found == MODEL_SHORTNAME_MAP.end()) {
            throw AgentClientError(
                fmt::format("The model {} cannot run in Claude Code", enum_value(*chat->model_name)),
                std::nullopt);
        }
        model = std::string(found->second);
    }
    const std::string system_prompt = get_combined_system_prompt(system_prompt_);
    const std::vector<std::string> command =
        get_claude_command(instructions_file, system_prompt, session_id, model);
    const std::string joined = join_command_line(command);
    log::info("Executing claude command in environment: {}", joined);
    emit_posthog_claude_command_event(task_id_, command, system_prompt, *instructions);

    const auto process = start_process(command);
    read_output_from_process(process, joined, session_written);
    diff_tracker_.update_initial_tree_sha();
}

void ClaudeProcessManager::read_output_from_process(const std::shared_ptr<RunningProcess>& process,
                                                    const std::string& command,
                                                    const std::shared_ptr<Event>& session_written) {
    build_and_process_output(process, command, output_queue_, environment_, &diff_tracker_, source_branch_,
                             task_id_, *session_written);
    log::info("Waiting for process to finish");
    try {
        process->wait(kProcessEndAfterStreamSeconds);
    } catch (const ProcessWaitTimeoutError&) {
        // The stream has ended: what the process would still do cannot change the outcome.
        log::warning("Claude Code still runs {} seconds after its output ended; terminating it",
                     kProcessEndAfterStreamSeconds.count());
        try {
            process->terminate();
        } catch (const ProcessWaitTimeoutError&) {
            log_exception(std::current_exception(), "Claude Code did not stop after its output ended");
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

void ClaudeProcessManager::process_compact_message_on_thread(const std::shared_ptr<Event>& session_written) {
    const std::optional<std::string> session_id = choose_session_id();
    // Nothing to compact yet.
    if (!session_id) return;
    if (!is_well_formed_session_id(*session_id)) {
        throw CompactionFailure(fmt::format("Cannot compact the malformed session id '{}'", *session_id));
    }
    const std::vector<std::string> command = {
        "bash", "-c",
        fmt::format("claude --resume {} -p --output-format=stream-json --verbose /compact",
                    shell_quote(*session_id))};
    const auto process = start_process(command);
    build_and_process_output(process, join_command_line(command), output_queue_, environment_, nullptr,
                             source_branch_, task_id_, *session_written, true);
}

std::shared_ptr<RunningProcess> ClaudeProcessManager::start_process(const std::vector<std::string>& command) {
    auto process = environment_.run_process_in_background(command, {.secrets = secrets_->copy()});
    const std::lock_guard lock(mutex_);
    current_process_ = process;
    return process;
}

void ClaudeProcessManager::check_interrupt_is_safe() {
    const auto deadline = std::chrono::steady_clock::now() + kInterruptProcessStartSeconds;
    while (current_process() == nullptr) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw InterruptFailure(
                fmt::format("Claude code process has not started in {:.1f} seconds, cannot interrupt",
                            kInterruptProcessStartSeconds.count()));
        }
        std::this_thread::sleep_for(kInterruptPollSeconds);
    }
    if (!session_id_written()->is_set()) {
        throw InterruptFailure(
            "The interrupt occurred before the session id was written - the interrupted user message will be "
            "rolled back");
    }
    const std::optional<std::string> session_id =
        get_state_file_contents(environment_, SESSION_ID_STATE_FILE);
    if (!session_id || !is_session_id_valid(*session_id, environment_, true)) {
        throw InterruptFailure(
            "The interrupt occurred before the session id was written properly - the interrupted user "
            "message "
            "will be rolled back");
    }
    log::debug("Done waiting for a valid session id and process - the agent is now safe to interrupt");
}

void ClaudeProcessManager::interrupt_current_message(const AnyMessage& message) {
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
        if (const auto process = current_process()) {
            is_interrupted_.store(true);
            process->terminate(kInterruptForceKillSeconds);
            try {
                thread->join(kInterruptThreadJoinSeconds);
            } catch (...) {  // NOLINT(bugprone-empty-catch): get_exception_if_exists reports it
            }
            if (thread->is_alive()) throw AgentWrapperError("Message processing thread failed to terminate");
        }
        const std::optional<std::string> session_id =
            get_state_file_contents(environment_, SESSION_ID_STATE_FILE);
        if (session_id && is_session_id_valid(*session_id, environment_, false)) {
            cancel_pending_claude_tool_calls(environment_, *session_id);
        }
    });
}

std::exception_ptr ClaudeProcessManager::get_exception_if_exists() const {
    const auto thread = message_thread();
    return thread != nullptr ? thread->exception_raw() : nullptr;
}

void ClaudeProcessManager::stop(double timeout_seconds, bool is_waiting) {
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
                              "Claude Code did not end within {} seconds", budget.process_wait.count());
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

std::shared_ptr<RunningProcess> ClaudeProcessManager::current_process() const {
    const std::lock_guard lock(mutex_);
    return current_process_;
}

std::shared_ptr<ObservableThread> ClaudeProcessManager::message_thread() const {
    const std::lock_guard lock(mutex_);
    return message_thread_;
}

std::shared_ptr<Event> ClaudeProcessManager::session_id_written() const {
    const std::lock_guard lock(mutex_);
    return session_id_written_;
}

std::string ClaudeProcessManager::state_file(std::string_view name) const {
    return fmt::format("{}/{}", environment_.get_state_path(), name);
}

}  // namespace drovanel
