#include "agents/codex/codex_output_processor.hpp"

#include <utility>
#include <variant>

#include "agents/codex/codex_json_lines.hpp"
#include "agents/common/agent_constants.hpp"
#include "agents/common/agent_warnings.hpp"
#include "agents/common/agent_wrapper_errors.hpp"
#include "agents/common/artifacts.hpp"
#include "agents/common/side_steps.hpp"
#include "agents/common/state_files.hpp"
#include "agents/wrapper/default_agent_wrapper.hpp"
#include "core/log/log.hpp"
#include "core/processes/local_command.hpp"
#include "core/processes/process_errors.hpp"
#include "core/text/utf8.hpp"
#include "core/utils/text.hpp"

namespace drovanel {
namespace codex_output_processor_detail {

constexpr Seconds kLineWait{0.1};
constexpr std::string_view kTemporarySuffix = ".codex-write";

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

std::string trimmed(std::string_view line) {
    const std::size_t start = line.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string_view::npos) return {};
    const std::size_t end = line.find_last_not_of(" \t\r\n\f\v");
    return std::string(line.substr(start, end - start + 1));
}

}  // namespace codex_output_processor_detail

void update_codex_token_state(AgentFiles& files, Queue<AnyMessage>& output_queue, const TaskID& task_id,
                              std::int64_t tokens) {
    const std::string text = "{\"tokens\": " + std::to_string(tokens) + ", \"cost_usd\": 0}";
    // The artifact is made from the text, not from the file: the two writes go together.
    std::vector<AnyMessage> usage_messages;
    run_beside(
        files.environment().concurrency_group(),
        [&] { usage_messages = get_usage_artifact_messages(files.environment(), task_id, text); },
        [&] {
            files.write_state(TOKEN_AND_COST_STATE_FILE, text,
                              codex_output_processor_detail::kTemporarySuffix);
        });
    for (AnyMessage& message : usage_messages) output_queue.put(std::move(message));
}

CodexOutputProcessor::CodexOutputProcessor(std::shared_ptr<RunningProcess> process,
                                           std::string source_command, Queue<AnyMessage>& output_queue,
                                           Environment& environment, DiffTracker* diff_tracker,
                                           std::string source_branch, TaskID task_id, AgentFiles* agent_files)
    : process_(std::move(process)),
      source_command_(std::move(source_command)),
      output_queue_(output_queue),
      environment_(environment),
      own_files_(agent_files != nullptr ? std::nullopt
                                        : std::optional<AgentFiles>(std::in_place, environment)),
      files_(agent_files != nullptr ? *agent_files : *own_files_),
      diff_tracker_(diff_tracker),
      source_branch_(std::move(source_branch)),
      task_id_(std::move(task_id)) {}

bool CodexOutputProcessor::process_output() {
    current_assistant_message_id_.reset();
    last_assistant_message_.reset();
    is_final_seen_ = false;
    OutputQueue& lines = process_->get_queue();
    // Every line is queued before the run counts as finished: once it has, what is queued is all.
    while (!(process_->is_finished() && lines.size() == 0)) {
        std::optional<OutputLine> next = lines.get(codex_output_processor_detail::kLineWait);
        if (!next || codex_output_processor_detail::is_blank(next->line)) continue;
        if (!next->is_stdout) {
            handle_stderr(next->line);
            continue;
        }
        std::optional<ParsedAgentResponseType> parsed;
        try {
            // A line over the cap reaches us cut: unreadable, whatever its halves would parse as.
            if (is_cut_line(next->line)) {
                throw CodexJsonDecodeError("JSON decode error from Codex line: " +
                                           cut_in_middle(next->line, kCodexDecodeErrorLineBytes));
            }
            parsed = parse_codex_json_lines(next->line, diff_tracker_);
        } catch (const CodexJsonDecodeError& error) {
            throw CodexJsonDecodeError(decode_utf8_lossy(
                cut_in_middle(std::string(error.what()) + "\nstdout: " + process_->read_stdout() +
                                  "\nstderr: " + process_->read_stderr(),
                              kCodexDecodeErrorBytes)));
        }
        if (!parsed) continue;
        std::visit(
            [&](auto& response) {
                using T = std::decay_t<decltype(response)>;
                if constexpr (std::is_same_v<T, ParsedInitResponse>) {
                    if (response.session_id) handle_session_start(*response.session_id);
                } else if constexpr (std::is_same_v<T, ParsedStreamEndResponse>) {
                    handle_stream_end(response.total_tokens);
                } else if constexpr (std::is_same_v<T, ParsedAssistantResponse>) {
                    handle_assistant(response);
                } else if constexpr (std::is_same_v<T, ParsedToolResultResponse>) {
                    handle_tool_result(response);
                }
            },
            *parsed);
    }
    log::info("Process stream ended");
    return is_final_seen_;
}

