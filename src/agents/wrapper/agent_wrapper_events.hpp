#pragma once

// The analytics events of what passes through an agent: one per user message kind, one per kind of
// parsed agent output, and one per agent command run. Kinds missing from the maps are logged as
// errors (someone added a message kind and forgot its event) and emit nothing.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/analytics/posthog_events.hpp"
#include "core/ids/object_ids.hpp"
#include "core/models/json_fwd.hpp"
#include "interfaces/claude_code/parsed_responses.hpp"
#include "interfaces/messages/message_unions.hpp"

namespace drovanel {

// A user message's object_type -> its event.
inline constexpr std::array<std::pair<std::string_view, analytics::DrovanelPosthogEvent>, 13>
    USER_MESSAGE_TYPE_TO_POSTHOG_EVENT_MAP = {{
        {"ChatInputUserMessage", analytics::DrovanelPosthogEvent::USER_CHAT_INPUT},
        {"CommandInputUserMessage", analytics::DrovanelPosthogEvent::USER_COMMAND_INPUT},
        {"StopAgentUserMessage", analytics::DrovanelPosthogEvent::USER_STOP_AGENT},
        {"InterruptProcessUserMessage", analytics::DrovanelPosthogEvent::USER_INTERRUPT_PROCESS},
        {"RemoveQueuedMessageUserMessage", analytics::DrovanelPosthogEvent::USER_REMOVE_QUEUED_MESSAGE},
        {"GitCommitAndPushUserMessage", analytics::DrovanelPosthogEvent::USER_GIT_COMMIT_AND_PUSH},
        {"GitPullUserMessage", analytics::DrovanelPosthogEvent::USER_GIT_PULL},
        {"CompactTaskUserMessage", analytics::DrovanelPosthogEvent::USER_COMPACT_TASK_MESSAGE},
        {"StopCheckUserMessage", analytics::DrovanelPosthogEvent::USER_STOP_CHECK_MESSAGE},
        {"RestartCheckUserMessage", analytics::DrovanelPosthogEvent::USER_RESTART_CHECK_MESSAGE},
        {"SetUserConfigurationDataUserMessage", analytics::DrovanelPosthogEvent::USER_CONFIGURATION_DATA},
        {"SetProjectConfigurationDataUserMessage",
         analytics::DrovanelPosthogEvent::PROJECT_CONFIGURATION_DATA},
        {"MessageFeedbackUserMessage", analytics::DrovanelPosthogEvent::TASK_USER_FEEDBACK},
    }};

// A parsed response's object_type -> its event.
inline constexpr std::array<std::pair<std::string_view, analytics::DrovanelPosthogEvent>, 5>
    AGENT_RESPONSE_TYPE_TO_POSTHOG_EVENT_MAP = {{
        {"ParsedInitResponse", analytics::DrovanelPosthogEvent::AGENT_INIT},
        {"ParsedAssistantResponse", analytics::DrovanelPosthogEvent::AGENT_ASSISTANT_MESSAGE},
        {"ParsedToolResultResponse", analytics::DrovanelPosthogEvent::AGENT_TOOL_RESULT},
        {"ParsedStreamEndResponse", analytics::DrovanelPosthogEvent::AGENT_SESSION_END},
        {"ParsedCompactionSummaryResponse", analytics::DrovanelPosthogEvent::COMPACTION_SUCCESS},
    }};

// One agent command, as analytics may see it with the user's LLM-logs consent.
struct ClaudeCommandLog {
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::with_consent("command", analytics::ConsentLevel::LLM_LOGS, "the agent's command line"),
        analytics::with_consent("system_prompt", analytics::ConsentLevel::LLM_LOGS),
        analytics::with_consent("user_instructions", analytics::ConsentLevel::LLM_LOGS),
    };
    std::vector<std::string> command;
    std::string system_prompt;
    std::string user_instructions;
    bool operator==(const ClaudeCommandLog&) const = default;
};
BOOST_DESCRIBE_STRUCT(ClaudeCommandLog, (), (command, system_prompt, user_instructions))
DROVANEL_POSTHOG_PAYLOAD(ClaudeCommandLog);

// A persistent or ephemeral user message; runner, agent and system messages are not.
bool is_user_message(const AnyMessage& message);

void emit_posthog_event_for_user_message(const TaskID& task_id, const AnyMessage& message);
void emit_posthog_event_for_agent_message(const TaskID& task_id, const ParsedAgentResponseType& response);
void emit_posthog_claude_command_event(const TaskID& task_id, const std::vector<std::string>& command,
                                       const std::string& system_prompt,
                                       const std::string& user_instructions);

}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::ClaudeCommandLog);
