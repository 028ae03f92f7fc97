#pragma once

// The one interface through which the task runner drives a coding agent, whatever is behind it.
// It speaks in messages, which themselves use the agent records of interfaces/agents: so it lives
// apart from them.
//
// Calling order, as the runner uses it: `start` once; then, in a loop that sleeps on `output_ready`
// together with its own input, `poll` (an exit code ends the loop), `pop_messages`, and
// `push_message` for each incoming message; to shut down, after a soft period, `terminate` and then
// `wait`. An agent ended by SIGTERM or SIGINT reports 143 or 130
// and closes the request in flight as stopped; one stopped by StopAgentUserMessage reports 5.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/credentials.hpp"
#include "core/secrets/secret.hpp"
#include "core/threads/events.hpp"
#include "interfaces/agents/agent_config.hpp"
#include "interfaces/agents/agent_errors.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel {

// What an agent not ended in time by `terminate` gets before it is killed.
inline constexpr double kDefaultAgentForceKillSeconds = 5.0;

class Agent {
  public:
    virtual ~Agent() = default;

    // Everything produced since the previous call, in order; forgotten once returned. Never blocks.
    virtual std::vector<AnyMessage> pop_messages() = 0;

    // Set while pop_messages has something to give, and from the moment the agent has finished (poll
    // gives its exit code) on; every agent keeps it so from `start` on. A runner sleeps on it together
    // with its other sources instead of polling.
    virtual const ReadOnlyEvent& output_ready() const = 0;

    // Waits up to `timeout_seconds` until pop_messages has something to give or the agent has
    // finished; whether either holds. Takes nothing.
    bool wait_for_messages(double timeout_seconds) const {
        return output_ready().wait(Seconds(timeout_seconds));
    }

    // Hands one message to the agent: a persistent user message to handle as the next request, an
    // ephemeral user message, a system message (after which the agent refreshes its diff) or the
    // runner's resume request. The outcome comes back through pop_messages.
    virtual void push_message(const AnyMessage& message) = 0;

    // Stops the agent; what has not ended after `force_kill_seconds` is killed. The exit code is then
    // read with poll or wait. UncleanTerminationAgentError when the agent cannot be ended.
    virtual void terminate(double force_kill_seconds) = 0;

    // The exit code once the agent has finished, else absent. Never blocks.
    virtual std::optional<int> poll() = 0;

    // Waits up to `timeout_seconds` for the agent to finish and returns its exit code. AgentCrashed
    // when part of the agent failed unexpectedly; WaitTimeoutAgentError when it has not finished.
    virtual int wait(double timeout_seconds) = 0;

    // Starts the agent. `secrets` become environment variables of its processes (unwrapped only
    // there); `get_anthropic_credentials` is kept and asked again whenever credentials are needed.
    virtual void start(const std::map<std::string, Secret>& secrets,
                       std::function<std::optional<AnthropicCredentials>()> get_anthropic_credentials) = 0;

  protected:
    Agent() = default;
    Agent(const Agent&) = default;
    Agent& operator=(const Agent&) = default;
};

}  // namespace drovanel
