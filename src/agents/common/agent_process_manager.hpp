#pragma once

// What the Claude Code and Codex process managers share: one agent process per request, started in
// the task's environment and read on a message thread so that pushing a request returns at once;
// the refusal while a request runs, the interrupt (a wait, the terminate and join, then the kind's
// session repair), the end of a run's process with its exit code, and the stop within a time budget.
// A kind plugs in the body of a request and what an interrupt checks before and repairs after.
//
//   class MyProcessManager : public AgentProcessManager {
//     public:
//       ~MyProcessManager() override { end_on_destruction(); }   // the thread runs this class's code
//     protected:
//       std::function<void()> prepare_request(const AnyMessage& message, bool is_compacting) override;
//       void repair_session_after_interrupt(bool was_running) override;
//   };

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/diff_tracker.hpp"
#include "agents/common/shared_secrets.hpp"
#include "core/ids/object_ids.hpp"
#include "core/processes/running_process.hpp"
#include "core/threads/events.hpp"
#include "core/threads/observable_thread.hpp"
#include "core/utils/queues.hpp"
#include "interfaces/environments/environment.hpp"
#include "interfaces/messages/message_unions.hpp"

namespace drovanel {

// How long a process may go on after its output ended, and how long an interrupt waits for one.
inline constexpr Seconds kProcessEndAfterStreamSeconds{5.0};
inline constexpr Seconds kInterruptProcessStartSeconds{5.0};
inline constexpr Seconds kInterruptThreadJoinSeconds{30.0};
inline constexpr Seconds kInterruptForceKillSeconds{10.0};

// Runs a request's body inside the agent's request lifecycle (started, then one completion).
using RequestLifecycle = std::function<void(const AnyMessage& message, const std::function<void()>& body)>;

// How a stop shares its time between an agent's message thread and its process: the thread gets all
// but five seconds or half, whichever is more, the process the rest.
struct StopBudget {
    Seconds thread_wait;
    Seconds process_wait;
};
StopBudget split_stop_timeout(double timeout_seconds);

// The command's words joined by blanks, as the logs and error metadata show a command.
std::string join_command_line(const std::vector<std::string>& command);

struct AgentProcessManagerFields {
    Environment& environment;
    TaskID task_id;
    // Read when each process starts.
    std::shared_ptr<SharedSecrets> secrets;
    Queue<AnyMessage>& output_queue;
    std::string system_prompt;
    std::string source_branch;
    std::string task_branch;
    RequestLifecycle handle_user_message;
    // Called on the message thread when a request's failure ends it, before the failure leaves the
    // thread: the agent records its exit code there and wakes its runner (none when empty).
    std::function<void()> on_failure;
};

// How a manager's log lines, failures and thread name its agent.
struct AgentProcessNames {
    // "Codex", "Claude Code".
    std::string_view agent;
    // The process an interrupt waits for, as its failure names it.
    std::string_view process;
    std::string_view thread;
};

class AgentProcessManager {
  public:
    // Takes the workspace's tree as the diff baseline.
    AgentProcessManager(AgentProcessManagerFields fields, AgentProcessNames names);
    virtual ~AgentProcessManager();
    AgentProcessManager(const AgentProcessManager&) = delete;
    AgentProcessManager& operator=(const AgentProcessManager&) = delete;

    // A chat or a command, run on a new message thread. IllegalOperationError while the last request
    // is still running.
    void process_input_message(const AnyMessage& message);
    // A compaction, run on a new message thread; refused as above.
    void process_compact_message(const AnyMessage& message);
    // Ends the running request and repairs the agent's session; returns when the run has ended.
    void interrupt_current_message(const AnyMessage& message);
    // The failure the message thread ended with, or null.
    std::exception_ptr get_exception_if_exists() const;
    // Stops (or, when waiting, waits for) the process and the message thread within
    // `timeout_seconds`. WaitTimeoutAgentError or UncleanTerminationAgentError when they outlast it.
    void stop(double timeout_seconds, bool is_waiting = false);

