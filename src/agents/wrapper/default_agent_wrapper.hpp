#pragma once

// The common base of the coding agents. It owns what every agent shares: the output queue, the
// agent's state files in the environment, the request lifecycle, the user requests that need no
// model (remove a queued message, commit and push, pull, stop, configuration pushes, feedback), the
// diff refresh after git and sync changes, the environment's terminal and the analytics of user
// messages. An agent kind plugs in through the do_* hooks.
//
//   class MyAgent : public DefaultAgentWrapper {
//       bool do_push_message(const AnyMessage& message) override {
//           if (!message.holds<ChatInputUserMessage>()) return false;
//           handle_user_message(message, [&] { run_the_model(message); });
//           return true;
//       }
//       int wait(double timeout_seconds) override;
//   };
//
// Every request handled through handle_user_message is answered by one RequestStartedAgentMessage
// and then exactly one of success, failure or stopped.

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/common/agent_constants.hpp"
#include "agents/common/agent_process_manager.hpp"
#include "agents/common/shared_secrets.hpp"
#include "agents/terminal_manager/terminal_manager.hpp"
#include "core/ids/object_ids.hpp"
#include "core/threads/events.hpp"
#include "core/utils/queues.hpp"
#include "interfaces/agent_interface/agent.hpp"
#include "interfaces/environments/environment.hpp"
#include "interfaces/messages/message_unions.hpp"
#include "services/git_repo/git_command.hpp"

namespace drovanel {

struct DefaultAgentWrapperFields {
    // The environment the agent runs in; outlives the agent.
    Environment& environment;
    TaskID task_id;
    // The server runs in integration-test mode.
    bool in_testing = false;
    // The task's own system prompt (may be empty).
    std::string system_prompt;
    // The branch the task started from: the base of its diff.
    std::string source_branch;
    std::string task_branch;
};

class DefaultAgentWrapper : public Agent {
  public:
    explicit DefaultAgentWrapper(DefaultAgentWrapperFields fields);
    // Stops the terminal when terminate has not.
    ~DefaultAgentWrapper() override;
    DefaultAgentWrapper(const DefaultAgentWrapper&) = delete;
    DefaultAgentWrapper& operator=(const DefaultAgentWrapper&) = delete;

    Environment& environment;
    TaskID task_id;
    bool in_testing;
    std::string system_prompt;
    std::string source_branch;
    std::string task_branch;

    ConcurrencyGroup& concurrency_group() const { return environment.concurrency_group(); }

    // Called once, before anything else: takes the secrets (with the project's mirror credentials
    // last pushed to the environment), the credentials, the removed ids, queues the usage and diff
    // artifacts, starts the terminal, then the agent kind's own start.
    void start(const std::map<std::string, Secret>& secrets,
               std::function<std::optional<AnthropicCredentials>()> get_anthropic_credentials) override;
    std::vector<AnyMessage> pop_messages() override;
    // Set while the output queue holds messages, and once an exit code is set.
    const ReadOnlyEvent& output_ready() const override { return output_ready_; }
    void push_message(const AnyMessage& message) override;
    std::optional<int> poll() override;
    // Stops the terminal, then the agent kind's own processes.
    void terminate(double force_kill_seconds = kDefaultAgentForceKillSeconds) override;

    // Runs `body` as the handling of the user request `message`: a started message first, then
    // success when the body returns; a stopped (143, 130) or failure completion for an agent client
    // error, which goes no further; a failure completion for any other exception, which is rethrown.
    void handle_user_message(const AnyMessage& message, const std::function<void()>& body);

  protected:
    virtual void do_start() {}
    // True when the agent kind handled the message itself.
    virtual bool do_push_message(const AnyMessage& /*message*/) { return false; }
    virtual void do_terminate(double /*force_kill_seconds*/) {}
    virtual void do_initialize_for_testing(const AnthropicCredentials& /*anthropic_credentials*/) {}
    virtual void do_load_credentials(const std::optional<AnthropicCredentials>& /*anthropic_credentials*/) {}

