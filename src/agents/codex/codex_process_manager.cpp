#include "agents/codex/codex_process_manager.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agents/claude_code/claude_command.hpp"
#include "agents/claude_code/claude_session_files.hpp"
#include "agents/codex/codex_agent_files.hpp"
#include "agents/codex/codex_output_processor.hpp"
#include "agents/common/agent_constants.hpp"
#include "agents/common/agent_wrapper_errors.hpp"
#include "core/errors/assertion_error.hpp"
#include "core/errors/errors.hpp"
#include "core/ids/uuid_v7.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/utils/text.hpp"
#include "interfaces/agents/agent_errors.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel {
namespace codex_process_manager_detail {

constexpr std::string_view kManagerTemporarySuffix = ".drovanel-manager-tmp";
constexpr Seconds kInterruptPollSeconds{0.01};
constexpr Seconds kBusyJoinSeconds{0.01};
constexpr Seconds kTailStopSeconds{5.0};
constexpr std::size_t kLoggedLineBytes = 1000;

// A fresh name for the compaction's tmux session: 32 hexadecimal digits.
std::string new_tmux_session_name() {
    std::string name;
    for (const std::uint8_t byte : generate_uuid_v7()) name += fmt::format("{:02x}", byte);
    return name;
}

}  // namespace codex_process_manager_detail

using namespace codex_process_manager_detail;

std::shared_ptr<RunningProcess> get_session_file_streaming_process(Environment& environment,
                                                                   const std::string& session_id) {
    const std::optional<std::string> path = get_codex_session_file_path(environment, session_id);
    if (!path) {
        log::warning("No session file of Codex session {} to follow",
                     quoted_literal(truncate_string(session_id, kLoggedLineBytes)));
        return nullptr;
    }
    return environment.run_process_in_background({"tail", "-F", *path}, {});
}

void flush_session_file_queue(OutputQueue& queue, Seconds timeout) {
    while (const std::optional<OutputLine> line = queue.get(timeout)) {
        log::debug("Flushed: {}", truncate_string(line->line, kLoggedLineBytes));
    }
}

ContextSummaryMessage acquire_final_compaction_message(OutputQueue& queue, Seconds timeout) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
    while (true) {
        // Past the deadline only what has already arrived is read.
        const Seconds left = std::max(
            Seconds(0), std::chrono::duration_cast<Seconds>(deadline - std::chrono::steady_clock::now()));
        const std::optional<OutputLine> line = queue.get(left);
        if (!line) break;
        log::debug("Got: {}", truncate_string(line->line, kLoggedLineBytes));
        const json::Json record = json::Json::parse(line->line, nullptr, false);
        if (record.is_discarded() || !record.is_object() ||
            record.value("type", json::Json()) != "compacted") {
            continue;
        }
        ContextSummaryMessage message;
        const json::Json payload = record.value("payload", json::Json::object());
        if (payload.is_object()) {
            const json::Json summary = payload.value("message", json::Json());
            if (summary.is_string()) message.content = summary.get<std::string>();
        }
        return message;
    }
    throw CompactionFailure("Failed to acquire final compaction message");
}

CodexProcessManager::CodexProcessManager(CodexProcessManagerFields fields)
    : environment_(fields.environment),
      task_id_(std::move(fields.task_id)),
      secrets_(std::move(fields.secrets)),
      output_queue_(fields.output_queue),
      system_prompt_(std::move(fields.system_prompt)),
      source_branch_(std::move(fields.source_branch)),
      task_branch_(std::move(fields.task_branch)),
      handle_user_message_(std::move(fields.handle_user_message)),
      compaction_timeout_(fields.compaction_timeout),
      diff_tracker_(environment_, output_queue_, task_id_) {}

