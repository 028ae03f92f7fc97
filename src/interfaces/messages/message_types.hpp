#pragma once

// The tagged unions through which JSON becomes a message, and AnyMessage, the value that holds one.
//
// Every concrete message is a member of one family (MessageTypes), loaded through one table by its
// `object_type`. The other unions are subsets of it: decoding through one refuses a tag outside it.
//
//   AnyMessage message = decode_message<PersistentMessageTypes>(row_json);   // ValidationError
//   if (const auto* chat = message.get_if<ChatInputUserMessage>()) ...
//   message.base().message_id; is_ephemeral(message);
//   model_dump(message, {.is_camel_case = true});
//
// Unions are type lists with a name.

#include <array>
#include <span>
#include <string_view>

#include <boost/mp11.hpp>

#include "core/models/tagged.hpp"
#include "interfaces/messages/agent_messages.hpp"
#include "interfaces/messages/message.hpp"
#include "interfaces/messages/runner_messages.hpp"
#include "interfaces/messages/system_messages.hpp"
#include "interfaces/messages/user_messages.hpp"

namespace drovanel {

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

namespace message_detail {

template <class Union>
constexpr auto tags_of() {
    return [&]<class... Ts>(boost::mp11::mp_list<Ts...>) {
        return std::array<std::string_view, sizeof...(Ts)>{Ts::object_type...};
    }(typename Union::Members{});
}

template <class Union>
inline constexpr auto kTags = tags_of<Union>();

AnyMessage decode_message(const json::Json& json, std::string_view union_name,
                          std::span<const std::string_view> tags);

}  // namespace message_detail

// A message of `Union` from its JSON (either key style). A missing tag, an unknown one or one
// outside the union is a ValidationError naming it, as is any field that does not validate.
template <class Union = MessageTypes>
AnyMessage decode_message(const json::Json& json) {
    return message_detail::decode_message(json, Union::name, message_detail::kTags<Union>);
}

template <class Union = MessageTypes>
AnyMessage decode_message_json(std::string_view text) {
    return decode_message<Union>(json::parse_text(text, Union::name));
}

template <class Union>
bool is_member_of(const AnyMessage& message) {
    const std::string_view tag = message.object_type();
    for (std::string_view candidate : message_detail::kTags<Union>) {
        if (candidate == tag) return true;
    }
    return false;
}

// Whether the message is published only; stored exactly when not.
bool is_ephemeral(const AnyMessage& message);

}  // namespace drovanel

DROVANEL_DECLARE_TAGGED_JSON(drovanel::MessageFamily);
