#pragma once

// The agent that drives Claude Code: each chat, command or compaction runs one `claude` process in
// the task's environment through the process manager, after the user's current Anthropic
// credentials are mapped onto the process's variables and Claude Code's own files. In
// integration-test mode Claude Code talks to the control plane's caching proxy on the environment's
// loopback instead of the model API.
//
//   ClaudeCodeSDKAgent agent({.environment = env, .task_id = id, ...}, config);
//   agent.start(secrets, get_credentials);   // "Anthropic credentials must be set" without any
//   agent.push_message(chat);                // the outcome comes back through pop_messages

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/claude_code/claude_process_manager.hpp"
#include "agents/common/state_files.hpp"
#include "agents/wrapper/default_agent_wrapper.hpp"
#include "interfaces/agents/agent_config.hpp"

namespace drovanel {

// The port the integration-test proxy listens on, on the environment's loopback.
inline constexpr int kClaudeCodeProxyPort = 8082;

class ClaudeCodeSDKAgent : public DefaultAgentWrapper {
  public:
    ClaudeCodeSDKAgent(DefaultAgentWrapperFields fields, ClaudeCodeSDKAgentConfig config,
                       std::optional<std::string> snapshot_path = std::nullopt);
    ~ClaudeCodeSDKAgent() override;
    ClaudeCodeSDKAgent(const ClaudeCodeSDKAgent&) = delete;
    ClaudeCodeSDKAgent& operator=(const ClaudeCodeSDKAgent&) = delete;

    // Its terminal fields are not used by this agent.
    ClaudeCodeSDKAgentConfig config;
    // Host path of recorded model responses the integration-test proxy replays.
    std::optional<std::string> snapshot_path;

    // 6 from the first call after the message thread failed, and from then on.
    std::optional<int> poll() override;
    // Waits for the process and the message thread within `timeout_seconds`, then answers the exit
    // code. WaitTimeoutAgentError when they outlast it; IllegalOperationError when the agent has no
    // exit code yet (it is waited for only once it has one).
    int wait(double timeout_seconds) override;

  protected:
    void do_start() override;
    // Chats, commands, compactions and interrupts; everything else is the base's.
    bool do_push_message(const AnyMessage& message) override;
    // Stops the process manager within `force_kill_seconds`; nothing when the start failed before it.
    void do_terminate(double force_kill_seconds) override;
    void do_initialize_for_testing(const AnthropicCredentials& anthropic_credentials) override;
    // Maps the credentials onto the secrets and writes Claude Code's files; absent ones fail.
    void do_load_credentials(const std::optional<AnthropicCredentials>& anthropic_credentials) override;

  private:
    void update_credentials();

    // Claude Code's credentials and configuration as last written into the environment.
    AgentFiles settings_files_{environment};
    AgentProcessSlot process_manager_;
    // Integration-test mode only: ends with the environment's group.
    std::shared_ptr<RunningProcess> proxy_process_;
};

}  // namespace drovanel
