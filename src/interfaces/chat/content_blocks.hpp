#pragma once

// The blocks a conversation message is made of: the agent's text, its tool calls and their results,
// commands, warnings and errors, attached files, context summaries, resumed answers and fork markers.
//
// Every block has two tags, both always written: `object_type` (its class name), by which blocks are
// decoded, and `type`, a short word fixed per class, which the frontend switches on. Tool result
// contents are told apart by `content_type` instead.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids/external_ids.hpp"
#include "core/ids/object_ids.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "interfaces/chat/fixed_text.hpp"
#include "interfaces/code_check/action_outputs.hpp"

namespace drovanel {

// The input parameters of one tool call: a JSON object.
using ToolInput = json::Json;

namespace block_detail {

// Refuses a tool input that is not a JSON object.
void check_tool_input(const ToolInput& input, std::string_view type_name, std::string_view field);

}  // namespace block_detail

// Tool result contents.

// The raw result as the parser read it, with what is needed to build a diff content later. Never
// stored: the agent makes it generic or diff first.
struct SimpleToolContent {
    static constexpr Discriminator discriminator{"content_type", "simple"};
    static constexpr std::string_view required_fields[] = {"text", "tool_input", "tool_content"};
    std::string text;
    ToolInput tool_input = ToolInput::object();
    json::Json tool_content;  // the result content as it came

    void validate() const { block_detail::check_tool_input(tool_input, "SimpleToolContent", "tool_input"); }
    bool operator==(const SimpleToolContent&) const = default;
};
BOOST_DESCRIBE_STRUCT(SimpleToolContent, (), (text, tool_input, tool_content))

// The output of most tools.
struct GenericToolContent {
    static constexpr Discriminator discriminator{"content_type", "generic"};
    static constexpr std::string_view required_fields[] = {"text"};
    std::string text;
    bool operator==(const GenericToolContent&) const = default;
};
BOOST_DESCRIBE_STRUCT(GenericToolContent, (), (text))

// The result of a file-writing tool (Write, Edit, MultiEdit) as a git diff.
struct DiffToolContent {
    static constexpr Discriminator discriminator{"content_type", "diff"};
    static constexpr std::string_view required_fields[] = {"diff", "file_path"};
    std::string diff;
    std::string file_path;
    bool operator==(const DiffToolContent&) const = default;
};
BOOST_DESCRIBE_STRUCT(DiffToolContent, (), (diff, file_path))

// The result of a tool of the code-check tool's MCP servers.
struct TelvoCLIToolContent {
    static constexpr Discriminator discriminator{"content_type", "telvo_cli"};
    static constexpr std::string_view required_fields[] = {"action_outputs"};
    std::vector<ActionOutput> action_outputs;
    bool operator==(const TelvoCLIToolContent&) const = default;
};
BOOST_DESCRIBE_STRUCT(TelvoCLIToolContent, (), (action_outputs))

// What a stored tool result holds: never the simple content.
using ToolResultContentType = std::variant<GenericToolContent, DiffToolContent, TelvoCLIToolContent>;
using SimpleToolResultContentType = std::variant<SimpleToolContent, TelvoCLIToolContent>;

// Blocks.

struct TextBlock {
    static constexpr std::string_view object_type = "TextBlock";
    static constexpr std::string_view required_fields[] = {"text"};
    FixedText<"text"> type;
    std::string text;
    bool operator==(const TextBlock&) const = default;
};
BOOST_DESCRIBE_STRUCT(TextBlock, (), (type, text))

// A command the user (or the product) ran.
struct CommandBlock {
    static constexpr std::string_view object_type = "CommandBlock";
    static constexpr std::string_view required_fields[] = {"command"};
    FixedText<"command"> type;
    std::string command;
    bool is_automated = false;
    bool operator==(const CommandBlock&) const = default;
};
BOOST_DESCRIBE_STRUCT(CommandBlock, (), (type, command, is_automated))

struct ToolUseBlock {
    static constexpr std::string_view object_type = "ToolUseBlock";
    static constexpr std::string_view required_fields[] = {"id", "name"};
    FixedText<"tool_use"> type;
    ToolUseID id;
    std::string name;
    ToolInput input = ToolInput::object();

