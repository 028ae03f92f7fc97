#include "interfaces/messages/runner_messages.hpp"

#include "core/models/json.hpp"

namespace drovanel {
namespace {

void check_output_url(std::string_view type_name, const std::optional<std::string>& url) {
    if (url) message_detail::check_url(type_name, "full_output_url", *url);
}

}  // namespace

void KilledAgentRunnerMessage::validate() const {
    PersistentRunnerMessage::validate();
    check_output_url(object_type, full_output_url);
}

void AgentCrashedRunnerMessage::validate() const {
    PersistentRunnerMessage::validate();
    check_output_url(object_type, full_output_url);
}

void EnvironmentCrashedRunnerMessage::validate() const {
    PersistentRunnerMessage::validate();
    check_output_url(object_type, full_output_url);
}

void UnexpectedErrorRunnerMessage::validate() const {
    PersistentRunnerMessage::validate();
    check_output_url(object_type, full_output_url);
}

}  // namespace drovanel

DROVANEL_DEFINE_JSON(drovanel::KilledAgentRunnerMessage);
DROVANEL_DEFINE_JSON(drovanel::AgentCrashedRunnerMessage);
DROVANEL_DEFINE_JSON(drovanel::EnvironmentCrashedRunnerMessage);
DROVANEL_DEFINE_JSON(drovanel::UnexpectedErrorRunnerMessage);
DROVANEL_DEFINE_JSON(drovanel::AgentSnapshotRunnerMessage);
DROVANEL_DEFINE_JSON(drovanel::StartedAgentSnapshotRunnerMessage);
DROVANEL_DEFINE_JSON(drovanel::AgentSnapshotFailureRunnerMessage);
DROVANEL_DEFINE_JSON(drovanel::ResumeAgentResponseRunnerMessage);
