#pragma once

// What the user sends to a task: chat input, commands, feedback, stop and interrupt requests, check
// controls, and the configuration the task service pushes to running agents on the user's behalf.
// Every field declares the consent analytics needs to send it; a field without a default is absent
// (null) unless given.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/credentials.hpp"
#include "core/secrets/secret.hpp"
#include "interfaces/messages/message.hpp"

namespace drovanel {

// Persistent: stored, queued, handed to the agent one at a time.

struct ChatInputUserMessage : PersistentUserMessage {
    static constexpr std::string_view object_type = "ChatInputUserMessage";
    static constexpr auto consent_fields = analytics::extend_consent(
        PersistentUserMessage::consent_fields,
        analytics::with_consent("text", analytics::ConsentLevel::LLM_LOGS, "the user's prompt"),
        analytics::with_consent("model_name", analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::with_consent("files", analytics::ConsentLevel::LLM_LOGS, "paths of attached files"));

    std::optional<std::string> text;
    std::optional<LLMModel> model_name;
    // Attached files (images, PDFs...) in the desktop shell's folder on the user's machine.
    std::vector<std::string> files;

    bool operator==(const ChatInputUserMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(ChatInputUserMessage, (PersistentUserMessage), (text, model_name, files))

// A shell command to run in the agent's environment.
struct CommandInputUserMessage : PersistentUserMessage {
    static constexpr std::string_view object_type = "CommandInputUserMessage";
    static constexpr auto consent_fields = analytics::extend_consent(
        PersistentUserMessage::consent_fields,
        analytics::with_consent("text", analytics::ConsentLevel::LLM_LOGS, "the command"),
        analytics::with_consent("is_included_in_context", analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::without_consent("is_checkpoint"),
        analytics::with_consent("run_with_sudo_privileges", analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::without_consent("is_automated_command"));

    std::optional<std::string> text;
    // Whether the command and its output join the agent's conversation.
    std::optional<bool> is_included_in_context;
    bool is_checkpoint = false;
    std::optional<bool> run_with_sudo_privileges;
    // Run by the product rather than typed by the user.
    bool is_automated_command = false;

    bool operator==(const CommandInputUserMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(CommandInputUserMessage, (PersistentUserMessage),
                      (text, is_included_in_context, is_checkpoint, run_with_sudo_privileges,
                       is_automated_command))

// Asks the agent to compact its context.
struct CompactTaskUserMessage : PersistentUserMessage {
    static constexpr std::string_view object_type = "CompactTaskUserMessage";
    bool operator==(const CompactTaskUserMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(CompactTaskUserMessage, (PersistentUserMessage), ())

// Kept in the task's history; the runner does not hand it to the agent.
struct MessageFeedbackUserMessage : PersistentUserMessage {
    static constexpr std::string_view object_type = "MessageFeedbackUserMessage";
    static constexpr auto consent_fields = analytics::extend_consent(
        PersistentUserMessage::consent_fields, analytics::without_consent("feedback_message_id"),
        analytics::without_consent("feedback_type"), analytics::without_consent("comment"),
        analytics::without_consent("issue_type"));

    std::optional<AgentMessageID> feedback_message_id;
    std::optional<std::string> feedback_type;  // "positive", "negative"...
    std::optional<std::string> comment;
    std::optional<std::string> issue_type;  // the user's category of the problem

    bool operator==(const MessageFeedbackUserMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(MessageFeedbackUserMessage, (PersistentUserMessage),
                      (feedback_message_id, feedback_type, comment, issue_type))

// Ephemeral: handed on at once, never stored.

struct InterruptProcessUserMessage : EphemeralUserMessage {
    static constexpr std::string_view object_type = "InterruptProcessUserMessage";
    bool operator==(const InterruptProcessUserMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(InterruptProcessUserMessage, (EphemeralUserMessage), ())

// The agent then reports AGENT_EXIT_CODE_CLEAN_SHUTDOWN_ON_INTERRUPT.
struct StopAgentUserMessage : EphemeralUserMessage {
    static constexpr std::string_view object_type = "StopAgentUserMessage";
    bool operator==(const StopAgentUserMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(StopAgentUserMessage, (EphemeralUserMessage), ())

struct GitPullUserMessage : EphemeralUserMessage {
    static constexpr std::string_view object_type = "GitPullUserMessage";
    bool operator==(const GitPullUserMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(GitPullUserMessage, (EphemeralUserMessage), ())

struct GitCommitAndPushUserMessage : EphemeralUserMessage {
    static constexpr std::string_view object_type = "GitCommitAndPushUserMessage";
    static constexpr auto consent_fields = analytics::extend_consent(
        EphemeralUserMessage::consent_fields,
        analytics::with_consent("commit_message", analytics::ConsentLevel::LLM_LOGS),
        analytics::without_consent("is_pushing"));

    std::optional<std::string> commit_message;
    bool is_pushing = false;

    bool operator==(const GitCommitAndPushUserMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(GitCommitAndPushUserMessage, (EphemeralUserMessage), (commit_message, is_pushing))

// Drops a queued persistent user message.
struct RemoveQueuedMessageUserMessage : EphemeralUserMessage {
    static constexpr std::string_view object_type = "RemoveQueuedMessageUserMessage";
    static constexpr auto consent_fields = analytics::extend_consent(
        EphemeralUserMessage::consent_fields, analytics::without_consent("target_message_id"));

    std::optional<AgentMessageID> target_message_id;

    bool operator==(const RemoveQueuedMessageUserMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(RemoveQueuedMessageUserMessage, (EphemeralUserMessage), (target_message_id))

// Pushes the user's Anthropic credentials and Claude Code settings to a running agent. A null part
// carries nothing and the agent keeps what it has. The credentials are Secrets and never leave for
// analytics; the message is ephemeral, so it is never stored either.
struct SetUserConfigurationDataUserMessage : EphemeralUserMessage {
    static constexpr std::string_view object_type = "SetUserConfigurationDataUserMessage";
    static constexpr auto consent_fields = analytics::extend_consent(
        EphemeralUserMessage::consent_fields, analytics::never_log("anthropic_credentials", "credentials"),
        analytics::without_consent("claude_global_settings"),
        analytics::without_consent("claude_global_subagents"));

    std::optional<AnthropicCredentials> anthropic_credentials;
    // The user's global Claude Code settings document: a JSON object.
    std::optional<json::Json> claude_global_settings;
    // Subagent definitions: file name -> file text.
    std::optional<std::map<std::string, std::string>> claude_global_subagents;

    void validate() const;
    bool operator==(const SetUserConfigurationDataUserMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(SetUserConfigurationDataUserMessage, (EphemeralUserMessage),
                      (anthropic_credentials, claude_global_settings, claude_global_subagents))

// Pushes a project's backup-mirror token and URL and its workspace Claude settings to a running
// agent. Token and URL are always applied, the empty text included; null settings carry nothing.
struct SetProjectConfigurationDataUserMessage : EphemeralUserMessage {
    static constexpr std::string_view object_type = "SetProjectConfigurationDataUserMessage";
    static constexpr auto consent_fields = analytics::extend_consent(
        EphemeralUserMessage::consent_fields, analytics::never_log("gitlab_token", "a credential"),
        analytics::never_log("gitlab_url", "the mirror repository"),
        analytics::without_consent("claude_workspace_settings"));

    Secret gitlab_token;
    std::string gitlab_url;
    // The repository's local Claude Code settings document: a JSON object.
    std::optional<json::Json> claude_workspace_settings;

    void validate() const;
    bool operator==(const SetProjectConfigurationDataUserMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(SetProjectConfigurationDataUserMessage, (EphemeralUserMessage),
                      (gitlab_token, gitlab_url, claude_workspace_settings))

// Check controls name a check of one user message's turn; each is answered by a request completion
// whose request_id is the control's message_id. Never a message of its own.
struct CheckControlUserMessage : EphemeralUserMessage {
    static constexpr auto consent_fields = analytics::extend_consent(
        EphemeralUserMessage::consent_fields,
        analytics::with_consent("check_name", analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::with_consent("user_message_id", analytics::ConsentLevel::PRODUCT_ANALYTICS));

    std::optional<std::string> check_name;
    std::optional<AgentMessageID> user_message_id;

    bool operator==(const CheckControlUserMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(CheckControlUserMessage, (EphemeralUserMessage), (check_name, user_message_id))

struct StopCheckUserMessage : CheckControlUserMessage {
    static constexpr std::string_view object_type = "StopCheckUserMessage";
    static constexpr auto consent_fields = analytics::extend_consent(
        CheckControlUserMessage::consent_fields,
        analytics::with_consent("run_id", analytics::ConsentLevel::PRODUCT_ANALYTICS));

    std::optional<RunID> run_id;

    bool operator==(const StopCheckUserMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(StopCheckUserMessage, (CheckControlUserMessage), (run_id))

// Runs the named check again for that user message.
struct RestartCheckUserMessage : CheckControlUserMessage {
    static constexpr std::string_view object_type = "RestartCheckUserMessage";
    bool operator==(const RestartCheckUserMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(RestartCheckUserMessage, (CheckControlUserMessage), ())

DROVANEL_POSTHOG_PAYLOAD(ChatInputUserMessage);
DROVANEL_POSTHOG_PAYLOAD(CommandInputUserMessage);
DROVANEL_POSTHOG_PAYLOAD(CompactTaskUserMessage);
DROVANEL_POSTHOG_PAYLOAD(MessageFeedbackUserMessage);
DROVANEL_POSTHOG_PAYLOAD(InterruptProcessUserMessage);
DROVANEL_POSTHOG_PAYLOAD(StopAgentUserMessage);
DROVANEL_POSTHOG_PAYLOAD(GitPullUserMessage);
DROVANEL_POSTHOG_PAYLOAD(GitCommitAndPushUserMessage);
DROVANEL_POSTHOG_PAYLOAD(RemoveQueuedMessageUserMessage);
DROVANEL_POSTHOG_PAYLOAD(SetUserConfigurationDataUserMessage);
DROVANEL_POSTHOG_PAYLOAD(SetProjectConfigurationDataUserMessage);
DROVANEL_POSTHOG_PAYLOAD(StopCheckUserMessage);
DROVANEL_POSTHOG_PAYLOAD(RestartCheckUserMessage);

}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::ChatInputUserMessage);
DROVANEL_DECLARE_JSON(drovanel::CommandInputUserMessage);
DROVANEL_DECLARE_JSON(drovanel::CompactTaskUserMessage);
DROVANEL_DECLARE_JSON(drovanel::MessageFeedbackUserMessage);
DROVANEL_DECLARE_JSON(drovanel::InterruptProcessUserMessage);
DROVANEL_DECLARE_JSON(drovanel::StopAgentUserMessage);
DROVANEL_DECLARE_JSON(drovanel::GitPullUserMessage);
DROVANEL_DECLARE_JSON(drovanel::GitCommitAndPushUserMessage);
DROVANEL_DECLARE_JSON(drovanel::RemoveQueuedMessageUserMessage);
DROVANEL_DECLARE_JSON(drovanel::SetUserConfigurationDataUserMessage);
DROVANEL_DECLARE_JSON(drovanel::SetProjectConfigurationDataUserMessage);
DROVANEL_DECLARE_JSON(drovanel::StopCheckUserMessage);
DROVANEL_DECLARE_JSON(drovanel::RestartCheckUserMessage);
