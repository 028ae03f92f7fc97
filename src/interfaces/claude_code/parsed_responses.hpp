#pragma once

// The records one line of Claude Code's stream-json output becomes. They are analytics payloads:
// every field declares the consent it needs, and a field without a default is absent unless given.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/analytics/consent.hpp"
#include "core/ids/external_ids.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "interfaces/chat/content_blocks.hpp"

namespace drovanel {

// The session's start.
struct ParsedInitResponse {
    static constexpr std::string_view object_type = "ParsedInitResponse";
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::with_consent("session_id", analytics::ConsentLevel::LLM_LOGS),
        analytics::never_log("mcp_servers", "server names and their status"),
        analytics::with_consent("tools", analytics::ConsentLevel::LLM_LOGS),
    };
    std::optional<std::string> session_id;
    std::optional<std::map<std::string, std::string>> mcp_servers;  // name -> status
    std::vector<std::string> tools;
    bool operator==(const ParsedInitResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(ParsedInitResponse, (), (session_id, mcp_servers, tools))

// Text and tool calls of one assistant line.
struct ParsedAssistantResponse {
    static constexpr std::string_view object_type = "ParsedAssistantResponse";
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::without_consent("message_id"),
        analytics::with_consent("content_blocks", analytics::ConsentLevel::LLM_LOGS),
    };
    std::optional<AssistantMessageID> message_id;
    std::optional<std::vector<ContentBlockTypes>> content_blocks;
    bool operator==(const ParsedAssistantResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(ParsedAssistantResponse, (), (message_id, content_blocks))

// A user line of plain text: one text block.
struct ParsedUserResponse {
    static constexpr std::string_view object_type = "ParsedUserResponse";
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::with_consent("content_blocks", analytics::ConsentLevel::LLM_LOGS),
    };
    std::optional<std::vector<ContentBlockTypes>> content_blocks;
    bool operator==(const ParsedUserResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(ParsedUserResponse, (), (content_blocks))

// A tool result as the parser reads it. It shares its tag with the enriched form below: the two are
// told apart by type, never by tag.
struct ParsedToolResultResponseSimple {
    static constexpr std::string_view object_type = "ParsedToolResultResponse";
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::with_consent("content_blocks", analytics::ConsentLevel::LLM_LOGS),
    };
    std::optional<std::vector<ToolResultBlockSimple>> content_blocks;
    bool operator==(const ParsedToolResultResponseSimple&) const = default;
};
BOOST_DESCRIBE_STRUCT(ParsedToolResultResponseSimple, (), (content_blocks))

// A tool result after the agent has enriched it.
struct ParsedToolResultResponse {
    static constexpr std::string_view object_type = "ParsedToolResultResponse";
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::with_consent("content_blocks", analytics::ConsentLevel::LLM_LOGS),
    };
    std::optional<std::vector<ToolResultBlock>> content_blocks;
    bool operator==(const ParsedToolResultResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(ParsedToolResultResponse, (), (content_blocks))

// The end of a run.
struct ParsedStreamEndResponse {
    static constexpr std::string_view object_type = "ParsedStreamEndResponse";
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::without_consent("is_error"),
        analytics::with_consent("result", analytics::ConsentLevel::LLM_LOGS),
        analytics::with_consent("status", analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::with_consent("duration_ms", analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::with_consent("duration_api_ms", analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::with_consent("num_turns", analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::with_consent("session_id", analytics::ConsentLevel::LLM_LOGS),
        analytics::with_consent("total_tokens", analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::with_consent("total_cost_usd", analytics::ConsentLevel::PRODUCT_ANALYTICS),
    };
    bool is_error = false;
    std::optional<std::string> result;
    std::optional<std::string> status;  // the result line's subtype
    std::optional<double> duration_ms;
    std::optional<double> duration_api_ms;  // model compute time
    std::optional<std::int64_t> num_turns;
    std::optional<std::string> session_id;
    std::optional<std::int64_t> total_tokens;
    std::optional<double> total_cost_usd;
    bool operator==(const ParsedStreamEndResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(ParsedStreamEndResponse, (),
                      (is_error, result, status, duration_ms, duration_api_ms, num_turns, session_id,
                       total_tokens, total_cost_usd))

// The summary kept after a compaction (detected by the agent, not by the line parser).
struct ParsedCompactionSummaryResponse {
    static constexpr std::string_view object_type = "ParsedCompactionSummaryResponse";
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::with_consent("content", analytics::ConsentLevel::LLM_LOGS),
    };
    std::optional<TextBlock> content;
    bool operator==(const ParsedCompactionSummaryResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(ParsedCompactionSummaryResponse, (), (content))

DROVANEL_POSTHOG_PAYLOAD(ParsedInitResponse);
DROVANEL_POSTHOG_PAYLOAD(ParsedAssistantResponse);
DROVANEL_POSTHOG_PAYLOAD(ParsedUserResponse);
DROVANEL_POSTHOG_PAYLOAD(ParsedToolResultResponseSimple);
DROVANEL_POSTHOG_PAYLOAD(ParsedToolResultResponse);
DROVANEL_POSTHOG_PAYLOAD(ParsedStreamEndResponse);
DROVANEL_POSTHOG_PAYLOAD(ParsedCompactionSummaryResponse);

using ParsedUserResponseTypeSimple = std::variant<ParsedUserResponse, ParsedToolResultResponseSimple>;

// What the line parser gives (the user-line kinds flattened in).
using ParsedAgentResponseTypeSimple =
    std::variant<ParsedInitResponse, ParsedAssistantResponse, ParsedUserResponse,
                 ParsedToolResultResponseSimple, ParsedStreamEndResponse, ParsedCompactionSummaryResponse>;

// What the agent's output processing consumes after enrichment.
using ParsedAgentResponseType =
    std::variant<ParsedInitResponse, ParsedAssistantResponse, ParsedToolResultResponse,
                 ParsedStreamEndResponse, ParsedCompactionSummaryResponse>;

}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::ParsedAgentResponseTypeSimple);
DROVANEL_DECLARE_JSON(drovanel::ParsedAgentResponseType);