    Queue<AnyMessage>& output_message_queue() { return output_message_queue_; }
    // Shared with whatever starts the agent's processes: each start takes a copy.
    const std::shared_ptr<SharedSecrets>& secrets() const { return secrets_; }
    // The 26-character suffixes of the ids of queued requests the user removed.
    const std::set<std::string>& removed_message_ids() const { return removed_message_ids_; }
    bool is_removed(const AgentMessageID& message_id) const;
    // The getter given to start, asked now; absent before start.
    std::optional<AnthropicCredentials> current_anthropic_credentials() const;
    // The last writer wins. Wakes whoever waits on output_ready.
    void set_exit_code(int exit_code) {
        exit_code_.store(exit_code);
        has_ended_.set();
    }
    // Queues the messages of a fresh diff artifact against the source branch.
    void queue_diff_artifact();
    // What a process manager of this agent is made of: its environment, task, secrets, output queue,
    // prompt and branches, and its requests run through handle_user_message.
    AgentProcessManagerFields process_manager_fields();

    // For agent kinds that run a worker of their own: its failure and its process. Guarded by
    // worker_mutex_.
    std::mutex worker_mutex_;
    std::exception_ptr recorded_exception_;
    std::shared_ptr<RunningProcess> current_process_;

  private:
    void remove_queued_message(const RemoveQueuedMessageUserMessage& message);
    void stop_agent(const AnyMessage& message);
    void set_user_configuration(const SetUserConfigurationDataUserMessage& message);
    void set_project_configuration(const SetProjectConfigurationDataUserMessage& message);
    std::set<std::string> read_removed_message_ids();
    std::string state_file_path(std::string_view name) const;

    // Set while the output queue holds messages or once the agent has ended.
    class OutputReady final : public ReadOnlyEvent {
      public:
        OutputReady(const Queue<AnyMessage>& queue, const Event& has_ended)
            : queue_(queue), has_ended_(has_ended) {}
        bool is_set() const override { return has_ended_.is_set() || !queue_.empty(); }
        void add_wait_descriptors(std::vector<int>& descriptors) const override {
            queue_.add_wait_descriptors(descriptors);
            has_ended_.add_wait_descriptors(descriptors);
        }

      private:
        const Queue<AnyMessage>& queue_;
        const Event& has_ended_;
    };

    std::set<std::string> removed_message_ids_;
    std::shared_ptr<SharedSecrets> secrets_ = std::make_shared<SharedSecrets>();
    Queue<AnyMessage> output_message_queue_;
    std::atomic<std::optional<int>> exit_code_;
    // Set with the first exit code.
    Event has_ended_;
    OutputReady output_ready_{output_message_queue_, has_ended_};
    std::function<std::optional<AnthropicCredentials>()> get_anthropic_credentials_;
    std::unique_ptr<TerminalManager> terminal_manager_;
};

// What on_git_user_message may change about the run.
struct GitUserCommandOptions {
    // A command that may have taken effect (a commit, a push) runs once.
    bool is_retry_safe = true;
    // Per attempt; past it the git is ended and the user gets the warning.
    Seconds timeout = DEFAULT_WAIT_TIMEOUT;
    GitSleeper sleeper;
};

// Runs git in the workspace for the user. A failure or a time-out becomes a warning message, never a
// failed request; a fresh diff artifact follows in every case.
void on_git_user_message(Environment& environment, const std::vector<std::string>& command,
                         const std::string& source_branch, Queue<AnyMessage>& queue, const TaskID& task_id,
                         const GitUserCommandOptions& options = {});

// The commit (and push) of the workspace's changes on `task_branch`, refused on any other branch.
std::vector<std::string> commit_and_push_command(const std::string& task_branch,
                                                 const std::string& commit_message, bool is_pushing);

// RequestStoppedAgentMessage when stopping, else RequestFailureAgentMessage, for the request `message`.
AnyMessage serialize_agent_wrapper_error(const std::exception_ptr& error, const AnyMessage& message,
                                         bool is_stopping);

// Queues the messages of a usage artifact.
void stream_token_and_cost_info(Environment& environment, const std::string& source_branch,
                                Queue<AnyMessage>& queue, const TaskID& task_id);

}  // namespace drovanel
