#pragma once

// What a coding agent produces: its conversation blocks, the start and the completion of each user
// request, warnings, context summaries, and published-only progress (partial blocks, servers, MCP
// state, artifacts, standard error lines).
//
// The request protocol: the runner hands the agent one persistent user message at a time; the agent
// answers with RequestStartedAgentMessage{request_id = that message's id}, then its output, then
// exactly one completion with the same request_id (success, failure, stopped or skipped). A check
// control is answered with an EphemeralRequestCompleteAgentMessage naming the control instead.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ids/external_ids.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "interfaces/agents/agent_config.hpp"
#include "interfaces/artifacts/artifacts.hpp"
#include "interfaces/chat/content_blocks.hpp"
#include "interfaces/messages/message.hpp"
#include "interfaces/messages/message_mixins.hpp"

namespace drovanel {

// Who speaks in a block of the agent's conversation. Travels in lower case.
enum class ConversationRole { USER, ASSISTANT, SYSTEM };

template <>
struct EnumValues<ConversationRole> {
    static constexpr std::pair<ConversationRole, std::string_view> values[] = {
        {ConversationRole::USER, "user"},
        {ConversationRole::ASSISTANT, "assistant"},
        {ConversationRole::SYSTEM, "system"},
    };
};

// Persistent: stored and published.

// One block of the agent's conversation.
struct ResponseBlockAgentMessage : PersistentAgentMessage {
    static constexpr std::string_view object_type = "ResponseBlockAgentMessage";
    static constexpr std::string_view required_fields[] = {"role", "assistant_message_id", "content"};
    ConversationRole role = ConversationRole::ASSISTANT;
    AssistantMessageID assistant_message_id;  // the agent program's own message id
    std::vector<ContentBlockTypes> content;
    bool operator==(const ResponseBlockAgentMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(ResponseBlockAgentMessage, (PersistentAgentMessage),
                      (role, assistant_message_id, content))

// The agent began handling the user message whose message_id is `request_id`.
struct RequestStartedAgentMessage : PersistentAgentMessage {
    static constexpr std::string_view object_type = "RequestStartedAgentMessage";
    static constexpr std::string_view required_fields[] = {"request_id"};
    AgentMessageID request_id;
    bool operator==(const RequestStartedAgentMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(RequestStartedAgentMessage, (PersistentAgentMessage), (request_id))

// The agent dropped that queued user message.
struct RemoveQueuedMessageAgentMessage : PersistentAgentMessage {
    static constexpr std::string_view object_type = "RemoveQueuedMessageAgentMessage";
    static constexpr std::string_view required_fields[] = {"removed_message_id"};
    AgentMessageID removed_message_id;
    bool operator==(const RemoveQueuedMessageAgentMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(RemoveQueuedMessageAgentMessage, (PersistentAgentMessage), (removed_message_id))

// What the agent kept after compacting its context.
struct ContextSummaryMessage : PersistentAgentMessage {
    static constexpr std::string_view object_type = "ContextSummaryMessage";
    static constexpr std::string_view required_fields[] = {"content"};
    std::string content;
    bool operator==(const ContextSummaryMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(ContextSummaryMessage, (PersistentAgentMessage), (content))

struct WarningAgentMessage : PersistentAgentMessage, WarningMessage {
    static constexpr std::string_view object_type = "WarningAgentMessage";
    bool operator==(const WarningAgentMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(WarningAgentMessage, (PersistentAgentMessage, WarningMessage), ())

// A user's command failed.
struct UserCommandFailureAgentMessage : PersistentAgentMessage, ErrorMessage {
    static constexpr std::string_view object_type = "UserCommandFailureAgentMessage";
    static constexpr std::string_view required_fields[] = {"error"};
    SerializedException error;
    bool operator==(const UserCommandFailureAgentMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(UserCommandFailureAgentMessage, (PersistentAgentMessage, ErrorMessage), (error))

// Completions. Success and skipped carry no error; failure and stopped always carry one.

struct RequestSuccessAgentMessage : PersistentRequestCompleteAgentMessage {
    static constexpr std::string_view object_type = "RequestSuccessAgentMessage";
    static constexpr std::string_view required_fields[] = {"request_id"};
    void validate() const;
    bool operator==(const RequestSuccessAgentMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(RequestSuccessAgentMessage, (PersistentRequestCompleteAgentMessage), ())

struct RequestFailureAgentMessage : PersistentRequestCompleteAgentMessage, ErrorMessage {
    static constexpr std::string_view object_type = "RequestFailureAgentMessage";
    static constexpr std::string_view required_fields[] = {"request_id", "error"};
    void validate() const;
    bool operator==(const RequestFailureAgentMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(RequestFailureAgentMessage, (PersistentRequestCompleteAgentMessage, ErrorMessage), ())

// Cut short because the agent was ended by a signal: its error is an AgentClientError whose exit
// code is 143 (SIGTERM) or 130 (SIGINT).
struct RequestStoppedAgentMessage : PersistentRequestCompleteAgentMessage {
    static constexpr std::string_view object_type = "RequestStoppedAgentMessage";
    static constexpr std::string_view required_fields[] = {"request_id", "error"};
    void validate() const;
    bool operator==(const RequestStoppedAgentMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(RequestStoppedAgentMessage, (PersistentRequestCompleteAgentMessage), ())

// Not run: the user removed it from the queue.
struct RequestSkippedAgentMessage : PersistentRequestCompleteAgentMessage {
    static constexpr std::string_view object_type = "RequestSkippedAgentMessage";
    static constexpr std::string_view required_fields[] = {"request_id"};
    void validate() const;
    bool operator==(const RequestSkippedAgentMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(RequestSkippedAgentMessage, (PersistentRequestCompleteAgentMessage), ())

// Whether the request was killed by a signal rather than finished: the stored error, rebuilt as an
// exception, is an AgentClientError with exit code 143 or 130. Holds for messages read back from
// storage after a restart too; an error whose class cannot be rebuilt answers false.
bool is_killed_by_signal(const RequestStoppedAgentMessage& message);

// Ephemeral: published only.

// Answers a check control, whose message_id is `request_id`. Listed with the persistent agent
// messages, yet never stored.
struct EphemeralRequestCompleteAgentMessage : EphemeralAgentMessage {
    static constexpr std::string_view object_type = "EphemeralRequestCompleteAgentMessage";
    static constexpr std::string_view required_fields[] = {"request_id", "error"};
    AgentMessageID request_id;
    std::optional<SerializedException> error;
    bool operator==(const EphemeralRequestCompleteAgentMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(EphemeralRequestCompleteAgentMessage, (EphemeralAgentMessage), (request_id, error))

// A piece of a response still being written.
struct PartialResponseBlockAgentMessage : EphemeralAgentMessage {
    static constexpr std::string_view object_type = "PartialResponseBlockAgentMessage";
    static constexpr std::string_view required_fields[] = {"chunk"};
    std::string chunk;
    bool operator==(const PartialResponseBlockAgentMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(PartialResponseBlockAgentMessage, (EphemeralAgentMessage), (chunk))

// The named artifact file was (re)written.
struct UpdatedArtifactAgentMessage : EphemeralAgentMessage {
    static constexpr std::string_view object_type = "UpdatedArtifactAgentMessage";
    static constexpr std::string_view required_fields[] = {"artifact"};
    FileAgentArtifact artifact;
    bool operator==(const UpdatedArtifactAgentMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(UpdatedArtifactAgentMessage, (EphemeralAgentMessage), (artifact))

// A server in the environment (the terminal server, say) is ready at `url`.
struct ServerReadyAgentMessage : EphemeralAgentMessage {
    static constexpr std::string_view object_type = "ServerReadyAgentMessage";
    static constexpr std::string_view required_fields[] = {"url", "name"};
    std::string url;
    std::string name;
    void validate() const;
    bool operator==(const ServerReadyAgentMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(ServerReadyAgentMessage, (EphemeralAgentMessage), (url, name))

// The agent's MCP servers and their tools, by server name.
struct MCPStateUpdateAgentMessage : EphemeralAgentMessage {
    static constexpr std::string_view object_type = "MCPStateUpdateAgentMessage";
    static constexpr std::string_view required_fields[] = {"mcp_servers"};
    std::map<std::string, MCPServerInfo> mcp_servers;
    bool operator==(const MCPStateUpdateAgentMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(MCPStateUpdateAgentMessage, (EphemeralAgentMessage), (mcp_servers))

// One line of the agent program's standard error.
struct StreamingStderrAgentMessage : EphemeralAgentMessage {
    static constexpr std::string_view object_type = "StreamingStderrAgentMessage";
    static constexpr std::string_view required_fields[] = {"stderr_line"};
    std::string stderr_line;
    std::optional<std::map<std::string, json::Json>> metadata;
    bool operator==(const StreamingStderrAgentMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(StreamingStderrAgentMessage, (EphemeralAgentMessage), (stderr_line, metadata))

}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::ResponseBlockAgentMessage);
DROVANEL_DECLARE_JSON(drovanel::RequestStartedAgentMessage);
DROVANEL_DECLARE_JSON(drovanel::RemoveQueuedMessageAgentMessage);
DROVANEL_DECLARE_JSON(drovanel::ContextSummaryMessage);
DROVANEL_DECLARE_JSON(drovanel::WarningAgentMessage);
DROVANEL_DECLARE_JSON(drovanel::UserCommandFailureAgentMessage);
DROVANEL_DECLARE_JSON(drovanel::RequestSuccessAgentMessage);
DROVANEL_DECLARE_JSON(drovanel::RequestFailureAgentMessage);
DROVANEL_DECLARE_JSON(drovanel::RequestStoppedAgentMessage);
DROVANEL_DECLARE_JSON(drovanel::RequestSkippedAgentMessage);
DROVANEL_DECLARE_JSON(drovanel::EphemeralRequestCompleteAgentMessage);
DROVANEL_DECLARE_JSON(drovanel::PartialResponseBlockAgentMessage);
DROVANEL_DECLARE_JSON(drovanel::UpdatedArtifactAgentMessage);
DROVANEL_DECLARE_JSON(drovanel::ServerReadyAgentMessage);
DROVANEL_DECLARE_JSON(drovanel::MCPStateUpdateAgentMessage);
DROVANEL_DECLARE_JSON(drovanel::StreamingStderrAgentMessage);
