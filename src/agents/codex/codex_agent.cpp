#include "agents/codex/codex_agent.hpp"

#include <utility>

#include "agents/codex/codex_agent_files.hpp"
#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel {

CodexAgent::CodexAgent(DefaultAgentWrapperFields fields, CodexAgentConfig codex_config)
    : DefaultAgentWrapper(std::move(fields)), config(std::move(codex_config)) {}

CodexAgent::~CodexAgent() = default;

void CodexAgent::do_start() {
    process_manager_ = std::make_unique<CodexProcessManager>(AgentProcessManagerFields{
        .environment = environment,
        .task_id = task_id,
        .secrets = secrets(),
        .output_queue = output_message_queue(),
        .system_prompt = system_prompt,
        .source_branch = source_branch,
        .task_branch = task_branch,
        .handle_user_message = [this](const AnyMessage& message, const std::function<void()>& body) {
            handle_user_message(message, body);
        }});
}

void CodexAgent::do_load_credentials(const std::optional<AnthropicCredentials>& /*anthropic_credentials*/) {
    populate_codex_settings(environment);
}

bool CodexAgent::do_push_message(const AnyMessage& message) {
    if (message.holds<ChatInputUserMessage>() || message.holds<CommandInputUserMessage>()) {
        const AgentMessageID& message_id = message.base().message_id;
        if (is_removed(message_id)) {
            log::info("Skipping message {} as it has been removed", message_id);
            RequestSkippedAgentMessage skipped;
            skipped.request_id = message_id;
            output_message_queue().put(skipped);
            return true;
        }
        process_manager().process_input_message(message);
        return true;
    }
    if (message.holds<CompactTaskUserMessage>()) {
        process_manager().process_compact_message(message);
        return true;
    }
    if (message.holds<InterruptProcessUserMessage>()) {
        process_manager().interrupt_current_message(message);
        return true;
    }
    return false;
}

void CodexAgent::do_terminate(double force_kill_seconds) {
    // An agent whose start failed has nothing running to stop.
    if (process_manager_ != nullptr) process_manager_->stop(force_kill_seconds, false);
}

std::optional<int> CodexAgent::poll() {
    if (process_manager_ != nullptr && process_manager_->get_exception_if_exists() != nullptr) {
        set_exit_code(AGENT_EXIT_CODE_SHUTDOWN_DUE_TO_EXCEPTION);
    }
    return DefaultAgentWrapper::poll();
}

int CodexAgent::wait(double timeout_seconds) {
    process_manager().stop(timeout_seconds, true);
    // A thread that ended with a failure records its exit code here.
    const std::optional<int> exit_code = poll();
    if (!exit_code) throw IllegalOperationError("The Codex agent was waited for before it had an exit code");
    return *exit_code;
}

CodexProcessManager& CodexAgent::process_manager() {
    if (process_manager_ == nullptr) throw IllegalOperationError("The Codex agent has not been started");
    return *process_manager_;
}

}  // namespace drovanel
