#include "interfaces/messages/agent_messages.hpp"

#include "core/models/json.hpp"
#include "interfaces/agents/agent_errors.hpp"

namespace drovanel {

void RequestSuccessAgentMessage::validate() const {
    PersistentAgentMessage::validate();
    message_detail::check_error_presence(object_type, error, false);
}

void RequestFailureAgentMessage::validate() const {
    PersistentAgentMessage::validate();
    message_detail::check_error_presence(object_type, error, true);
}

void RequestStoppedAgentMessage::validate() const {
    PersistentAgentMessage::validate();
    message_detail::check_error_presence(object_type, error, true);
}

void RequestSkippedAgentMessage::validate() const {
    PersistentAgentMessage::validate();
    message_detail::check_error_presence(object_type, error, false);
}

bool is_killed_by_signal(const RequestStoppedAgentMessage& message) {
    if (!message.error) return false;
    register_agent_error_types();
    std::exception_ptr rebuilt;
    try {
        rebuilt = message.error->construct_instance();
    } catch (const TypeError&) {
        return false;  // a class this program does not know cannot be an agent client error
    }
    const auto* client_error = exception_cast<AgentClientError>(rebuilt);
    if (client_error == nullptr) return false;
    const std::optional<int> exit_code = client_error->exit_code();
    return exit_code == AGENT_EXIT_CODE_FROM_SIGTERM || exit_code == AGENT_EXIT_CODE_FROM_SIGINT;
}

}  // namespace drovanel

DROVANEL_DEFINE_JSON(drovanel::ResponseBlockAgentMessage);
DROVANEL_DEFINE_JSON(drovanel::RequestStartedAgentMessage);
DROVANEL_DEFINE_JSON(drovanel::RemoveQueuedMessageAgentMessage);
DROVANEL_DEFINE_JSON(drovanel::ContextSummaryMessage);
DROVANEL_DEFINE_JSON(drovanel::WarningAgentMessage);
DROVANEL_DEFINE_JSON(drovanel::UserCommandFailureAgentMessage);
DROVANEL_DEFINE_JSON(drovanel::RequestSuccessAgentMessage);
DROVANEL_DEFINE_JSON(drovanel::RequestFailureAgentMessage);
DROVANEL_DEFINE_JSON(drovanel::RequestStoppedAgentMessage);
DROVANEL_DEFINE_JSON(drovanel::RequestSkippedAgentMessage);