CodexProcessManager::~CodexProcessManager() {
    try {
        if (const auto process = current_process(); process != nullptr && !process->is_finished()) {
            process->terminate();
        }
    } catch (const std::exception&) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to stop Codex with its manager");
    }
    if (const auto thread = message_thread()) {
        try {
            thread->join();
        } catch (...) {  // NOLINT(bugprone-empty-catch): the agent reported the thread's failure
        }
    }
}

void CodexProcessManager::process_input_message(const AnyMessage& message) {
    start_message_thread(message, false);
}

void CodexProcessManager::process_compact_message(const AnyMessage& message) {
    start_message_thread(message, true);
}

void CodexProcessManager::start_message_thread(const AnyMessage& message, bool is_compacting) {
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
    const std::lock_guard lock(mutex_);
    current_process_.reset();
    is_interrupted_.store(false);
    // Unchecked: the thread's failure is the agent's (poll), not the environment's.
    message_thread_ = environment_.concurrency_group().start_new_thread(
        [this, message, is_compacting] {
            handle_user_message_(message, [&] {
                if (is_compacting) {
                    compact_on_thread();
                } else {
                    process_single_message(message);
                }
            });
        },
        {.name = "CodexMessageProcessing", .is_checked = false});
}

void CodexProcessManager::process_single_message(const AnyMessage& message) {
    // Files attached to a chat are not listed for Codex.
    const std::optional<std::string> instructions =
        get_user_instructions(message, environment_, output_queue_, task_id_, secrets_->copy(), {});
    if (!instructions) return;
    const std::string instructions_file = fmt::format(
        "{}/user_instructions_{}.txt", environment_.get_state_path(), message.base().message_id.str());
    environment_.write_atomically(instructions_file, kManagerTemporarySuffix, *instructions);

    const std::optional<std::string> session_id =
        get_state_file_contents(environment_, SESSION_ID_STATE_FILE);
    const std::vector<std::string> command =
        get_codex_command(instructions_file, get_combined_system_prompt(system_prompt_), session_id);
    const std::string joined = join_command_line(command);
    log::info("Executing codex command in environment: {}", joined);
    auto process = environment_.run_process_in_background(command, {.secrets = secrets_->copy()});
    {
        const std::lock_guard lock(mutex_);
        current_process_ = process;
    }
    read_output_from_process(process, joined);
    diff_tracker_.update_initial_tree_sha();
}

