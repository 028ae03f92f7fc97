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
#include "agents/common/agent_process_manager.hpp"
#include "agents/common/agent_warnings.hpp"
#include "agents/common/agent_wrapper_errors.hpp"
#include "agents/common/side_steps.hpp"
#include "agents/common/state_files.hpp"
#include "agents/common/system_prompt.hpp"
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

// The attachment's name in the images folder: the host path's last component, never one that
// names the folder itself or its parent.
std::string attachment_name(const std::string& host_path) {
    const std::string name = std::filesystem::path(host_path).filename().string();
    if (name.empty() || name == "." || name == "..") {
        throw IllegalOperationError(fmt::format("Cannot attach '{}': it names no file", host_path));
    }
    return name;
}

// Instructions up to this size reach the `claude` exec in a variable, and its script writes the file
// `claude` reads: one exec less before the program can start. Bigger ones (execve caps one variable
// at 128 KiB) and ones holding a NUL byte (no variable can) are written by an exec of their own.
constexpr std::size_t kInstructionsInVariableBytes = 64 * 1024;
constexpr std::string_view kInstructionsVariable = "DROVANEL_USER_INSTRUCTIONS";

bool is_passed_in_variable(std::string_view instructions) {
    return instructions.size() <= kInstructionsInVariableBytes &&
           instructions.find('\0') == std::string_view::npos;
}

// `command` (bash -c SCRIPT) writing the variable's text to `file` first, through a temporary file
// renamed over it as the separate write does, and dropping the variable before `claude` starts: the
// agent's tools never see it. A failed write ends the script before `claude` runs.
std::vector<std::string> writing_instructions_first(std::vector<std::string> command,
                                                    const std::string& file) {
    const std::string temporary = file + std::string(kManagerTemporarySuffix);
    const std::string folder = std::filesystem::path(file).parent_path().string();
    command.back() =
        fmt::format("mkdir -p -- {0} && printf '%s' \"${3}\" > {1} && mv -f -- {1} {2} && unset {3} && {4}",
                    shell_quote(folder), shell_quote(temporary), shell_quote(file), kInstructionsVariable,
                    command.back());
    return command;
}

}  // namespace claude_process_manager_detail

using namespace claude_process_manager_detail;

ClaudeProcessManager::ClaudeProcessManager(AgentProcessManagerFields fields)
    : AgentProcessManager(
          std::move(fields),
          {.agent = "Claude Code", .process = "Claude code process", .thread = "ClaudeMessageProcessing"}) {}

ClaudeProcessManager::~ClaudeProcessManager() {
    end_on_destruction();
}

std::function<void()> ClaudeProcessManager::prepare_request(const AnyMessage& message, bool is_compacting) {
    auto session_written = std::make_shared<Event>();
    session_id_written_ = session_written;
    if (is_compacting) return [this, session_written] { process_compact_message_on_thread(session_written); };
    return [this, message, session_written] { process_single_message(message, session_written); };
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
    // The files are read once per agent: from then on the ids are known from the runs' own writes.
    const std::optional<std::string> session_id = files_.read_state(SESSION_ID_STATE_FILE);
    if (!session_id) return std::nullopt;
    // One exec: the log read answers whether it exists. Needed every run: an interrupted run or the
    // agent's own tools may have broken the log since.
    if (is_session_id_valid(*session_id, environment_, false)) {
        // Written only when it changes: the file is there for a restarted backend.
        files_.write_state(VALIDATED_SESSION_ID_STATE_FILE, *session_id, kManagerTemporarySuffix);
        return session_id;
    }
    output_queue_.put(get_warning_message(std::string(kRollBackWarning), nullptr, task_id_));
    std::optional<std::string> validated = files_.read_state(VALIDATED_SESSION_ID_STATE_FILE);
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
    // `claude` reads the instructions from this file: written by its own exec's script, or else by an
    // exec of its own while the session is chosen (the log read, one exec), as neither needs the other.
    const bool is_written_by_run = is_passed_in_variable(*instructions);
    std::optional<std::string> session_id;
    if (is_written_by_run) {
        session_id = choose_session_id();
    } else {
        run_beside(
            environment_.concurrency_group(),
            [&] { environment_.write_atomically(instructions_file, kManagerTemporarySuffix, *instructions); },
            [&] { session_id = choose_session_id(); });
    }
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

    const auto process = is_written_by_run
                             ? start_process(writing_instructions_first(command, instructions_file),
                                             {{std::string(kInstructionsVariable), Secret(*instructions)}})
                             : start_process(command);
    try {
        build_and_process_output(process, joined, output_queue_, environment_, &diff_tracker_, source_branch_,
                                 task_id_, *session_written, false, &files_);
        finish_process(process, joined);
    } catch (...) {
        // The next turn diffs against the baseline this one started from.
        diff_tracker_.forget_next_baseline();
        throw;
    }
    diff_tracker_.update_initial_tree_sha();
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
                             source_branch_, task_id_, *session_written, true, &files_);
}

void ClaudeProcessManager::check_interrupt_is_safe() {
    wait_for_process_start();
    if (!session_id_written()->is_set()) {
        throw InterruptFailure(
            "The interrupt occurred before the session id was written - the interrupted user message will be "
            "rolled back");
    }
    const std::optional<std::string> session_id = files_.read_state(SESSION_ID_STATE_FILE);
    if (!session_id || !is_session_id_valid(*session_id, environment_, true)) {
        throw InterruptFailure(
            "The interrupt occurred before the session id was written properly - the interrupted user "
            "message "
            "will be rolled back");
    }
    log::debug("Done waiting for a valid session id and process - the agent is now safe to interrupt");
}

void ClaudeProcessManager::repair_session_after_interrupt(bool /*was_running*/) {
    const std::optional<std::string> session_id = files_.read_state(SESSION_ID_STATE_FILE);
    if (session_id && is_session_id_valid(*session_id, environment_, false)) {
        cancel_pending_claude_tool_calls(environment_, *session_id);
    }
}

std::shared_ptr<Event> ClaudeProcessManager::session_id_written() const {
    const std::lock_guard lock(mutex_);
    return session_id_written_;
}

std::string ClaudeProcessManager::state_file(std::string_view name) const {
    return fmt::format("{}/{}", environment_.get_state_path(), name);
}

}  // namespace drovanel