void CodexOutputProcessor::handle_stderr(const std::string& line) {
    StreamingStderrAgentMessage message;
    message.stderr_line = codex_output_processor_detail::trimmed(line);
    message.metadata = std::map<std::string, json::Json>{{"source_command", source_command_}};
    output_queue_.put(AnyMessage(std::move(message)));
}

void CodexOutputProcessor::handle_session_start(const std::string& session_id) {
    // Known from the run's start: no exec.
    const std::optional<std::string> stored = files_.read_state(SESSION_ID_STATE_FILE);
    if (stored && *stored == session_id) {
        log::info("Written session ID matches found session ID, skipping write");
        return;
    }
    if (stored) {
        WarningAgentMessage warning;
        warning.message = "Inconsistent container state detected, updating session.";
        warning.error = serialize_exception_for_message(std::make_exception_ptr(InconsistentSessionError(
            "Mismatching state file session ID and agent session ID: " + *stored + ", " + session_id)));
        output_queue_.put(AnyMessage(std::move(warning)));
    }
    files_.write_state(SESSION_ID_STATE_FILE, session_id, codex_output_processor_detail::kTemporarySuffix);
}

void CodexOutputProcessor::handle_stream_end(const std::optional<std::int64_t>& total_tokens) {
    const auto wait_for_exit = [&] {
        try {
            process_->wait(exit_wait_);
        } catch (const ProcessWaitTimeoutError&) {
            // The turn is complete; a run that lingers after it only holds up the next request.
            log::warning("Codex was still running {} s after its turn ended: stopping it",
                         exit_wait_.count());
            process_->terminate();
        }
        // The next baseline must hold all the process wrote, so it waits for the end; but then it
        // needs nothing of the usage update, and runs beside it.
        if (diff_tracker_ != nullptr && process_->is_finished()) diff_tracker_->take_next_baseline();
    };
    if (total_tokens) {
        // The usage update needs nothing of the process: it runs while the process ends.
        run_beside(
            environment_.concurrency_group(),
            [&] { update_codex_token_state(files_, output_queue_, task_id_, *total_tokens); }, wait_for_exit);
    } else {
        wait_for_exit();
    }
    is_final_seen_ = true;
}

void CodexOutputProcessor::handle_assistant(const ParsedAssistantResponse& response) {
    std::vector<ContentBlockTypes> blocks =
        response.content_blocks.value_or(std::vector<ContentBlockTypes>{});
    for (const ContentBlockTypes& block : blocks) {
        if (const auto* tool_use = std::get_if<ToolUseBlock>(&block))
            tool_inputs_[tool_use->id.str()] = tool_use->input;
    }
    current_assistant_message_id_ = response.message_id.value_or(AssistantMessageID(generate_id()));
    ResponseBlockAgentMessage message;
    message.role = ConversationRole::ASSISTANT;
    message.assistant_message_id = *current_assistant_message_id_;
    message.content = std::move(blocks);
    last_assistant_message_ = message;
    output_queue_.put(AnyMessage(std::move(message)));
}

void CodexOutputProcessor::handle_tool_result(const ParsedToolResultResponse& response) {
    const std::vector<ToolResultBlock> results =
        response.content_blocks.value_or(std::vector<ToolResultBlock>{});
    bool is_diff_due = false;
    for (const ToolResultBlock& block : results) {
        const auto input = tool_inputs_.find(block.tool_use_id.str());
        const ToolInput tool_input = input != tool_inputs_.end() ? input->second : ToolInput::object();
        if (should_send_diff_and_branch_name_artifacts(block.tool_name, tool_input)) {
            is_diff_due = true;
            break;
        }
    }
    // A result before any assistant response of this run still needs a message to belong to.
    if (!current_assistant_message_id_) current_assistant_message_id_ = AssistantMessageID(generate_id());
    ResponseBlockAgentMessage message;
    message.role = ConversationRole::ASSISTANT;
    message.assistant_message_id = *current_assistant_message_id_;
    message.content.assign(results.begin(), results.end());
    last_assistant_message_ = message;
    output_queue_.put(AnyMessage(std::move(message)));
    if (is_diff_due) {
        log::info("Contents of message indicate likely git state change, updating artifacts");
        for (AnyMessage& artifact :
             get_file_artifact_messages(ArtifactType::DIFF, environment_, source_branch_, task_id_)) {
            output_queue_.put(std::move(artifact));
        }
    }
}

}  // namespace drovanel
