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

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/common/agent_helpers.hpp"
#include "agents/common/diff_tracker.hpp"
#include "agents/wrapper/shared_secrets.hpp"
#include "core/ids/object_ids.hpp"
#include "core/processes/running_process.hpp"
#include "core/threads/events.hpp"
#include "core/threads/observable_thread.hpp"
#include "core/utils/queues.hpp"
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

struct CodexProcessManagerFields {
    Environment& environment;
    TaskID task_id;
    // Read when each process starts.
    std::shared_ptr<SharedSecrets> secrets;
    Queue<AnyMessage>& output_queue;
    std::string system_prompt;
    std::string source_branch;
    std::string task_branch;
    RequestLifecycle handle_user_message;
    // How long a compaction waits for its record; tests shorten it.
    Seconds compaction_timeout = kCodexCompactionSeconds;
};

// `tail -F` of the session's file in the environment, without secrets; null when the session has no
// file (nothing can then arrive).
std::shared_ptr<RunningProcess> get_session_file_streaming_process(Environment& environment,
                                                                   const std::string& session_id);

// Reads and drops lines until none arrives within `timeout`.
void flush_session_file_queue(OutputQueue& queue, Seconds timeout);

// The summary of the first "compacted" record among the lines, skipping those that are not JSON.
// CompactionFailure once `timeout` has passed without one, also while no line arrives.
ContextSummaryMessage acquire_final_compaction_message(OutputQueue& queue, Seconds timeout);

class CodexProcessManager {
  public:
    // Takes the workspace's tree as the diff baseline.
    explicit CodexProcessManager(CodexProcessManagerFields fields);
    // Ends a run still going and waits for the message thread.
    ~CodexProcessManager();
    CodexProcessManager(const CodexProcessManager&) = delete;
    CodexProcessManager& operator=(const CodexProcessManager&) = delete;

    // A chat or a command, run on a new message thread. IllegalOperationError while the last request
    // (or compaction) is still running.
    void process_input_message(const AnyMessage& message);
    // A compaction of Codex's context, run on a new message thread; refused as above.
    void process_compact_message(const AnyMessage& message);
    // Ends the running request and repairs Codex's session file; returns when the run has ended.
    void interrupt_current_message(const AnyMessage& message);
    // The failure the message thread ended with, or null.
    std::exception_ptr get_exception_if_exists() const;
    // Stops (or, when waiting, waits for) the process and the message thread within
    // `timeout_seconds`. WaitTimeoutAgentError or UncleanTerminationAgentError when they outlast it.
    void stop(double timeout_seconds, bool is_waiting = false);

  private:
    void start_message_thread(const AnyMessage& message, bool is_compacting);
    void process_single_message(const AnyMessage& message);
    void read_output_from_process(const std::shared_ptr<RunningProcess>& process, const std::string& command);
    void compact_on_thread();
    void wait_for_process_start();
    std::shared_ptr<RunningProcess> current_process() const;
    std::shared_ptr<ObservableThread> message_thread() const;

    Environment& environment_;
    TaskID task_id_;
    std::shared_ptr<SharedSecrets> secrets_;
    Queue<AnyMessage>& output_queue_;
    std::string system_prompt_;
    std::string source_branch_;
    std::string task_branch_;
    RequestLifecycle handle_user_message_;
    Seconds compaction_timeout_;
    DiffTracker diff_tracker_;

    mutable std::mutex mutex_;
    std::shared_ptr<ObservableThread> message_thread_;
    std::shared_ptr<RunningProcess> current_process_;
    // Set between an interrupt's terminate and the end of the interrupted run.
    std::atomic<bool> is_interrupted_{false};
};

}  // namespace drovanel