void CodexProcessManager::read_output_from_process(const std::shared_ptr<RunningProcess>& process,
                                                   const std::string& command) {
    CodexOutputProcessor(process, command, output_queue_, environment_, &diff_tracker_, source_branch_,
                         task_id_)
        .process_output();
    log::info("Waiting for process to finish");
    try {
        process->wait(kProcessEndAfterStreamSeconds);
    } catch (const ProcessWaitTimeoutError&) {
        // The stream has ended: what the process would still do cannot change the outcome.
        log::warning("Codex still runs {} seconds after its output ended; terminating it",
                     kProcessEndAfterStreamSeconds.count());
        try {
            process->terminate();
        } catch (const ProcessWaitTimeoutError&) {
            log_exception(std::current_exception(), "Codex did not stop after its output ended");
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

void CodexProcessManager::compact_on_thread() {
    const std::optional<std::string> session_id =
        get_state_file_contents(environment_, SESSION_ID_STATE_FILE);
    if (!session_id) throw AssertionError("Cannot compact Codex's history before it has a session");
    // The id goes into a shell script inside tmux.
    if (!is_well_formed_session_id(*session_id)) {
        throw CompactionFailure(fmt::format("Cannot compact the malformed session id {}",
                                            quoted_literal(truncate_string(*session_id, kLoggedLineBytes))));
    }
    const std::shared_ptr<RunningProcess> tail =
        get_session_file_streaming_process(environment_, *session_id);
    OutputQueue no_lines;
    OutputQueue& lines = tail != nullptr ? tail->get_queue() : no_lines;
    const std::string name = new_tmux_session_name();
    // Every way out ends the tail and the interactive Codex: each compaction would leak both otherwise.
    const auto clean_up = [&] {
        try {
            environment_.run_process_to_completion({"tmux", "kill-session", "-t", name},
                                                   {.is_checked = false});
        } catch (const std::exception&) {
            log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                          "Failed to end the compaction's tmux session");
        }
        if (tail == nullptr) return;
        try {
            tail->terminate(kTailStopSeconds);
        } catch (const std::exception&) {
            log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                          "Failed to end the tail of Codex's session file");
        }
    };
    try {
        flush_session_file_queue(lines, kCodexSessionFlushSeconds);
        environment_.run_process_to_completion({"tmux", "new-session", "-d", "-s", name, "-n", "compaction",
                                                "bash", "-c", "codex resume " + shell_quote(*session_id)},
                                               {.secrets = secrets_->copy()});
        std::this_thread::sleep_for(kCodexCompactionStartSeconds);
        const std::string target = name + ":compaction";
        environment_.run_process_to_completion({"tmux", "send-keys", "-t", target, "/compact"}, {});
        std::this_thread::sleep_for(kCodexCompactionKeyPauseSeconds);
        environment_.run_process_to_completion({"tmux", "send-keys", "-t", target, "C-m"}, {});
        try {
            output_queue_.put(acquire_final_compaction_message(lines, compaction_timeout_));
        } catch (const CompactionFailure&) {
            log_exception(std::current_exception(), "Failed to compact history for codex");
            output_queue_.put(get_warning_message("Failed to compact history for Codex",
                                                  std::current_exception(), task_id_));
        }
    } catch (...) {
        clean_up();
        throw;
    }
    clean_up();
}

void CodexProcessManager::wait_for_process_start() {
    const auto deadline = std::chrono::steady_clock::now() + kInterruptProcessStartSeconds;
    while (current_process() == nullptr) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw InterruptFailure(
                fmt::format("Codex process has not started in {:.1f} seconds, cannot interrupt",
                            kInterruptProcessStartSeconds.count()));
        }
        std::this_thread::sleep_for(kInterruptPollSeconds);
    }
    log::debug("Done waiting for a valid session id and process - the agent is now safe to interrupt");
}

void CodexProcessManager::interrupt_current_message(const AnyMessage& message) {
    handle_user_message_(message, [&] {
        const auto thread = message_thread();
        if (thread == nullptr || !thread->is_alive()) {
            log::info("Message processing thread is not alive, skipping interrupt");
            return;
        }
        try {
            wait_for_process_start();
        } catch (const InterruptFailure&) {
            output_queue_.put(
                get_warning_message("Failed to interrupt agent safely", std::current_exception(), task_id_));
        }
        const auto process = current_process();
        if (process == nullptr) return;
        is_interrupted_.store(true);
        process->terminate(kInterruptForceKillSeconds);
        try {
            thread->join(kInterruptThreadJoinSeconds);
        } catch (...) {  // NOLINT(bugprone-empty-catch): get_exception_if_exists reports it
        }
        if (thread->is_alive()) throw AgentWrapperError("Message processing thread failed to terminate");
        if (const auto session_id = get_state_file_contents(environment_, SESSION_ID_STATE_FILE)) {
            cancel_pending_codex_tool_calls(environment_, *session_id);
        }
    });
}

std::exception_ptr CodexProcessManager::get_exception_if_exists() const {
    const auto thread = message_thread();
    return thread != nullptr ? thread->exception_raw() : nullptr;
}

void CodexProcessManager::stop(double timeout_seconds, bool is_waiting) {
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
                              "Codex did not end within {} seconds", budget.process_wait.count());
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

std::shared_ptr<RunningProcess> CodexProcessManager::current_process() const {
    const std::lock_guard lock(mutex_);
    return current_process_;
}

std::shared_ptr<ObservableThread> CodexProcessManager::message_thread() const {
    const std::lock_guard lock(mutex_);
    return message_thread_;
}

}  // namespace drovanel
