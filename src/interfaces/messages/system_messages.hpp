#pragma once

// Messages the product itself records about a task: forks, local sync ("Pairing Mode") progress and
// manual merge outcomes. Only the fork is stored; the rest are published only.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "interfaces/messages/message.hpp"

namespace drovanel {

// Bases of the ephemeral system messages; never messages of their own.
struct LocalSyncMessage : DrovanelSystemEphemeralMessage {
    bool operator==(const LocalSyncMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalSyncMessage, (DrovanelSystemEphemeralMessage), ())

struct ManualSyncMessage : DrovanelSystemEphemeralMessage {
    bool operator==(const ManualSyncMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(ManualSyncMessage, (DrovanelSystemEphemeralMessage), ())

// The only stored system message: a child task was forked from this one.
struct ForkAgentSystemMessage : DrovanelSystemPersistentMessage {
    static constexpr std::string_view object_type = "ForkAgentSystemMessage";
    static constexpr auto consent_fields = analytics::extend_consent(
        DrovanelSystemPersistentMessage::consent_fields, analytics::without_consent("parent_task_id"),
        analytics::without_consent("child_task_id"),
        analytics::without_consent("fork_point_chat_message_id"));

    std::optional<TaskID> parent_task_id;
    std::optional<TaskID> child_task_id;
    // The chat message after which the child was forked.
    std::optional<AgentMessageID> fork_point_chat_message_id;

    bool operator==(const ForkAgentSystemMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(ForkAgentSystemMessage, (DrovanelSystemPersistentMessage),
                      (parent_task_id, child_task_id, fork_point_chat_message_id))

// Local sync set-up steps, in order.
enum class LocalSyncSetupStep {
    VALIDATE_GIT_STATE_SAFETY,
    MIRROR_AGENT_INTO_LOCAL_REPO,
    BEGIN_TWO_WAY_CONTROLLED_SYNC
};
BOOST_DESCRIBE_ENUM(LocalSyncSetupStep, VALIDATE_GIT_STATE_SAFETY, MIRROR_AGENT_INTO_LOCAL_REPO,
                    BEGIN_TWO_WAY_CONTROLLED_SYNC)

// Something a part of the sync raised. Records inside the update messages, not messages.
struct LocalSyncNotice {
    static constexpr std::string_view required_fields[] = {"source_tag", "reason"};
    std::string source_tag;  // which part of the sync raised it
    std::string reason;
    bool operator==(const LocalSyncNotice&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalSyncNotice, (), (source_tag, reason))

// Lower sorts first: pauses before warnings.
struct LocalSyncNoticeOfWarning : LocalSyncNotice {
    static constexpr std::string_view object_type = "LocalSyncNoticeOfWarning";
    static constexpr int priority_for_ordering = 1;
    // "LocalSyncNoticeOfWarning from <source_tag>: <reason>"
    std::string describe() const;
    bool operator==(const LocalSyncNoticeOfWarning&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalSyncNoticeOfWarning, (LocalSyncNotice), ())

// The sync stopped applying changes until the cause is gone.
struct LocalSyncNoticeOfPause : LocalSyncNotice {
    static constexpr std::string_view object_type = "LocalSyncNoticeOfPause";
    static constexpr int priority_for_ordering = 0;
    // "LocalSyncNoticeOfPause from <source_tag>: <reason>"
    std::string describe() const;
    bool operator==(const LocalSyncNoticeOfPause&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalSyncNoticeOfPause, (LocalSyncNotice), ())

// Warnings always carry their tag, so a pause notice is never read as one.
using LocalSyncNonPausingNoticeUnion = std::variant<LocalSyncNoticeOfWarning>;
using LocalSyncNoticeUnion = std::variant<LocalSyncNoticeOfWarning, LocalSyncNoticeOfPause>;

std::string describe(const LocalSyncNoticeUnion& notice);
int priority_for_ordering(const LocalSyncNoticeUnion& notice);

struct LocalSyncSetupStartedMessage : LocalSyncMessage {
    static constexpr std::string_view object_type = "LocalSyncSetupStartedMessage";
    bool operator==(const LocalSyncSetupStartedMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalSyncSetupStartedMessage, (LocalSyncMessage), ())

struct LocalSyncSetupProgressMessage : LocalSyncMessage {
    static constexpr std::string_view object_type = "LocalSyncSetupProgressMessage";
    static constexpr auto consent_fields =
        analytics::extend_consent(LocalSyncMessage::consent_fields, analytics::without_consent("next_step"));

    std::optional<LocalSyncSetupStep> next_step;

    bool operator==(const LocalSyncSetupProgressMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalSyncSetupProgressMessage, (LocalSyncMessage), (next_step))

struct LocalSyncSetupAndEnabledMessage : LocalSyncMessage {
    static constexpr std::string_view object_type = "LocalSyncSetupAndEnabledMessage";
    bool operator==(const LocalSyncSetupAndEnabledMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalSyncSetupAndEnabledMessage, (LocalSyncMessage), ())

// Base of the update events; never a message of its own. Each concrete update has `all_notices`
// (none here, so that a base reference cannot leave the pause notices out).
struct LocalSyncUpdateMessage : LocalSyncMessage {
    static constexpr auto consent_fields = analytics::extend_consent(
        LocalSyncMessage::consent_fields,
        analytics::with_consent("event_description", analytics::ConsentLevel::PRODUCT_ANALYTICS,
                                "what triggered the update, such as the changed files"),
        analytics::with_consent("nonpause_notices", analytics::ConsentLevel::PRODUCT_ANALYTICS));

    std::optional<std::string> event_description;
    std::vector<LocalSyncNonPausingNoticeUnion> nonpause_notices;

    bool operator==(const LocalSyncUpdateMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalSyncUpdateMessage, (LocalSyncMessage), (event_description, nonpause_notices))

struct LocalSyncUpdatePendingMessage : LocalSyncUpdateMessage {
    static constexpr std::string_view object_type = "LocalSyncUpdatePendingMessage";
    std::vector<LocalSyncNoticeUnion> all_notices() const;
    bool operator==(const LocalSyncUpdatePendingMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalSyncUpdatePendingMessage, (LocalSyncUpdateMessage), ())

struct LocalSyncUpdateCompletedMessage : LocalSyncUpdateMessage {
    static constexpr std::string_view object_type = "LocalSyncUpdateCompletedMessage";
    static constexpr auto consent_fields = analytics::extend_consent(
        LocalSyncUpdateMessage::consent_fields, analytics::without_consent("is_resumption"));

    bool is_resumption = false;  // the update ended a pause

    std::vector<LocalSyncNoticeUnion> all_notices() const;
    bool operator==(const LocalSyncUpdateCompletedMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalSyncUpdateCompletedMessage, (LocalSyncUpdateMessage), (is_resumption))

// Holds at least one pause notice: loading or editing one without refuses it, and `build` is the
// checked way to make one.
struct LocalSyncUpdatePausedMessage : LocalSyncUpdateMessage {
    static constexpr std::string_view object_type = "LocalSyncUpdatePausedMessage";
    static constexpr auto consent_fields = analytics::extend_consent(
        LocalSyncUpdateMessage::consent_fields,
        analytics::with_consent("pause_notices", analytics::ConsentLevel::PRODUCT_ANALYTICS));

    std::vector<LocalSyncNoticeOfPause> pause_notices;

    static LocalSyncUpdatePausedMessage build(
        std::vector<LocalSyncNoticeOfPause> pause_notices,
        std::vector<LocalSyncNonPausingNoticeUnion> nonpause_notices = {},
        std::optional<std::string> event_description = std::nullopt);
    // The pause notices, then the others.
    std::vector<LocalSyncNoticeUnion> all_notices() const;
    void validate() const;
    bool operator==(const LocalSyncUpdatePausedMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalSyncUpdatePausedMessage, (LocalSyncUpdateMessage), (pause_notices))

struct LocalSyncDisabledMessage : LocalSyncMessage {
    static constexpr std::string_view object_type = "LocalSyncDisabledMessage";
    bool operator==(const LocalSyncDisabledMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalSyncDisabledMessage, (LocalSyncMessage), ())

enum class ManualSyncMergeIntoAgentNoticeLabel {
    AGENT_UNCOMMITTED_CHANGES,
    LOCAL_UNCOMMITTED_CHANGES,
    LOCAL_BRANCH_NOT_FOUND,
    PUSH_TO_AGENT_SUCCEEDED,
    PUSH_TO_AGENT_ERROR,
    MERGED_INTO_AGENT_IN_CONFLICT,
    MERGE_INTO_AGENT_ERROR,
    MERGE_INTO_AGENT_INCOMPLETE_ODD_EDGECASE,
    NO_MERGE_NEEDED,
    MERGE_COMPLETED_CLEANLY,
};
BOOST_DESCRIBE_ENUM(ManualSyncMergeIntoAgentNoticeLabel, AGENT_UNCOMMITTED_CHANGES, LOCAL_UNCOMMITTED_CHANGES,
                    LOCAL_BRANCH_NOT_FOUND, PUSH_TO_AGENT_SUCCEEDED, PUSH_TO_AGENT_ERROR,
                    MERGED_INTO_AGENT_IN_CONFLICT, MERGE_INTO_AGENT_ERROR,
                    MERGE_INTO_AGENT_INCOMPLETE_ODD_EDGECASE, NO_MERGE_NEEDED, MERGE_COMPLETED_CLEANLY)

// How far a merge of the task's branch into the user's repository got.
struct ManualSyncMergeIntoUserAttemptedMessage : ManualSyncMessage {
    static constexpr std::string_view object_type = "ManualSyncMergeIntoUserAttemptedMessage";
    static constexpr auto consent_fields = analytics::extend_consent(
        ManualSyncMessage::consent_fields, analytics::without_consent("reached_operation_label"),
        analytics::without_consent("reached_operation_failure_label"),
        analytics::without_consent("reached_decision_label"),
        analytics::without_consent("selection_by_decision_label"),
        analytics::without_consent("target_local_branch"), analytics::without_consent("local_branch"));

    std::optional<std::string> reached_operation_label;
    std::optional<std::string> reached_operation_failure_label;
    std::optional<std::string> reached_decision_label;
    // Decision label -> the option chosen.
    std::optional<std::map<std::string, std::string>> selection_by_decision_label;
    std::optional<std::string> target_local_branch;
    std::optional<std::string> local_branch;

    bool operator==(const ManualSyncMergeIntoUserAttemptedMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(ManualSyncMergeIntoUserAttemptedMessage, (ManualSyncMessage),
                      (reached_operation_label, reached_operation_failure_label, reached_decision_label,
                       selection_by_decision_label, target_local_branch, local_branch))

// How a push of the user's branch into the task went.
struct ManualSyncMergeIntoAgentAttemptedMessage : ManualSyncMessage {
    static constexpr std::string_view object_type = "ManualSyncMergeIntoAgentAttemptedMessage";
    static constexpr auto consent_fields = analytics::extend_consent(
        ManualSyncMessage::consent_fields, analytics::without_consent("is_attempt_unambiguously_successful"),
        analytics::without_consent("is_merge_in_progress"), analytics::without_consent("labels"),
        analytics::without_consent("source_local_branch"), analytics::without_consent("local_branch"));

    std::optional<bool> is_attempt_unambiguously_successful;
    std::optional<bool> is_merge_in_progress;
    std::optional<std::vector<ManualSyncMergeIntoAgentNoticeLabel>> labels;
    std::optional<std::string> source_local_branch;
    std::optional<std::string> local_branch;

    bool operator==(const ManualSyncMergeIntoAgentAttemptedMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(ManualSyncMergeIntoAgentAttemptedMessage, (ManualSyncMessage),
                      (is_attempt_unambiguously_successful, is_merge_in_progress, labels, source_local_branch,
                       local_branch))

DROVANEL_POSTHOG_PAYLOAD(ForkAgentSystemMessage);
DROVANEL_POSTHOG_PAYLOAD(LocalSyncSetupStartedMessage);
DROVANEL_POSTHOG_PAYLOAD(LocalSyncSetupProgressMessage);
DROVANEL_POSTHOG_PAYLOAD(LocalSyncSetupAndEnabledMessage);
DROVANEL_POSTHOG_PAYLOAD(LocalSyncUpdatePendingMessage);
DROVANEL_POSTHOG_PAYLOAD(LocalSyncUpdateCompletedMessage);
DROVANEL_POSTHOG_PAYLOAD(LocalSyncUpdatePausedMessage);
DROVANEL_POSTHOG_PAYLOAD(LocalSyncDisabledMessage);
DROVANEL_POSTHOG_PAYLOAD(ManualSyncMergeIntoUserAttemptedMessage);
DROVANEL_POSTHOG_PAYLOAD(ManualSyncMergeIntoAgentAttemptedMessage);

}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::ForkAgentSystemMessage);
DROVANEL_DECLARE_JSON(drovanel::LocalSyncSetupStartedMessage);
DROVANEL_DECLARE_JSON(drovanel::LocalSyncSetupProgressMessage);
DROVANEL_DECLARE_JSON(drovanel::LocalSyncSetupAndEnabledMessage);
DROVANEL_DECLARE_JSON(drovanel::LocalSyncUpdatePendingMessage);
DROVANEL_DECLARE_JSON(drovanel::LocalSyncUpdateCompletedMessage);
DROVANEL_DECLARE_JSON(drovanel::LocalSyncUpdatePausedMessage);
DROVANEL_DECLARE_JSON(drovanel::LocalSyncDisabledMessage);
DROVANEL_DECLARE_JSON(drovanel::ManualSyncMergeIntoUserAttemptedMessage);
DROVANEL_DECLARE_JSON(drovanel::ManualSyncMergeIntoAgentAttemptedMessage);
