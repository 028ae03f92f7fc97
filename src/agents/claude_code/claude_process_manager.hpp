#pragma once

// Runs Claude Code for the agent: one `claude` process per request, started in the task's
// environment and read on a message thread, so that pushing a request returns at once. It picks the
// session a run resumes (rolling back to the last valid one when the current one is broken), hands
// over attachments and the combined system prompt, turns a compaction into a `/compact` run,
// interrupts a run without leaving its session log unusable, and stops within a time budget.
//
//   ClaudeProcessManager manager({.environment = env, ..., .handle_user_message = lifecycle});
//   manager.process_input_message(chat);     // IllegalOperationError while a request runs
//   manager.interrupt_current_message(interrupt);
//   manager.stop(30.0);

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
#include "interfaces/messages/message_unions.hpp"

namespace drovanel {

// The last session id found valid before a run: where a broken session rolls back to.
inline constexpr std::string_view VALIDATED_SESSION_ID_STATE_FILE = "validated_session_id";
inline constexpr std::string_view kRollBackWarning =
    "Rolling back to the last valid session id - this means your last user message may not be in the "
    "agent context";
struct ClaudeProcessManagerFields {
    Environment& environment;
    TaskID task_id;
    // Read when each process starts.
    std::shared_ptr<SharedSecrets> secrets;
    Queue<AnyMessage>& output_queue;
    std::string system_prompt;
    std::string source_branch;
    std::string task_branch;
    RequestLifecycle handle_user_message;
};

class ClaudeProcessManager {
  public:
    // Takes the workspace's tree as the diff baseline.
    explicit ClaudeProcessManager(ClaudeProcessManagerFields fields);
    // Ends a run still going and waits for the message thread.
    ~ClaudeProcessManager();
    ClaudeProcessManager(const ClaudeProcessManager&) = delete;
    ClaudeProcessManager& operator=(const ClaudeProcessManager&) = delete;

    // A chat or a command, run on a new message thread. IllegalOperationError while the last request
    // is still running.
    void process_input_message(const AnyMessage& message);
    // A compaction of the session, run on a new message thread; refused as above.
    void process_compact_message(const AnyMessage& message);
    // Ends the running request and repairs its session log; returns when the run has ended.
    void interrupt_current_message(const AnyMessage& message);
    // The failure the message thread ended with, or null.
    std::exception_ptr get_exception_if_exists() const;
    // Stops (or, when waiting, waits for) the process and the message thread within
    // `timeout_seconds`. WaitTimeoutAgentError or UncleanTerminationAgentError when they outlast it.
    void stop(double timeout_seconds, bool is_waiting = false);

  private:
    void start_message_thread(const AnyMessage& message, bool is_compacting);
    void process_single_message(const AnyMessage& message, const std::shared_ptr<Event>& session_written);
    void process_compact_message_on_thread(const std::shared_ptr<Event>& session_written);
    void read_output_from_process(const std::shared_ptr<RunningProcess>& process, const std::string& command,
                                  const std::shared_ptr<Event>& session_written);
    std::vector<std::string> copy_attachments(const AnyMessage& message);
    // The session id a run resumes, with the roll-back warning when the current one is broken.
    std::optional<std::string> choose_session_id();
    void check_interrupt_is_safe();
    std::shared_ptr<RunningProcess> start_process(const std::vector<std::string>& command);
    std::shared_ptr<RunningProcess> current_process() const;
    std::shared_ptr<ObservableThread> message_thread() const;
    std::shared_ptr<Event> session_id_written() const;
    std::string state_file(std::string_view name) const;

    Environment& environment_;
    TaskID task_id_;
    std::shared_ptr<SharedSecrets> secrets_;
    Queue<AnyMessage>& output_queue_;
    std::string system_prompt_;
    std::string source_branch_;
    std::string task_branch_;
    RequestLifecycle handle_user_message_;
    DiffTracker diff_tracker_;

    mutable std::mutex mutex_;
    std::shared_ptr<ObservableThread> message_thread_;
    std::shared_ptr<RunningProcess> current_process_;
    // A new one per request: set once the run's session id is stored.
    std::shared_ptr<Event> session_id_written_ = std::make_shared<Event>();
    // Set between an interrupt's terminate and the end of the interrupted run.
    std::atomic<bool> is_interrupted_{false};
};

}  // namespace drovanel
