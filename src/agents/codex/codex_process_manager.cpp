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
#include "agents/common/agent_warnings.hpp"
#include "agents/common/agent_wrapper_errors.hpp"
#include "agents/common/state_files.hpp"
#include "agents/common/system_prompt.hpp"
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

CodexProcessManager::CodexProcessManager(AgentProcessManagerFields fields, Seconds compaction_timeout)
    : AgentProcessManager(std::move(fields),
                          {.agent = "Codex", .process = "Codex process", .thread = "CodexMessageProcessing"}),
      compaction_timeout_(compaction_timeout) {}

CodexProcessManager::~CodexProcessManager() {
    end_on_destruction();
}

std::function<void()> CodexProcessManager::prepare_request(const AnyMessage& message, bool is_compacting) {
    if (is_compacting) return [this] { compact_on_thread(); };
    return [this, message] { process_single_message(message); };
}

void CodexProcessManager::process_single_message(const AnyMessage& message) {
    // Files attached to a chat are not listed for Codex.
    const std::optional<std::string> instructions =
        get_user_instructions(message, environment_, output_queue_, task_id_, secrets_->copy(), {});
    if (!instructions) return;
    const std::string instructions_file = fmt::format(
        "{}/user_instructions_{}.txt", environment_.get_state_path(), message.base().message_id.str());
    // One exec: `codex` reads the instructions from this file.
    environment_.write_atomically(instructions_file, kManagerTemporarySuffix, *instructions);

    // Read once per agent: from then on known from the runs' own writes.
    const std::optional<std::string> session_id = files_.read_state(SESSION_ID_STATE_FILE);
    const std::vector<std::string> command =
        get_codex_command(instructions_file, get_combined_system_prompt(system_prompt_), session_id);
    const std::string joined = join_command_line(command);
    log::info("Executing codex command in environment: {}", joined);
    const auto process = start_process(command);
    try {
        CodexOutputProcessor(process, joined, output_queue_, environment_, &diff_tracker_, source_branch_,
                             task_id_, &files_)
            .process_output();
        finish_process(process, joined);
    } catch (...) {
        // The next turn diffs against the baseline this one started from.
        diff_tracker_.forget_next_baseline();
        throw;
    }
    diff_tracker_.update_initial_tree_sha();
}

void CodexProcessManager::compact_on_thread() {
    const std::optional<std::string> session_id = files_.read_state(SESSION_ID_STATE_FILE);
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

void CodexProcessManager::repair_session_after_interrupt(bool was_running) {
    if (!was_running) return;
    if (const auto session_id = files_.read_state(SESSION_ID_STATE_FILE)) {
        cancel_pending_codex_tool_calls(environment_, *session_id);
    }
}

}  // namespace drovanel