  protected:
    // What the new message thread runs for `message`, inside the request lifecycle. Called with
    // `mutex_` held, where a kind resets what it keeps per request.
    virtual std::function<void()> prepare_request(const AnyMessage& message, bool is_compacting) = 0;
    // Before an interrupt ends the run: InterruptFailure goes to the user as a warning and the
    // interrupt goes on. By default the wait for the run's process to start.
    virtual void check_interrupt_is_safe();
    // After an interrupt: the run has ended; `was_running` when it had a process to end.
    virtual void repair_session_after_interrupt(bool was_running) = 0;

    // Ends a run still going and waits for the message thread. A kind's destructor calls it first:
    // the thread runs the kind's code.
    void end_on_destruction() noexcept;
    // InterruptFailure when no process has started within the interrupt's limit.
    void wait_for_process_start();
    // Starts `command` with the secrets (and `variables` beside them) as the current process.
    std::shared_ptr<RunningProcess> start_process(const std::vector<std::string>& command,
                                                  const std::map<std::string, Secret>& variables = {});
    // Once the process's output has been read: waits for it to end (terminating it past a bound) and
    // fails with AgentClientError on a non-zero exit code, unless an interrupt ended it.
    void finish_process(const std::shared_ptr<RunningProcess>& process, const std::string& command);
    std::shared_ptr<RunningProcess> current_process() const;
    std::shared_ptr<ObservableThread> message_thread() const;

    Environment& environment_;
    TaskID task_id_;
    std::shared_ptr<SharedSecrets> secrets_;
    Queue<AnyMessage>& output_queue_;
    std::string system_prompt_;
    std::string source_branch_;
    std::string task_branch_;
    DiffTracker diff_tracker_;
    mutable std::mutex mutex_;

  private:
    void start_message_thread(const AnyMessage& message, bool is_compacting);

    AgentProcessNames names_;
    RequestLifecycle handle_user_message_;
    std::function<void()> on_failure_;
    std::shared_ptr<ObservableThread> message_thread_;
    std::shared_ptr<RunningProcess> current_process_;
    // Set between an interrupt's terminate and the end of the interrupted run.
    std::atomic<bool> is_interrupted_{false};
};

struct AgentProcessSlotFields {
    // "Codex", "Claude Code": the agent its errors name.
    std::string_view agent;
    // Where a removed request is answered as skipped.
    Queue<AnyMessage>& output_queue;
    std::function<bool(const AgentMessageID&)> is_removed;
    // Before each chat, command or compaction reaches the manager (none when empty).
    std::function<void()> before_request;
};

// An agent's side of its process manager: made at the agent's start; the requests an agent program
// runs routed to it, its failure read by the agent's poll, and the stop and the wait.
//
//   AgentProcessSlot slot({.agent = "Codex", .output_queue = queue, .is_removed = removed});
//   slot.set(std::make_unique<CodexProcessManager>(fields));    // at the start
//   slot.route(chat);                                           // false for what it does not run
class AgentProcessSlot {
  public:
    explicit AgentProcessSlot(AgentProcessSlotFields fields);

    void set(std::unique_ptr<AgentProcessManager> manager);
    // IllegalOperationError before `set`.
    AgentProcessManager& get();
    // Chats and commands (a removed one answered as skipped), compactions and interrupts go to the
    // manager (IllegalOperationError before `set`); false for any other message.
    bool route(const AnyMessage& message);
    // Stops the manager without waiting; nothing when the start failed before `set`.
    void terminate(double force_kill_seconds);
    // The manager's message thread ended with a failure.
    bool has_failed() const;
    // Waits for the run and its thread within `timeout_seconds`, then answers the exit code `poll`
    // gives: IllegalOperationError when it has none. WaitTimeoutAgentError when they outlast it.
    int wait(double timeout_seconds, const std::function<std::optional<int>()>& poll);

  private:
    AgentProcessSlotFields fields_;
    std::unique_ptr<AgentProcessManager> manager_;
};

}  // namespace drovanel
