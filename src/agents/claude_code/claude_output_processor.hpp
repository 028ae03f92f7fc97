#pragma once

// What one running `claude` process prints, turned into the agent's messages while it runs: the
// chat's response blocks, the MCP server state, standard-error lines, the summary of a compaction,
// refreshed artifacts after tool calls, the session id in the state folder and the usage totals.
// The run ends with nothing (success) or the failure the request lifecycle answers.
//
//   build_and_process_output(process, command_text, output_queue, environment, &diff_tracker,
//                            source_branch, task_id, session_id_written);   // ClaudeAPIError, ...

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/common/diff_tracker.hpp"
#include "agents/common/state_files.hpp"
#include "core/ids/external_ids.hpp"
#include "core/ids/object_ids.hpp"
#include "core/processes/running_process.hpp"
#include "core/threads/events.hpp"
#include "core/utils/queues.hpp"
#include "interfaces/agents/agent_errors.hpp"
#include "interfaces/claude_code/parsed_responses.hpp"
#include "interfaces/claude_code/stream_json.hpp"
#include "interfaces/environments/environment.hpp"
#include "interfaces/messages/message_unions.hpp"

namespace drovanel {

// The model API reported an error that retrying will not mend.
class ClaudeAPIError : public AgentClientError {
  public:
    using AgentClientError::AgentClientError;
    ~ClaudeAPIError() override;
};

// A standard-output line of Claude Code that is not JSON.
class ClaudeJsonDecodeError : public AgentOutputDecodeError {
  public:
    using AgentOutputDecodeError::AgentOutputDecodeError;
    ~ClaudeJsonDecodeError() override;
};

// API error statuses worth retrying: rate limit, internal error, overload.
inline constexpr std::array<int, 3> TRANSIENT_ERROR_CODES = {429, 500, 529};

// How long the process may go on after its result line: it has nothing left to say, and a hung one
// would keep the request open for ever.
inline constexpr Seconds kProcessEndAfterResultSeconds{10.0};
// What the decode error's text keeps of the line and of each output stream, cut in the middle.
inline constexpr std::size_t kDecodeErrorOutputBytes = 8000;

class ClaudeOutputProcessor {
  public:
    // `diff_tracker` is absent during a compaction; after a successful result line, once the process
    // has ended, it takes the next turn's baseline (DiffTracker::take_next_baseline), which the
    // caller applies or forgets. `session_id_written_event` is set once the run's
    // session id is in the state folder. `agent_files`: the agent's, which know its state files from
    // earlier runs; absent, the run has its own.
    ClaudeOutputProcessor(std::shared_ptr<RunningProcess> process, std::string source_command,
                          Queue<AnyMessage>& output_queue, Environment& environment,
                          DiffTracker* diff_tracker, std::string source_branch, TaskID task_id,
                          MutableEvent& session_id_written_event, bool is_compacting = false,
                          AgentFiles* agent_files = nullptr);

    // Reads the process until it has ended and all its output is consumed. Whether a successful
    // result line arrived. Raises ClaudeJsonDecodeError for a standard-output line that is not JSON,
    // AgentTransientError, ClaudeAPIError or AgentClientError for an error result, and
    // AgentWrapperError for a tool result before any assistant line.
    bool process_output();

  private:
    void handle(const ParsedInitResponse& response);
    void handle(const ParsedAssistantResponse& response);
    void handle(const ParsedToolResultResponse& response);
    void handle(const ParsedCompactionSummaryResponse& response);
    // `line`: the result line as printed, for what the parsed response leaves out.
    void handle(const ParsedStreamEndResponse& response, std::string_view line);
    [[noreturn]] void raise_decode_error(std::string_view line) const;
    void wait_for_process_after_result();

    std::shared_ptr<RunningProcess> process_;
    std::string source_command_;
    Queue<AnyMessage>& output_queue_;
    Environment& environment_;
    std::optional<AgentFiles> own_files_;
    AgentFiles& files_;
    DiffTracker* diff_tracker_;
    std::string source_branch_;
    TaskID task_id_;
    MutableEvent& session_id_written_event_;
    bool is_compacting_;

    std::optional<AssistantMessageID> current_assistant_message_id_;
    ToolUseMap tool_use_map_;
    bool is_final_message_received_ = false;
};

// Builds a processor for the run and runs it (see `ClaudeOutputProcessor::process_output`).
bool build_and_process_output(std::shared_ptr<RunningProcess> process, std::string source_command,
                              Queue<AnyMessage>& output_queue, Environment& environment,
                              DiffTracker* diff_tracker, std::string source_branch, TaskID task_id,
                              MutableEvent& session_id_written_event, bool is_compacting = false,
                              AgentFiles* agent_files = nullptr);

// The run's usage into the state file `token_and_cost_state` ({"tokens": T, "cost_usd": C}: the
// context size of the session's last logged message, and the task's running cost with this run's
// added), then the USAGE artifact's messages queued.
void update_token_and_cost_state(AgentFiles& files, Queue<AnyMessage>& output_queue,
                                 const std::string& session_id, double cost_usd, const TaskID& task_id);

// Registers the errors above with the serialised-exception registry; safe to call again.
void register_claude_output_error_types();

}  // namespace drovanel
