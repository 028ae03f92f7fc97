#include "agents/claude_code/claude_output_processor.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "agents/claude_code/claude_json_lines.hpp"
#include "agents/claude_code/claude_session_files.hpp"
#include "agents/common/agent_constants.hpp"
#include "agents/common/agent_wrapper_errors.hpp"
#include "agents/common/artifacts.hpp"
#include "agents/common/side_steps.hpp"
#include "agents/wrapper/agent_wrapper_events.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/processes/local_command.hpp"
#include "core/processes/process_errors.hpp"
#include "core/serialization/exception_registry.hpp"
#include "core/utils/text.hpp"
#include "interfaces/environments/environment_errors.hpp"
#include "interfaces/messages/agent_messages.hpp"

namespace drovanel {

// Defined here so that every program that names one of these classes also runs the registration.
ClaudeAPIError::~ClaudeAPIError() = default;
ClaudeJsonDecodeError::~ClaudeJsonDecodeError() = default;

namespace {

constexpr std::string_view kApiErrorPrefix = "API Error";
constexpr std::string_view kTemporarySuffix = ".drovanel-processor-tmp";
// How much of the end of a session log the usage update reads.
constexpr std::size_t kUsageLogTailBytes = 1024 * 1024;

[[maybe_unused]] const bool kAreClaudeOutputErrorTypesRegistered = [] {
    register_claude_output_error_types();
    return true;
}();

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

bool is_transient_api_error(std::string_view result) {
    for (int code : TRANSIENT_ERROR_CODES) {
        if (result.starts_with(fmt::format("{}: {}", kApiErrorPrefix, code))) return true;
    }
    return false;
}

// The result line's `api_error_status`, when it has one.
std::optional<int> api_error_status(std::string_view line) {
    const json::Json parsed = json::Json::parse(strip_ansi_escapes(line), nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    const auto found = parsed.find("api_error_status");
    if (found == parsed.end() || !found->is_number_integer()) return std::nullopt;
    const auto status = found->get<std::int64_t>();
    if (status < 100 || status > 599) return std::nullopt;
    return static_cast<int>(status);
}

// The context size of the session's last logged message that carries usage; 0 when the log or its
// usage is missing. Only the log's end is read: the program may log lines without usage after the
// last reply, and a long session's log is large.
std::int64_t last_message_tokens(Environment& environment, const std::string& session_id) {
    if (!is_well_formed_session_id(session_id)) return 0;
    const std::string path = environment.get_claude_jsonl_path() + "/" + session_id + ".jsonl";
    // Unchecked and without asking first whether the log exists: a missing log prints nothing.
    const std::string content =
        environment
            .run_process_to_completion(
                {"tail", "-c", std::to_string(kUsageLogTailBytes), environment.to_host_path(path)},
                {.is_checked = false})
            .stdout;
    std::size_t end = content.size();
    while (end > 0) {
        const std::size_t start = content.rfind('\n', end - 1);
        const std::size_t first = start == std::string::npos ? 0 : start + 1;
        const std::string_view text = std::string_view(content).substr(first, end - first);
        end = start == std::string::npos ? 0 : start;
        // The first line may be cut by the tail: it does not parse and is skipped.
        const json::Json line = json::Json::parse(text, nullptr, false);
        if (!line.is_object() || !line.contains("message") || !line["message"].is_object()) continue;
        const json::Json& message = line["message"];
        if (!message.contains("usage") || !message["usage"].is_object()) continue;
        std::int64_t tokens = 0;
        for (const char* key :
             {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}) {
            const auto found = message["usage"].find(key);
            if (found != message["usage"].end() && found->is_number_integer())
                tokens += found->get<std::int64_t>();
        }
        return tokens;
    }
    return 0;
}

}  // namespace

void register_claude_output_error_types() {
    static const bool is_done = [] {
        register_exception_type<ClaudeAPIError, std::string, std::optional<int>, std::optional<json::Json>>(
            "drovanel.agents.claude_code.ClaudeAPIError",
            std::function<std::tuple<std::string, std::optional<int>, std::optional<json::Json>>(
                const ClaudeAPIError&)>(
                [](const ClaudeAPIError& e) { return std::tuple(e.text(), e.exit_code(), e.metadata()); }));
        register_exception_type<ClaudeJsonDecodeError>("drovanel.agents.claude_code.ClaudeJsonDecodeError");
        return true;
    }();
    (void)is_done;
}

ClaudeOutputProcessor::ClaudeOutputProcessor(std::shared_ptr<RunningProcess> process,
                                             std::string source_command, Queue<AnyMessage>& output_queue,
                                             Environment& environment, DiffTracker* diff_tracker,
                                             std::string source_branch, TaskID task_id,
                                             MutableEvent& session_id_written_event, bool is_compacting,
                                             AgentFiles* agent_files)
    : process_(std::move(process)),
      source_command_(std::move(source_command)),
      output_queue_(output_queue),
      environment_(environment),
      own_files_(agent_files != nullptr ? std::nullopt
                                        : std::optional<AgentFiles>(std::in_place, environment)),
      files_(agent_files != nullptr ? *agent_files : *own_files_),
      diff_tracker_(diff_tracker),
      source_branch_(std::move(source_branch)),
      task_id_(std::move(task_id)),
      session_id_written_event_(session_id_written_event),
      is_compacting_(is_compacting) {}

bool ClaudeOutputProcessor::process_output() {
    OutputLineStream lines = process_->stream_stdout_and_stderr();
    while (auto output = lines.next()) {
        const std::string& line = output->line;
        if (is_blank(line)) continue;
        if (!output->is_stdout) {
            StreamingStderrAgentMessage message;
            message.stderr_line = strip_whitespace(line);
            message.metadata = std::map<std::string, json::Json>{{"source_command", source_command_}};
            output_queue_.put(std::move(message));
            continue;
        }
        log::trace("Received line from process: {}", line);
        // A line over the cap reaches us cut: unreadable, whatever its halves would parse as.
        if (is_cut_line(line)) raise_decode_error(line);
        std::optional<ParsedAgentResponseType> parsed;
        try {
            parsed = parse_claude_code_json_lines(line, &tool_use_map_, diff_tracker_, is_compacting_);
        } catch (const StreamJsonDecodeError&) {
            raise_decode_error(line);
        }
        if (!parsed) continue;
        emit_posthog_event_for_agent_message(task_id_, *parsed);
        std::visit(
            [&](const auto& response) {
                if constexpr (std::is_same_v<std::decay_t<decltype(response)>, ParsedStreamEndResponse>) {
                    handle(response, line);
                } else {
                    handle(response);
                }
            },
            *parsed);
    }
    log::debug("Process stream ended");
    return is_final_message_received_;
}

void ClaudeOutputProcessor::raise_decode_error(std::string_view line) const {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    throw ClaudeJsonDecodeError(
        fmt::format("JSON decode error from Claude Code SDK line: {}\nstdout: {}\nstderr: {}",
                    maybe_truncate_middle(line, kDecodeErrorOutputBytes),
                    maybe_truncate_middle(process_->read_stdout(), kDecodeErrorOutputBytes),
                    maybe_truncate_middle(process_->read_stderr(), kDecodeErrorOutputBytes)));
}

void ClaudeOutputProcessor::handle(const ParsedInitResponse& response) {
    // The file comes before the flag: an interrupt that sees the flag reads the file.
    if (response.session_id) {
        // Resuming keeps the id: the file is written only when it changes.
        files_.write_state(SESSION_ID_STATE_FILE, *response.session_id, kTemporarySuffix);
        session_id_written_event_.set();
        log::info("Stored session_id: {}", *response.session_id);
    } else {
        log::warning("The init line names no session id");
    }
    MCPStateUpdateAgentMessage message;
    message.mcp_servers = parse_mcp_tools_by_server(
        response.tools, response.mcp_servers.value_or(std::map<std::string, std::string>{}));
    output_queue_.put(std::move(message));
}

void ClaudeOutputProcessor::handle(const ParsedAssistantResponse& response) {
    std::vector<ContentBlockTypes> blocks =
        response.content_blocks.value_or(std::vector<ContentBlockTypes>{});
    for (const ContentBlockTypes& block : blocks) {
        if (const auto* tool_use = std::get_if<ToolUseBlock>(&block)) {
            tool_use_map_[tool_use->id.str()] = {tool_use->name, tool_use->input};
        }
    }
    log::debug("Streaming new assistant message {}", response.message_id ? response.message_id->str() : "");
    current_assistant_message_id_ = response.message_id;
    if (!response.message_id) return;
    ResponseBlockAgentMessage message;
    message.role = ConversationRole::ASSISTANT;
    message.assistant_message_id = *response.message_id;
    message.content = std::move(blocks);
    output_queue_.put(std::move(message));
}

void ClaudeOutputProcessor::handle(const ParsedToolResultResponse& response) {
    if (!current_assistant_message_id_) {
        throw AgentWrapperError("Claude Code printed a tool result before any assistant message of the run");
    }
    const std::vector<ToolResultBlock> blocks =
        response.content_blocks.value_or(std::vector<ToolResultBlock>{});
    bool is_diff_due = false;
    bool is_plan_due = false;
    bool is_suggestions_due = false;
    std::optional<ToolInput> tool_input;
    std::optional<ToolResultBlock> result_block;
    if (!blocks.empty()) {
        result_block = blocks.front();
        const auto found = tool_use_map_.find(result_block->tool_use_id.str());
        if (found != tool_use_map_.end() && !result_block->is_error) {
            const auto& [tool_name, input] = found->second;
            tool_input = input;
            is_diff_due = should_send_diff_and_branch_name_artifacts(tool_name, input);
            is_plan_due = should_send_plan_artifact(tool_name);
            is_suggestions_due = should_send_suggestions_artifact(tool_name);
        }
    }
    ResponseBlockAgentMessage message;
    message.role = ConversationRole::ASSISTANT;
    message.assistant_message_id = *current_assistant_message_id_;
    message.content.assign(blocks.begin(), blocks.end());
    output_queue_.put(std::move(message));

    const auto queue_all = [this](std::vector<AnyMessage> messages) {
        for (AnyMessage& artifact_message : messages) output_queue_.put(std::move(artifact_message));
    };
    if (is_diff_due) {
        queue_all(get_file_artifact_messages(ArtifactType::DIFF, environment_, source_branch_, task_id_));
    }
    if (is_plan_due) {
        queue_all(get_file_artifact_messages(ArtifactType::PLAN, environment_, source_branch_, task_id_,
                                             tool_input));
    }
    if (is_suggestions_due) {
        queue_all(get_file_artifact_messages(ArtifactType::SUGGESTIONS, environment_, source_branch_,
                                             task_id_, tool_input, result_block));
    }
}

void ClaudeOutputProcessor::handle(const ParsedCompactionSummaryResponse& response) {
    ContextSummaryMessage message;
    message.content = response.content ? response.content->text : std::string();
    output_queue_.put(std::move(message));
}

void ClaudeOutputProcessor::handle(const ParsedStreamEndResponse& response, std::string_view line) {
    log::debug("Stream ended");
    // The next baseline must hold all the process wrote, so it waits for the end; but then it needs
    // nothing of the usage update, and runs beside it. A process that would not stop leaves it to
    // the caller, after its own wait.
    const auto end_process = [&] {
        wait_for_process_after_result();
        if (diff_tracker_ != nullptr && !response.is_error && process_->is_finished()) {
            diff_tracker_->take_next_baseline();
        }
    };
    if (response.session_id && response.total_cost_usd && *response.total_cost_usd != 0) {
        // The usage update reads the session log, which the program has written by its result line:
        // it runs while the process ends.
        run_beside(
            environment_.concurrency_group(),
            [&] {
                update_token_and_cost_state(files_, output_queue_, *response.session_id,
                                            *response.total_cost_usd, task_id_);
            },
            end_process);
    } else {
        end_process();
    }
    if (!response.is_error) {
        is_final_message_received_ = true;
        return;
    }
    const std::string result = response.result.value_or("");
    const std::optional<int> exit_code = process_->poll();
    // The program writes some API failures without the status in the text ("API Error: Request
    // rejected (429) ...", "Invalid API key ..."), but the line still names the status.
    const std::optional<int> status = api_error_status(line);
    if (result.starts_with(kApiErrorPrefix) || status) {
        log::info("API Error: stdout={}, stderr={}", process_->read_stdout(), process_->read_stderr());
        const bool is_transient =
            status ? std::ranges::find(TRANSIENT_ERROR_CODES, *status) != TRANSIENT_ERROR_CODES.end()
                   : is_transient_api_error(result);
        if (is_transient) throw AgentTransientError(result, exit_code);
        throw ClaudeAPIError(result, exit_code);
    }
    throw AgentClientError(result, exit_code);
}

void ClaudeOutputProcessor::wait_for_process_after_result() {
    try {
        process_->wait(kProcessEndAfterResultSeconds);
        return;
    } catch (const ProcessWaitTimeoutError&) {
        log::warning("Claude Code still runs {} seconds after its result line; terminating it",
                     kProcessEndAfterResultSeconds.count());
    }
    // The result is in: what the process would still do cannot change it.
    try {
        process_->terminate();
    } catch (const ProcessWaitTimeoutError&) {
        log_exception(std::current_exception(), "Claude Code did not stop after its result line");
    }
}

bool build_and_process_output(std::shared_ptr<RunningProcess> process, std::string source_command,
                              Queue<AnyMessage>& output_queue, Environment& environment,
                              DiffTracker* diff_tracker, std::string source_branch, TaskID task_id,
                              MutableEvent& session_id_written_event, bool is_compacting,
                              AgentFiles* agent_files) {
    ClaudeOutputProcessor processor(std::move(process), std::move(source_command), output_queue, environment,
                                    diff_tracker, std::move(source_branch), std::move(task_id),
                                    session_id_written_event, is_compacting, agent_files);
    return processor.process_output();
}

void update_token_and_cost_state(AgentFiles& files, Queue<AnyMessage>& output_queue,
                                 const std::string& session_id, double cost_usd, const TaskID& task_id) {
    Environment& environment = files.environment();
    double total_cost = cost_usd;
    // Read once per agent; later runs know what the last one wrote.
    if (const std::optional<std::string> stored = files.read_state(TOKEN_AND_COST_STATE_FILE)) {
        const json::Json state = json::Json::parse(*stored, nullptr, false);
        const auto found = state.is_object() ? state.find("cost_usd") : state.end();
        if (state.is_object() && found != state.end() && found->is_number()) {
            total_cost += found->get<double>();
        } else {
            log::warning("Failed to parse token state file, resetting to zero");
        }
    }
    const std::int64_t tokens = last_message_tokens(environment, session_id);
    json::Json state = json::Json::object();
    state["tokens"] = tokens;
    state["cost_usd"] = total_cost;
    const std::string text = state.dump();
    // The artifact is made from the text, not from the file: the two writes go together.
    std::vector<AnyMessage> usage_messages;
    run_beside(
        environment.concurrency_group(),
        [&] { usage_messages = get_usage_artifact_messages(environment, task_id, text); },
        [&] { files.write_state(TOKEN_AND_COST_STATE_FILE, text, kTemporarySuffix); });
    log::info("Updated token state: {} tokens, ${:.4f}", tokens, total_cost);
    for (AnyMessage& message : usage_messages) output_queue.put(std::move(message));
}

}  // namespace drovanel
