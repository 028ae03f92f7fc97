#include "interfaces/messages/user_messages.hpp"

#include "core/models/json.hpp"

namespace drovanel {
namespace {

void check_settings_object(const std::optional<json::Json>& settings, std::string_view field) {
    if (settings && !settings->is_object()) {
        throw ValidationError(std::string(field),
                              {{std::string(field), "Input should be a valid dictionary"}});
    }
}

}  // namespace

void SetUserConfigurationDataUserMessage::validate() const {
    EphemeralUserMessage::validate();
    check_settings_object(claude_global_settings, "claude_global_settings");
}

void SetProjectConfigurationDataUserMessage::validate() const {
    EphemeralUserMessage::validate();
    check_settings_object(claude_workspace_settings, "claude_workspace_settings");
}

}  // namespace drovanel

DROVANEL_DEFINE_JSON(drovanel::ChatInputUserMessage);
DROVANEL_DEFINE_JSON(drovanel::CommandInputUserMessage);
DROVANEL_DEFINE_JSON(drovanel::CompactTaskUserMessage);
DROVANEL_DEFINE_JSON(drovanel::MessageFeedbackUserMessage);
DROVANEL_DEFINE_JSON(drovanel::InterruptProcessUserMessage);
DROVANEL_DEFINE_JSON(drovanel::StopAgentUserMessage);
DROVANEL_DEFINE_JSON(drovanel::GitPullUserMessage);
DROVANEL_DEFINE_JSON(drovanel::GitCommitAndPushUserMessage);
DROVANEL_DEFINE_JSON(drovanel::RemoveQueuedMessageUserMessage);
DROVANEL_DEFINE_JSON(drovanel::SetUserConfigurationDataUserMessage);
DROVANEL_DEFINE_JSON(drovanel::SetProjectConfigurationDataUserMessage);
DROVANEL_DEFINE_JSON(drovanel::StopCheckUserMessage);
DROVANEL_DEFINE_JSON(drovanel::RestartCheckUserMessage);
