#include "interfaces/messages/system_messages.hpp"

#include <fmt/format.h>

#include "core/models/json.hpp"

namespace drovanel {
namespace {

std::string describe_notice(std::string_view kind, const LocalSyncNotice& notice) {
    return fmt::format("{} from {}: {}", kind, notice.source_tag, notice.reason);
}

std::vector<LocalSyncNoticeUnion> as_notices(const std::vector<LocalSyncNonPausingNoticeUnion>& nonpause) {
    std::vector<LocalSyncNoticeUnion> notices;
    notices.reserve(nonpause.size());
    for (const auto& notice : nonpause) notices.emplace_back(std::get<LocalSyncNoticeOfWarning>(notice));
    return notices;
}

}  // namespace

std::string LocalSyncNoticeOfWarning::describe() const {
    return describe_notice(object_type, *this);
}

std::string LocalSyncNoticeOfPause::describe() const {
    return describe_notice(object_type, *this);
}

std::string describe(const LocalSyncNoticeUnion& notice) {
    return std::visit([](const auto& member) { return member.describe(); }, notice);
}

int priority_for_ordering(const LocalSyncNoticeUnion& notice) {
    return std::visit([](const auto& member) { return member.priority_for_ordering; }, notice);
}

std::vector<LocalSyncNoticeUnion> LocalSyncUpdatePendingMessage::all_notices() const {
    return as_notices(nonpause_notices);
}

std::vector<LocalSyncNoticeUnion> LocalSyncUpdateCompletedMessage::all_notices() const {
    return as_notices(nonpause_notices);
}

LocalSyncUpdatePausedMessage LocalSyncUpdatePausedMessage::build(
    std::vector<LocalSyncNoticeOfPause> pause_notices,
    std::vector<LocalSyncNonPausingNoticeUnion> nonpause_notices,
    std::optional<std::string> event_description) {
    LocalSyncUpdatePausedMessage message;
    message.event_description = std::move(event_description);
    message.nonpause_notices = std::move(nonpause_notices);
    message.pause_notices = std::move(pause_notices);
    message.validate();
    return message;
}

std::vector<LocalSyncNoticeUnion> LocalSyncUpdatePausedMessage::all_notices() const {
    std::vector<LocalSyncNoticeUnion> notices(pause_notices.begin(), pause_notices.end());
    for (auto& notice : as_notices(nonpause_notices)) notices.push_back(std::move(notice));
    return notices;
}

void LocalSyncUpdatePausedMessage::validate() const {
    LocalSyncUpdateMessage::validate();
    if (pause_notices.empty()) {
        throw ValidationError("LocalSyncUpdatePausedMessage",
                              {{"", "should not construct pause without pause issue"}});
    }
}

}  // namespace drovanel

DROVANEL_DEFINE_JSON(drovanel::ForkAgentSystemMessage);
DROVANEL_DEFINE_JSON(drovanel::LocalSyncSetupStartedMessage);
DROVANEL_DEFINE_JSON(drovanel::LocalSyncSetupProgressMessage);
DROVANEL_DEFINE_JSON(drovanel::LocalSyncSetupAndEnabledMessage);
DROVANEL_DEFINE_JSON(drovanel::LocalSyncUpdatePendingMessage);
DROVANEL_DEFINE_JSON(drovanel::LocalSyncUpdateCompletedMessage);
DROVANEL_DEFINE_JSON(drovanel::LocalSyncUpdatePausedMessage);
DROVANEL_DEFINE_JSON(drovanel::LocalSyncDisabledMessage);
DROVANEL_DEFINE_JSON(drovanel::ManualSyncMergeIntoUserAttemptedMessage);
DROVANEL_DEFINE_JSON(drovanel::ManualSyncMergeIntoAgentAttemptedMessage);
