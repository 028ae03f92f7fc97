// The published-only half of agent_messages.hpp. Its codecs are compiled apart from the stored
// messages' so that neither file is among the build's longest compilations.

#include "core/models/json.hpp"
#include "interfaces/messages/agent_messages.hpp"

namespace drovanel {

void ServerReadyAgentMessage::validate() const {
    EphemeralAgentMessage::validate();
    message_detail::check_url(object_type, "url", url);
}

}  // namespace drovanel

DROVANEL_DEFINE_JSON(drovanel::EphemeralRequestCompleteAgentMessage);
DROVANEL_DEFINE_JSON(drovanel::PartialResponseBlockAgentMessage);
DROVANEL_DEFINE_JSON(drovanel::UpdatedArtifactAgentMessage);
DROVANEL_DEFINE_JSON(drovanel::ServerReadyAgentMessage);
DROVANEL_DEFINE_JSON(drovanel::MCPStateUpdateAgentMessage);
DROVANEL_DEFINE_JSON(drovanel::StreamingStderrAgentMessage);