    void validate() const { block_detail::check_tool_input(input, "ToolUseBlock", "input"); }
    bool operator==(const ToolUseBlock&) const = default;
};
BOOST_DESCRIBE_STRUCT(ToolUseBlock, (), (type, id, name, input))

// A tool call's result as stored, enriched by the agent.
struct ToolResultBlock {
    static constexpr std::string_view object_type = "ToolResultBlock";
    static constexpr std::string_view required_fields[] = {"tool_use_id", "tool_name", "invocation_string",
                                                           "content"};
    FixedText<"tool_result"> type;
    ToolUseID tool_use_id;
    std::string tool_name;
    std::string invocation_string;  // the one-line description of the call
    ToolResultContentType content;
    bool is_error = false;
    bool operator==(const ToolResultBlock&) const = default;
};
BOOST_DESCRIBE_STRUCT(ToolResultBlock, (),
                      (type, tool_use_id, tool_name, invocation_string, content, is_error))

// A tool result as the stream parser reads it, before the agent enriches it. Never stored or sent
// to the frontend, so not a member of ContentBlockTypes.
struct ToolResultBlockSimple {
    static constexpr std::string_view object_type = "ToolResultBlockSimple";
    static constexpr std::string_view required_fields[] = {"tool_use_id", "tool_name", "invocation_string",
                                                           "content"};
    FixedText<"tool_result_simple"> type;
    ToolUseID tool_use_id;
    std::string tool_name;
    std::string invocation_string;
    SimpleToolResultContentType content;
    bool is_error = false;
    bool operator==(const ToolResultBlockSimple&) const = default;
};
BOOST_DESCRIBE_STRUCT(ToolResultBlockSimple, (),
                      (type, tool_use_id, tool_name, invocation_string, content, is_error))

// A message that carries an error: its traceback and class name are always known.
struct ErrorBlock {
    static constexpr std::string_view object_type = "ErrorBlock";
    static constexpr std::string_view required_fields[] = {"message", "traceback", "error_type"};
    FixedText<"error"> type;
    std::string message;
    std::string traceback;
    std::string error_type;
    bool operator==(const ErrorBlock&) const = default;
};
BOOST_DESCRIBE_STRUCT(ErrorBlock, (), (type, message, traceback, error_type))

// A warning, which may come without an exception: traceback and class name may be null, but must
// be given.
struct WarningBlock {
    static constexpr std::string_view object_type = "WarningBlock";
    static constexpr std::string_view required_fields[] = {"message", "traceback", "warning_type"};
    FixedText<"warning"> type;
    std::string message;
    std::optional<std::string> traceback;
    std::optional<std::string> warning_type;
    bool operator==(const WarningBlock&) const = default;
};
BOOST_DESCRIBE_STRUCT(WarningBlock, (), (type, message, traceback, warning_type))

// The summary kept after a compaction.
struct ContextSummaryBlock {
    static constexpr std::string_view object_type = "ContextSummaryBlock";
    static constexpr std::string_view required_fields[] = {"text"};
    FixedText<"context_summary"> type;
    std::string text;
    bool operator==(const ContextSummaryBlock&) const = default;
};
BOOST_DESCRIBE_STRUCT(ContextSummaryBlock, (), (type, text))

// Marks an answer resumed after a restart.
struct ResumeResponseBlock {
    static constexpr std::string_view object_type = "ResumeResponseBlock";
    FixedText<"resume_response"> type;
    bool operator==(const ResumeResponseBlock&) const = default;
};
BOOST_DESCRIBE_STRUCT(ResumeResponseBlock, (), (type))

// One attachment of a chat input: a path on the user's machine.
struct FileBlock {
    static constexpr std::string_view object_type = "FileBlock";
    static constexpr std::string_view required_fields[] = {"source"};
    FixedText<"file"> type;
    std::string source;
    bool operator==(const FileBlock&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileBlock, (), (type, source))

struct ForkedToBlock {
    static constexpr std::string_view object_type = "ForkedToBlock";
    static constexpr std::string_view required_fields[] = {"forked_to_task_id"};
    FixedText<"forked_to"> type;
    TaskID forked_to_task_id;
    bool operator==(const ForkedToBlock&) const = default;
};
BOOST_DESCRIBE_STRUCT(ForkedToBlock, (), (type, forked_to_task_id))

struct ForkedFromBlock {
    static constexpr std::string_view object_type = "ForkedFromBlock";
    static constexpr std::string_view required_fields[] = {"forked_from_task_id"};
    FixedText<"forked_from"> type;
    TaskID forked_from_task_id;
    bool operator==(const ForkedFromBlock&) const = default;
};
BOOST_DESCRIBE_STRUCT(ForkedFromBlock, (), (type, forked_from_task_id))

using ContentBlockTypes =
    std::variant<TextBlock, CommandBlock, ToolUseBlock, ToolResultBlock, ErrorBlock, WarningBlock,
                 ContextSummaryBlock, ResumeResponseBlock, FileBlock, ForkedToBlock, ForkedFromBlock>;

enum class ChatMessageRole { USER, ASSISTANT };
BOOST_DESCRIBE_ENUM(ChatMessageRole, USER, ASSISTANT)

// The frontend's view of one conversation message.
struct ChatMessage {
    static constexpr std::string_view required_fields[] = {"role", "id", "content"};
    ChatMessageRole role = ChatMessageRole::USER;
    AgentMessageID id;
    std::vector<ContentBlockTypes> content;
    std::optional<std::string> snapshot_id;  // the snapshot taken after this message
    bool did_snapshot_fail = false;
    bool operator==(const ChatMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(ChatMessage, (), (role, id, content, snapshot_id, did_snapshot_fail))

}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::SimpleToolContent);
DROVANEL_DECLARE_JSON(drovanel::TelvoCLIToolContent);
DROVANEL_DECLARE_JSON(drovanel::ToolResultContentType);
DROVANEL_DECLARE_JSON(drovanel::TextBlock);
DROVANEL_DECLARE_JSON(drovanel::ToolUseBlock);
DROVANEL_DECLARE_JSON(drovanel::ToolResultBlock);
DROVANEL_DECLARE_JSON(drovanel::ToolResultBlockSimple);
DROVANEL_DECLARE_JSON(drovanel::ContentBlockTypes);
DROVANEL_DECLARE_JSON(drovanel::ChatMessage);
