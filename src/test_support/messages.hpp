#pragma once

// Shared by the message tests: what a message refuses, how it stores an error, and a message in
// one line.

#include <string>
#include <string_view>

#include "core/errors/errors.hpp"
#include "core/models/json.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "interfaces/messages/agent_messages.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel::test {

// The refusal's text, or "decoded" when `input` decodes.
template <class Union = MessageTypes>
std::string decode_failure(const json::Json& input) {
    try {
        (void)decode_message<Union>(input);
    } catch (const ValidationError& error) {
        return error.what();
    }
    return "decoded";
}

// An error as a message stores it.
inline json::Json stored_error(std::string_view message) {
    return model_dump(
        SerializedException::build(std::make_exception_ptr(ExpectedError(std::string(message)))));
}

// One line per message, with what tells the messages of a run apart.
inline std::string describe(const AnyMessage& message) {
    if (const auto* mcp = message.get_if<MCPStateUpdateAgentMessage>()) {
        std::string servers;
        for (const auto& [name, info] : mcp->mcp_servers) {
            servers += " " + name + "(" + info.status;
            for (const std::string& tool : info.tools) servers += " " + tool;
            servers += ")";
        }
        return "mcp:" + servers;
    }
    if (const auto* block = message.get_if<ResponseBlockAgentMessage>()) {
        std::string text = "block " + block->assistant_message_id.str() + ":";
        for (const ContentBlockTypes& content : block->content) {
            if (const auto* t = std::get_if<TextBlock>(&content)) text += " text " + t->text;
            if (const auto* use = std::get_if<ToolUseBlock>(&content)) text += " use " + use->name;
            if (const auto* result = std::get_if<ToolResultBlock>(&content)) {
                text += " result " + result->tool_name + (result->is_error ? " failed" : "");
                if (const auto* diff = std::get_if<DiffToolContent>(&result->content)) {
                    text += " diff " + diff->file_path;
                }
            }
        }
        return text;
    }
    if (const auto* stderr_line = message.get_if<StreamingStderrAgentMessage>()) {
        return "stderr: " + stderr_line->stderr_line;
    }
    if (const auto* artifact = message.get_if<UpdatedArtifactAgentMessage>()) {
        return "artifact " + artifact->artifact.name;
    }
    if (const auto* summary = message.get_if<ContextSummaryMessage>()) return "summary: " + summary->content;
    if (const auto* warning = message.get_if<WarningAgentMessage>()) return "warning: " + warning->message;
    return std::string(message.object_type());
}

}  // namespace drovanel::test
