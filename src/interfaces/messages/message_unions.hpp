#pragma once

// The unions of the message family as lists of names, and AnyMessage, the value that holds any
// message: what a header needs in order to store or pass messages. Only the code that builds, reads
// or decodes messages includes message_types.hpp, with every message's definition.

#include <string_view>

#include <boost/mp11.hpp>

#include "core/models/tagged.hpp"

namespace drovanel {

// Declared here, defined in message.hpp and the message headers: the unions only name them.
struct Message;
struct AgentCrashedRunnerMessage;
struct AgentSnapshotFailureRunnerMessage;
struct AgentSnapshotRunnerMessage;
struct ChatInputUserMessage;
struct CheckFinishedRunnerMessage;
struct CheckLaunchedRunnerMessage;
struct CheckOutputRunnerMessage;
struct ChecksDefinedRunnerMessage;
struct CommandInputUserMessage;
struct CompactTaskUserMessage;
struct ContextSummaryMessage;
struct EnvironmentCrashedRunnerMessage;
struct EnvironmentCreatedRunnerMessage;
struct EnvironmentRestartedRunnerMessage;
struct EnvironmentStoppedRunnerMessage;
struct EphemeralRequestCompleteAgentMessage;
struct ForkAgentSystemMessage;
struct GitCommitAndPushUserMessage;
struct GitPullUserMessage;
struct InterruptProcessUserMessage;
struct KilledAgentRunnerMessage;
struct LocalSyncDisabledMessage;
struct LocalSyncSetupAndEnabledMessage;
struct LocalSyncSetupProgressMessage;
struct LocalSyncSetupStartedMessage;
struct LocalSyncUpdateCompletedMessage;
struct LocalSyncUpdatePausedMessage;
struct LocalSyncUpdatePendingMessage;
struct MCPStateUpdateAgentMessage;
struct ManualSyncMergeIntoAgentAttemptedMessage;
struct ManualSyncMergeIntoUserAttemptedMessage;
struct MessageFeedbackUserMessage;
struct PartialResponseBlockAgentMessage;
struct RemoveQueuedMessageAgentMessage;
struct RemoveQueuedMessageUserMessage;
struct RequestFailureAgentMessage;
struct RequestSkippedAgentMessage;
struct RequestStartedAgentMessage;
struct RequestStoppedAgentMessage;
struct RequestSuccessAgentMessage;
struct ResponseBlockAgentMessage;
struct RestartCheckUserMessage;
struct ResumeAgentResponseRunnerMessage;
struct ServerReadyAgentMessage;
struct SetProjectConfigurationDataUserMessage;
struct SetUserConfigurationDataUserMessage;
struct StartedAgentSnapshotRunnerMessage;
struct StopAgentUserMessage;
struct StopCheckUserMessage;
struct StreamingStderrAgentMessage;
struct TaskStatusRunnerMessage;
struct UnexpectedErrorRunnerMessage;
struct UpdatedArtifactAgentMessage;
struct UserCommandFailureAgentMessage;
struct WarningAgentMessage;
struct WarningRunnerMessage;

namespace message_detail {

template <class... Lists>
using Join = boost::mp11::mp_unique<boost::mp11::mp_append<typename Lists::Members...>>;

}  // namespace message_detail

struct PersistentUserMessageUnion {
    static constexpr std::string_view name = "PersistentUserMessageUnion";
    using Members = boost::mp11::mp_list<ChatInputUserMessage, CommandInputUserMessage,
                                         CompactTaskUserMessage, MessageFeedbackUserMessage>;
};

struct EphemeralUserMessageUnion {
    static constexpr std::string_view name = "EphemeralUserMessageUnion";
    using Members =
        boost::mp11::mp_list<InterruptProcessUserMessage, RemoveQueuedMessageUserMessage,
                             GitCommitAndPushUserMessage, GitPullUserMessage, StopCheckUserMessage,
                             RestartCheckUserMessage, StopAgentUserMessage,
                             SetUserConfigurationDataUserMessage, SetProjectConfigurationDataUserMessage>;
};

struct UserMessageUnion {
    static constexpr std::string_view name = "UserMessageUnion";
    using Members = message_detail::Join<PersistentUserMessageUnion, EphemeralUserMessageUnion>;
};

struct PersistentRunnerMessageUnion {
    static constexpr std::string_view name = "PersistentRunnerMessageUnion";
    using Members = boost::mp11::mp_list<KilledAgentRunnerMessage, AgentCrashedRunnerMessage,
                                         EnvironmentCrashedRunnerMessage, UnexpectedErrorRunnerMessage,
                                         AgentSnapshotRunnerMessage, StartedAgentSnapshotRunnerMessage,
                                         AgentSnapshotFailureRunnerMessage, ResumeAgentResponseRunnerMessage>;
};

struct EphemeralRunnerMessageUnion {
    static constexpr std::string_view name = "EphemeralRunnerMessageUnion";
    using Members =
        boost::mp11::mp_list<WarningRunnerMessage, TaskStatusRunnerMessage, CheckLaunchedRunnerMessage,
                             CheckFinishedRunnerMessage, CheckOutputRunnerMessage, ChecksDefinedRunnerMessage,
                             EnvironmentStoppedRunnerMessage, EnvironmentCreatedRunnerMessage,
                             EnvironmentRestartedRunnerMessage>;
};

struct RunnerMessageUnion {
    static constexpr std::string_view name = "RunnerMessageUnion";
    using Members = message_detail::Join<PersistentRunnerMessageUnion, EphemeralRunnerMessageUnion>;
};

// EphemeralRequestCompleteAgentMessage is listed here, so stored rows may name it, but it is
// ephemeral and never stored.
struct PersistentAgentMessageUnion {
    static constexpr std::string_view name = "PersistentAgentMessageUnion";
    using Members =
        boost::mp11::mp_list<EphemeralRequestCompleteAgentMessage, RequestSuccessAgentMessage,
                             RequestFailureAgentMessage, UserCommandFailureAgentMessage,
                             ResponseBlockAgentMessage, WarningAgentMessage, RequestStartedAgentMessage,
                             RequestSkippedAgentMessage, RequestStoppedAgentMessage, ContextSummaryMessage,
                             RemoveQueuedMessageAgentMessage>;
};

struct EphemeralAgentMessageUnion {
    static constexpr std::string_view name = "EphemeralAgentMessageUnion";
    using Members = boost::mp11::mp_list<PartialResponseBlockAgentMessage, ServerReadyAgentMessage,
                                         StreamingStderrAgentMessage, MCPStateUpdateAgentMessage,
                                         UpdatedArtifactAgentMessage>;
};

struct AgentMessageUnion {
    static constexpr std::string_view name = "AgentMessageUnion";
    using Members = message_detail::Join<PersistentAgentMessageUnion, EphemeralAgentMessageUnion>;
};

struct LocalSyncUpdateMessageUnion {
    static constexpr std::string_view name = "LocalSyncUpdateMessageUnion";
    using Members = boost::mp11::mp_list<LocalSyncUpdatePendingMessage, LocalSyncUpdateCompletedMessage,
                                         LocalSyncUpdatePausedMessage>;
};

struct LocalSyncMessageUnion {
    static constexpr std::string_view name = "LocalSyncMessageUnion";
    using Members = boost::mp11::mp_list<LocalSyncSetupStartedMessage, LocalSyncSetupProgressMessage,
                                         LocalSyncSetupAndEnabledMessage, LocalSyncUpdatePendingMessage,
                                         LocalSyncUpdateCompletedMessage, LocalSyncUpdatePausedMessage,
                                         LocalSyncDisabledMessage>;
};

struct ManualSyncMessageUnion {
    static constexpr std::string_view name = "ManualSyncMessageUnion";
    using Members = boost::mp11::mp_list<ManualSyncMergeIntoUserAttemptedMessage,
                                         ManualSyncMergeIntoAgentAttemptedMessage>;
};

struct PersistentSystemMessageUnion {
    static constexpr std::string_view name = "PersistentSystemMessageUnion";
    using Members = boost::mp11::mp_list<ForkAgentSystemMessage>;
};

struct SystemMessageUnion {
    static constexpr std::string_view name = "SystemMessageUnion";
    using Members =
        message_detail::Join<LocalSyncMessageUnion, ManualSyncMessageUnion, PersistentSystemMessageUnion>;
};

// What stored rows decode through.
struct PersistentMessageTypes {
    static constexpr std::string_view name = "PersistentMessageTypes";
    using Members = message_detail::Join<PersistentAgentMessageUnion, PersistentRunnerMessageUnion,
                                         PersistentUserMessageUnion, PersistentSystemMessageUnion>;
};

struct EphemeralMessageTypes {
    static constexpr std::string_view name = "EphemeralMessageTypes";
    using Members = message_detail::Join<EphemeralAgentMessageUnion, EphemeralRunnerMessageUnion,
                                         EphemeralUserMessageUnion>;
};

// Every message.
struct MessageTypes {
    static constexpr std::string_view name = "MessageTypes";
    using Members = message_detail::Join<PersistentMessageTypes, EphemeralMessageTypes, SystemMessageUnion>;
};

// The messages that carry an error.
struct ErrorMessageUnion {
    static constexpr std::string_view name = "ErrorMessageUnion";
    using Members = boost::mp11::mp_list<RequestFailureAgentMessage, EnvironmentCrashedRunnerMessage,
                                         UnexpectedErrorRunnerMessage, AgentCrashedRunnerMessage,
                                         UserCommandFailureAgentMessage>;
};

// The turns of the conversation: the user's chat inputs and the agent's blocks.
struct ConversationMessageUnion {
    static constexpr std::string_view name = "ConversationMessageUnion";
    using Members = boost::mp11::mp_list<ResponseBlockAgentMessage, ChatInputUserMessage>;
};

struct MessageFamily {
    using Base = Message;
    using Members = MessageTypes::Members;
};

using AnyMessage = Tagged<MessageFamily>;

// Whether the message is a member of `Union` (defined in message_types.hpp).
template <class Union>
bool is_member_of(const AnyMessage& message);

}  // namespace drovanel

DROVANEL_DECLARE_TAGGED_JSON(drovanel::MessageFamily);
