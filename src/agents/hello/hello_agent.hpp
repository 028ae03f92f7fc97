#pragma once

// The demo agent: no model, one configured command per chat message. The command runs in the task's
// environment with the message text as its one argument, and every line it prints on standard
// output comes back as an assistant response and as a text artifact. It drives the whole road of a
// task (runner, message store, stream, artifacts) cheaply and predictably.
//
// Chats wait in an input queue for the worker thread, which answers them one at a time, in order.
// A stop lets the command in progress finish; terminate ends it.

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agents/wrapper/default_agent_wrapper.hpp"
#include "core/threads/events.hpp"
#include "core/threads/observable_thread.hpp"
#include "core/utils/queues.hpp"
#include "interfaces/agents/agent_config.hpp"

namespace drovanel {

// Where the worker writes one artifact file per output line.
inline constexpr std::string_view kHelloArtifactsFolder = "/tmp/artifacts";
// The longest any wait of `wait` lasts, whatever its time-out.
inline constexpr Seconds kHelloAgentWaitLimit{30.0};
// What a stop gives the command in progress to finish.
inline constexpr double kHelloAgentStopTimeoutSeconds = 10.0;

class HelloAgent : public DefaultAgentWrapper {
  public:
    HelloAgent(DefaultAgentWrapperFields fields, HelloAgentConfig config);
    // Ends the command and the worker when terminate has not.
    ~HelloAgent() override;

    HelloAgentConfig config;

    // Starts the worker with the secrets; loads no credentials, reads no state files, makes no diff
    // and starts no terminal.
    void start(const std::map<std::string, Secret>& secrets,
               std::function<std::optional<AnthropicCredentials>()> get_anthropic_credentials) override;
    // 6 once the worker has failed.
    std::optional<int> poll() override;
    // AgentCrashed (caused by the worker's failure) once the worker has failed; else waits for the
    // last command and the worker, each at most `timeout_seconds` (and never more than
    // kHelloAgentWaitLimit), and answers the agent's exit code: the last command's unless a stop or
    // a failure recorded one first, 0 when no command ran. UncleanTerminationAgentError when the
    // worker is still running then.
    int wait(double timeout_seconds) override;

  protected:
    // Chats go to the worker and a stop ends it; commands and compactions are refused with a failure
    // completion; everything else is only logged.
    bool do_push_message(const AnyMessage& message) override;
    // Stops the worker, ends the command in progress within `force_kill_seconds`, then waits.
    void do_terminate(double force_kill_seconds) override;

  private:
    void process_message_queue(const std::map<std::string, Secret>& secrets);
    void run_command(const AnyMessage& message, const std::map<std::string, Secret>& secrets);
    void read_output(RunningProcess& process);
    void stop(const AnyMessage& message);
    void refuse(const AnyMessage& message);
    // Records the worker's failure, if any, with exit code 6; the failure or null.
    std::exception_ptr record_worker_failure();
    std::shared_ptr<RunningProcess> running_process();

    Queue<AnyMessage> input_queue_;
    // Also set by the shutdown of the environment's group.
    std::shared_ptr<ShutdownEvent> shutdown_event_;
    std::shared_ptr<ObservableThread> worker_;
};

}  // namespace drovanel
