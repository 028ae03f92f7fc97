#pragma once

// Runs Codex for the agent: one `codex exec` process per request, started in the task's environment
// and read on a message thread, so that pushing a request returns at once; each run resumes Codex's
// own session from the stored session id. It interrupts a run and removes the unfinished command
// from Codex's session file, compacts the context through an interactive Codex in tmux (reading the
// session file for the compacted record), and stops within a time budget.
//
//   CodexProcessManager manager({.environment = env, ..., .handle_user_message = lifecycle});
//   manager.process_input_message(chat);     // IllegalOperationError while a request runs
//   manager.interrupt_current_message(interrupt);
//   manager.stop(30.0);

#include <functional>
#include <memory>
#include <string>

#include "agents/common/agent_process_manager.hpp"
#include "agents/common/state_files.hpp"
#include "core/processes/running_process.hpp"
#include "interfaces/environments/environment.hpp"
#include "interfaces/messages/agent_messages.hpp"
#include "interfaces/messages/message_unions.hpp"

namespace drovanel {

// The longest a compaction waits for Codex's compacted record.
inline constexpr Seconds kCodexCompactionSeconds{120.0};
// What the tail prints of the session file's end before the compaction starts is dropped until it
// stays quiet this long.
inline constexpr Seconds kCodexSessionFlushSeconds{0.1};
// Time the interactive Codex gets to start before it is sent `/compact`.
inline constexpr Seconds kCodexCompactionStartSeconds{1.5};
// The interactive program takes keys that arrive together for a paste, in which Enter breaks the
// line instead of sending it: the command and its Enter go apart.
inline constexpr Seconds kCodexCompactionKeyPauseSeconds{0.5};

// `tail -F` of the session's file in the environment, without secrets; null when the session has no
// file (nothing can then arrive).
std::shared_ptr<RunningProcess> get_session_file_streaming_process(Environment& environment,
                                                                   const std::string& session_id);

// Reads and drops lines until none arrives within `timeout`.
void flush_session_file_queue(OutputQueue& queue, Seconds timeout);

// The summary of the first "compacted" record among the lines, skipping those that are not JSON.
// CompactionFailure once `timeout` has passed without one, also while no line arrives.
ContextSummaryMessage acquire_final_compaction_message(OutputQueue& queue, Seconds timeout);

class CodexProcessManager : public AgentProcessManager {
  public:
    // `compaction_timeout`: how long a compaction waits for its record; tests shorten it.
    explicit CodexProcessManager(AgentProcessManagerFields fields,
                                 Seconds compaction_timeout = kCodexCompactionSeconds);
    // Ends a run still going and waits for the message thread.
    ~CodexProcessManager() override;
    CodexProcessManager(const CodexProcessManager&) = delete;
    CodexProcessManager& operator=(const CodexProcessManager&) = delete;

  protected:
    // A chat or a command, or a compaction of Codex's context through the interactive program.
    std::function<void()> prepare_request(const AnyMessage& message, bool is_compacting) override;
    // Removes the unfinished command from Codex's session file once a run was ended.
    void repair_session_after_interrupt(bool was_running) override;

  private:
    void process_single_message(const AnyMessage& message);
    void compact_on_thread();

    Seconds compaction_timeout_;
    // The session id and the usage state, kept in memory between runs as well as in their files.
    AgentFiles files_{environment_};
};

}  // namespace drovanel
