#pragma once

// The agent that drives the Codex program in a task's environment. The wrapper base keeps the output
// queue, the request lifecycle, the removed messages, the secrets and the terminal; this adds
// Codex's settings files, the routing of chats, commands, compactions and interrupts to the process
// manager, and the agent's exit code.
//
//   CodexAgent agent(DefaultAgentWrapperFields{.environment = env, ...}, CodexAgentConfig{});
//   agent.start(secrets, get_anthropic_credentials);   // writes ~/.codex/auth.json and config.toml
//   agent.push_message(chat);
//   agent.poll();   // 6 once a request's thread ended with a failure

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agents/codex/codex_process_manager.hpp"
#include "agents/wrapper/default_agent_wrapper.hpp"
#include "interfaces/agents/agent_config.hpp"

namespace drovanel {

class CodexAgent : public DefaultAgentWrapper {
  public:
    CodexAgent(DefaultAgentWrapperFields fields, CodexAgentConfig config);
    // Ends a run still going when terminate has not.
    ~CodexAgent() override;

    CodexAgentConfig config;

    // 6 once the process manager's thread ended with a failure; else the exit code recorded so far.
    std::optional<int> poll() override;
    // Waits for the run and its thread within `timeout_seconds` and returns the exit code, which a
    // stop or a failure must have recorded: IllegalOperationError when none was (and before start).
    // WaitTimeoutAgentError when they outlast the time-out.
    int wait(double timeout_seconds) override;

  protected:
    // Creates the process manager.
    void do_start() override;
    // Chats and commands (skipped once removed), compactions and interrupts go to the process
    // manager (IllegalOperationError before start); everything else is the base's.
    bool do_push_message(const AnyMessage& message) override;
    // Stops the process manager without waiting, the run getting part of `force_kill_seconds`;
    // nothing when the start failed before it.
    void do_terminate(double force_kill_seconds) override;
    // The Anthropic credentials are not Codex's: writes Codex's own settings instead.
    void do_load_credentials(const std::optional<AnthropicCredentials>& anthropic_credentials) override;

  private:
    AgentProcessSlot process_manager_;
};

}  // namespace drovanel
