#include "agents/codex/codex_agent.hpp"

#include <utility>

#include "agents/codex/codex_agent_files.hpp"

namespace drovanel {

CodexAgent::CodexAgent(DefaultAgentWrapperFields fields, CodexAgentConfig codex_config)
    : DefaultAgentWrapper(std::move(fields)),
      config(std::move(codex_config)),
      process_manager_(
          {.agent = "Codex",
           .output_queue = output_message_queue(),
           .is_removed = [this](const AgentMessageID& message_id) { return is_removed(message_id); }}) {}

CodexAgent::~CodexAgent() = default;

void CodexAgent::do_start() {
    process_manager_.set(std::make_unique<CodexProcessManager>(process_manager_fields()));
}

void CodexAgent::do_load_credentials(const std::optional<AnthropicCredentials>& /*anthropic_credentials*/) {
    populate_codex_settings(environment);
}

bool CodexAgent::do_push_message(const AnyMessage& message) {
    return process_manager_.route(message);
}

void CodexAgent::do_terminate(double force_kill_seconds) {
    process_manager_.terminate(force_kill_seconds);
}

std::optional<int> CodexAgent::poll() {
    if (process_manager_.has_failed()) set_exit_code(AGENT_EXIT_CODE_SHUTDOWN_DUE_TO_EXCEPTION);
    return DefaultAgentWrapper::poll();
}

int CodexAgent::wait(double timeout_seconds) {
    return process_manager_.wait(timeout_seconds, [this] { return poll(); });
}

}  // namespace drovanel
