#pragma once

// The handler of agent tasks: one coding agent in one environment for as long as the task runs. It
// sets the task up (tasks/setup), starts the agent, and drives the loop that hands the user's
// requests to the agent one at a time, passes every other message on at once, stores what the agent
// emits with its artifact files, snapshots the environment whenever the agent settles, runs the
// checks of each turn and handles stops, exits, restarts and failures. Every run starts again from
// the stored state, so a stopped, paused or restarted task resumes where it was.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/errors/errors.hpp"
#include "core/models/time.hpp"
#include "database/models/records.hpp"
#include "interfaces/agent_interface/agent.hpp"
#include "interfaces/environments/environment.hpp"
#include "interfaces/messages/message_unions.hpp"
#include "services/task_service/task_errors.hpp"
#include "services/task_service/task_service.hpp"

namespace drovanel {

// The longest the loop sleeps when neither user input nor agent output comes: how late its timed
// work (the stop's limits, the quiet time after a sync, the health check) may run.
inline constexpr double POLL_SECONDS = 1.0;
// What the agent gets to stop by itself after a stop request.
inline constexpr double MAX_SOFT_SHUTDOWN_SECONDS = 10.0;
// What terminating and then waiting for the agent get together.
inline constexpr double MAX_HARD_SHUTDOWN_SECONDS = 10.0;
// Quiet time after a local-sync change before the loop settles.
inline constexpr double LOCAL_SYNC_CHANGE_DEBOUNCE_SECONDS = 60.0;
// The pause before the handler runs again for a required environment restart.
inline constexpr double kEnvironmentRestartRetrySeconds = 0.1;
// The pause after a failed health check.
inline constexpr double kUnhealthyEnvironmentPauseSeconds = 0.2;
// Error texts in notifications and runner messages are cut in the middle to this many characters:
// an agent client error carries the program's whole output.
inline constexpr std::size_t kRunnerErrorTextLength = 2000;

// A failure the handler has reported to the user itself, with the callback that records it.
class AgentTaskFailure : public TaskError {
  public:
    using TaskError::TaskError;
};

// The agent stopped on request.
class AgentShutdownCleanly : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// The agent was stopped or interrupted; the task is resumed, archived or deleted by its flags.
class AgentPaused : public AgentShutdownCleanly {
  public:
    using AgentShutdownCleanly::AgentShutdownCleanly;
};

// The agent did not stop within the soft and the hard limit.
class AgentHardKilled : public ExpectedError {
  public:
    AgentHardKilled(double max_soft_shutdown_seconds, double max_hard_shutdown_seconds,
                    std::exception_ptr cause = nullptr);
};

// The task's agent configuration is of no known kind.
class UnknownAgentConfigError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// The limits and the clock of one run; tests make them small and move the clock.
struct RunLoopLimits {
    double poll_seconds = POLL_SECONDS;
    double max_soft_shutdown_seconds = MAX_SOFT_SHUTDOWN_SECONDS;
    double max_hard_shutdown_seconds = MAX_HARD_SHUTDOWN_SECONDS;
    double local_sync_change_debounce_seconds = LOCAL_SYNC_CHANGE_DEBOUNCE_SECONDS;
    double restart_retry_seconds = kEnvironmentRestartRetrySeconds;
    double unhealthy_pause_seconds = kUnhealthyEnvironmentPauseSeconds;
    // Monotonic seconds; the steady clock when empty.
    std::function<double()> clock;
};

// What the agent is built from.
struct AgentBuildContext {
    const AgentTaskInputsV1& task_data;
    const Task& task;
    const AgentTaskStateV1& task_state;
    Environment& environment;
    const ServiceCollectionForTask& services;
    const DrovanelSettings& settings;
};

using AgentFactory = std::function<std::unique_ptr<Agent>(const AgentBuildContext&)>;

struct RunAgentTaskOptions {
    RunLoopLimits limits;
    // Replaces the choice by configuration (tests drive the loop with a scripted agent).
    AgentFactory agent_factory;
};

// The handler of AgentTaskInputsV1 tasks; `task_deadline` is not used. The callback that records the
// success, or an error: UserPausedTaskError, UserStoppedTaskError or AgentTaskFailure.
std::optional<TaskTransactionCallback> run_agent_task_v1(const AgentTaskInputsV1& task_data, const Task& task,
                                                         const ServiceCollectionForTask& services,
                                                         const std::optional<Timestamp>& task_deadline,
                                                         const DrovanelSettings& settings,
                                                         ConcurrencyGroup& concurrency_group,
                                                         const RunAgentTaskOptions& options = {});

// The agent of the task's configuration: HelloAgent, ClaudeCodeSDKAgent or CodexAgent, else
// UnknownAgentConfigError.
std::unique_ptr<Agent> build_agent_for_config(const AgentBuildContext& context);

// The recorded-response file of the task when TESTING__SNAPSHOT_PATH is set: "task_<i>.llm_cache_db"
// there, i the task's place among the stored agent tasks by creation. AssertionError when the task is
// not stored.
std::optional<std::filesystem::path> llm_cache_path_for_task(const Task& task,
                                                             const ServiceCollectionForTask& services);

// Callbacks that store the newest content of each artifact file the messages name, read now. A name
// that is not one plain path component, an artifact without a URL or a missing file is logged and
// skipped.
std::vector<std::function<void()>> sync_artifacts(const std::vector<AnyMessage>& new_messages,
                                                  const Task& task, Environment& environment,
                                                  TaskService& task_service);

// Stores the agent's messages in one task transaction, in order, with the callbacks run after its
// commit (a failing callback is logged: the messages are committed). Nothing when both are empty.
void _save_messages(const std::vector<AnyMessage>& messages,
                    const std::vector<std::function<void()>>& callbacks, const TaskID& task_id,
                    const ServiceCollectionForTask& services);

// The run loop over a set-up environment, for the handler and for tests of the loop itself.
struct RunLoopInput {
    const AgentTaskInputsV1& task_data;
    const Task& task;
    ServiceCollectionForTask& services;
    const DrovanelSettings& settings;
    Environment& environment;
    AgentTaskStateV1 task_state;
    TaskMessageQueue& input_queue;
    std::vector<AnyMessage> requeued_messages;
};

std::optional<TaskTransactionCallback> _run_agent_in_environment(RunLoopInput input,
                                                                 const RunAgentTaskOptions& options);

// Turns a failure of the handler into the error that ends the task: the pause and stop errors, or
// AgentTaskFailure with the runner message and notification that record it. Never returns.
[[noreturn]] void _on_exception(const std::exception_ptr& error, const Task& task,
                                const ServiceCollectionForTask& services);

}  // namespace drovanel
