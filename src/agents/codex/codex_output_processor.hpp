#pragma once

// One `codex exec --json` run's output turned into agent messages while the run goes on: streamed
// assistant text and reasoning, command executions as tool uses and their results, file changes as
// diffs (then a new DIFF artifact), the session id and token count into the state files, and the
// standard-error lines.
//
//   CodexOutputProcessor processor(process, command_text, output_queue, environment, &tracker,
//                                  source_branch, task_id);
//   const bool is_complete = processor.process_output();   // CodexJsonDecodeError

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agents/common/diff_tracker.hpp"
#include "agents/common/state_files.hpp"
#include "core/processes/running_process.hpp"
#include "core/threads/events.hpp"
#include "core/utils/queues.hpp"
#include "interfaces/claude_code/parsed_responses.hpp"
#include "interfaces/environments/environment.hpp"
#include "interfaces/messages/agent_messages.hpp"
#include "interfaces/messages/message_unions.hpp"

namespace drovanel {

// How long a run may go on after its turn ended before it is stopped.
inline constexpr Seconds kCodexExitAfterTurnSeconds{10.0};
// The longest text of a decode error (the line and the run's whole output), cut in the middle.
inline constexpr std::size_t kCodexDecodeErrorBytes = 64 * 1024;

class CodexOutputProcessor {
  public:
    // `diff_tracker` may be null: file changes then give no diffs. Once the turn has ended and the
    // process with it, it takes the next turn's baseline (DiffTracker::take_next_baseline), which
    // the caller applies or forgets. `agent_files`: the agent's, which
    // know its state files from earlier runs; absent, the run has its own.
    CodexOutputProcessor(std::shared_ptr<RunningProcess> process, std::string source_command,
                         Queue<AnyMessage>& output_queue, Environment& environment, DiffTracker* diff_tracker,
                         std::string source_branch, TaskID task_id, AgentFiles* agent_files = nullptr);

    // Reads the run until it has ended and its output is drained; true when its turn ended.
    // CodexJsonDecodeError (with the run's whole output) for a line that is not JSON.
    bool process_output();

    // Tests shorten the wait for the run's end after its turn.
    void set_exit_wait(Seconds seconds) { exit_wait_ = seconds; }

  private:
    void handle_stderr(const std::string& line);
    void handle_session_start(const std::string& session_id);
    void handle_stream_end(const std::optional<std::int64_t>& total_tokens);
    void handle_assistant(const ParsedAssistantResponse& response);
    void handle_tool_result(const ParsedToolResultResponse& response);

    std::shared_ptr<RunningProcess> process_;
    std::string source_command_;
    Queue<AnyMessage>& output_queue_;
    Environment& environment_;
    std::optional<AgentFiles> own_files_;
    AgentFiles& files_;
    DiffTracker* diff_tracker_;
    std::string source_branch_;
    TaskID task_id_;
    Seconds exit_wait_ = kCodexExitAfterTurnSeconds;
    // Kept across runs: a result may name a tool use of an earlier run.
    std::map<std::string, ToolInput> tool_inputs_;
    // Per run.
    std::optional<AssistantMessageID> current_assistant_message_id_;
    std::optional<ResponseBlockAgentMessage> last_assistant_message_;
    bool is_final_seen_ = false;
};

// Writes {"tokens": N, "cost_usd": 0} to the state file `token_and_cost_state` and queues the
// usage artifact's messages.
void update_codex_token_state(AgentFiles& files, Queue<AnyMessage>& output_queue, const TaskID& task_id,
                              std::int64_t tokens);

}  // namespace drovanel
