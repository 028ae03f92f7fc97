#include "interfaces/claude_code/stream_json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/text/utf8.hpp"
#include "core/utils/text.hpp"

namespace drovanel {
namespace {

using json::Json;

// Log lines quote what the agent printed; a huge line is cut rather than copied whole.
constexpr std::size_t kLoggedValueSize = 2000;

std::string logged(const Json& value) {
    return truncate_string(json::to_text(value), kLoggedValueSize);
}

// A value of the line as a log line shows it: a text as it is, a missing value as None.
std::string shown(const Json* value) {
    if (value == nullptr || value->is_null()) return "None";
    if (value->is_string()) return truncate_string(value->get_ref<const std::string&>(), kLoggedValueSize);
    return logged(*value);
}

// Reads the parsed line; a value of the wrong shape is a StreamJsonParseError naming its path.
class LineReader {
  public:
    explicit LineReader(std::string_view line) : line_(line) {}

    [[noreturn]] void fail(std::string reason) const { throw StreamJsonParseError(std::move(reason), line_); }

    Json* find(Json& object, std::string_view key) const {
        auto found = object.find(key);
        return found == object.end() ? nullptr : &*found;
    }

    Json& object_at(Json& parent, std::string_view key, std::string_view path) const {
        Json* value = find(parent, key);
        if (value == nullptr) fail(fmt::format("{} is missing", path));
        if (!value->is_object()) fail(fmt::format("{} must be an object, got {}", path, value->type_name()));
        return *value;
    }

    Json& required(Json& parent, std::string_view key, std::string_view path) const {
        Json* value = find(parent, key);
        if (value == nullptr) fail(fmt::format("{} is missing", path));
        return *value;
    }

    std::string take_text(Json& value, std::string_view path) const {
        if (!value.is_string()) fail(fmt::format("{} must be a string, got {}", path, value.type_name()));
        return std::move(value.get_ref<std::string&>());
    }

    std::string required_text(Json& parent, std::string_view key, std::string_view path) const {
        return take_text(required(parent, key, path), path);
    }

    // Absent and null give nothing.
    std::optional<std::string> optional_text(Json& parent, std::string_view key) const {
        Json* value = find(parent, key);
        if (value == nullptr || value->is_null()) return std::nullopt;
        return take_text(*value, key);
    }

    std::optional<bool> optional_bool(Json& parent, std::string_view key) const {
        Json* value = find(parent, key);
        if (value == nullptr || value->is_null()) return std::nullopt;
        if (!value->is_boolean()) fail(fmt::format("{} must be a boolean, got {}", key, value->type_name()));
        return value->get<bool>();
    }

    std::optional<double> optional_number(Json& parent, std::string_view key) const {
        Json* value = find(parent, key);
        if (value == nullptr || value->is_null()) return std::nullopt;
        if (!value->is_number()) fail(fmt::format("{} must be a number, got {}", key, value->type_name()));
        return value->get<double>();
    }

    std::optional<std::int64_t> optional_integer(Json& parent, std::string_view key,
                                                 std::string_view path) const {
        Json* value = find(parent, key);
        if (value == nullptr || value->is_null()) return std::nullopt;
        if (value->is_number_unsigned()) {
            const auto number = value->get<std::uint64_t>();
            if (std::in_range<std::int64_t>(number)) return static_cast<std::int64_t>(number);
        } else if (value->is_number_integer()) {
            return value->get<std::int64_t>();
        } else if (value->is_number()) {
            const double number = value->get<double>();
            constexpr double kLimit = 9.2e18;
            if (std::trunc(number) == number && std::abs(number) < kLimit)
                return static_cast<std::int64_t>(number);
        }
        fail(fmt::format("{} must be an integer, got {}", path, value->type_name()));
    }

  private:
    std::string_view line_;
};

// Counts from the usage object (absent counts are 0); sums saturate rather than overflow.
std::int64_t total_tokens_of(const LineReader& reader, Json* usage) {
    if (usage == nullptr || usage->is_null()) return 0;
    if (!usage->is_object()) reader.fail(fmt::format("usage must be an object, got {}", usage->type_name()));
    std::int64_t total = 0;
    for (std::string_view key :
         {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}) {
        const std::int64_t count = reader.optional_integer(*usage, key, key).value_or(0);
        if (count < 0 || total > std::numeric_limits<std::int64_t>::max() - count) {
            reader.fail(fmt::format("usage.{} is out of range", key));
        }
        total += count;
    }
    return total;
}

ParsedInitResponse parse_init(const LineReader& reader, Json& line) {
    ParsedInitResponse response;
    Json* servers = reader.find(line, "mcp_servers");
    std::map<std::string, std::string> server_status;
    if (servers != nullptr && !servers->is_null()) {
        if (!servers->is_array())
            reader.fail(fmt::format("mcp_servers must be a list, got {}", servers->type_name()));
        if (!servers->empty()) log::debug("MCP servers found in init message: {}", logged(*servers));
        for (Json& server : *servers) {
            if (!server.is_object()) reader.fail("mcp_servers entries must be objects");
            std::string name = reader.required_text(server, "name", "mcp_servers[].name");
            server_status.insert_or_assign(std::move(name),
                                           reader.required_text(server, "status", "mcp_servers[].status"));
        }
    }
    response.session_id = reader.required_text(line, "session_id", "session_id");
    response.mcp_servers = std::move(server_status);
    if (Json* tools = reader.find(line, "tools"); tools != nullptr && !tools->is_null()) {
        if (!tools->is_array()) reader.fail(fmt::format("tools must be a list, got {}", tools->type_name()));
        for (Json& tool : *tools) response.tools.push_back(reader.take_text(tool, "tools[]"));
    }
    return response;
}

ParsedAssistantResponse parse_assistant(const LineReader& reader, Json& line) {
    Json& message = reader.object_at(line, "message", "message");
    std::string id = reader.required_text(message, "id", "message.id");
    if (id.empty()) reader.fail("message.id is empty");
    Json& content = reader.required(message, "content", "message.content");
    if (!content.is_array())
        reader.fail(fmt::format("message.content must be a list, got {}", content.type_name()));
    std::vector<ContentBlockTypes> blocks;
    for (Json& element : content) {
        if (!element.is_object()) reader.fail("message.content entries must be objects");
        const Json* type = reader.find(element, "type");
        if (type == nullptr || !type->is_string()) continue;
        const auto& kind = type->get_ref<const std::string&>();
        if (kind == "text") {
            blocks.emplace_back(
                TextBlock{.text = reader.required_text(element, "text", "message.content[].text")});
        } else if (kind == "tool_use") {
            std::string tool_use_id = reader.required_text(element, "id", "message.content[].id");
            if (tool_use_id.empty()) reader.fail("message.content[].id is empty");
            ToolUseBlock block{.id = ToolUseID(std::move(tool_use_id)),
                               .name = reader.required_text(element, "name", "message.content[].name")};
            if (Json* input = reader.find(element, "input"); input != nullptr && !input->is_null()) {
                if (!input->is_object()) reader.fail("message.content[].input must be an object");
                block.input = std::move(*input);
            }
            blocks.emplace_back(std::move(block));
        }
        // Thinking and any other kind of block: not shown.
    }
    return {.message_id = AssistantMessageID(std::move(id)), .content_blocks = std::move(blocks)};
}

ParsedUserResponse text_response(std::string text) {
    return {.content_blocks = std::vector<ContentBlockTypes>{TextBlock{.text = std::move(text)}}};
}

ParsedAgentResponseTypeSimple parse_user(const LineReader& reader, Json& line,
                                         const ToolUseMap* tool_use_map) {
    Json& message = reader.object_at(line, "message", "message");
    Json& content = reader.required(message, "content", "message.content");
    if (content.is_string()) return text_response(std::move(content.get_ref<std::string&>()));
    if (!content.is_array())
        reader.fail(fmt::format("message.content must be text or a list, got {}", content.type_name()));
    if (content.empty()) reader.fail("message.content is an empty list");
    Json& first = content.front();
    if (!first.is_object()) reader.fail("message.content[0] must be an object");
    if (const Json* type = reader.find(first, "type"); type != nullptr && *type == "text") {
        if (content.size() > 1) log::warning("Message content has more than one block: {}", logged(content));
        return text_response(reader.required_text(first, "text", "message.content[0].text"));
    }

    std::string tool_use_id = reader.required_text(first, "tool_use_id", "message.content[0].tool_use_id");
    if (tool_use_id.empty()) reader.fail("message.content[0].tool_use_id is empty");
    Json& result = reader.required(first, "content", "message.content[0].content");
    if (!result.is_string() && !result.is_array()) {
        reader.fail(
            fmt::format("message.content[0].content must be text or a list, got {}", result.type_name()));
    }
    const bool is_error = reader.optional_bool(first, "is_error").value_or(false);

    std::string tool_name = "unknown";
    ToolInput tool_input = ToolInput::object();
    if (tool_use_map != nullptr) {
        if (auto found = tool_use_map->find(tool_use_id); found != tool_use_map->end()) {
            tool_name = found->second.first;
            tool_input = found->second.second;
        }
    }

    ToolResultBlockSimple block{
        .tool_use_id = ToolUseID(std::move(tool_use_id)), .tool_name = tool_name, .is_error = is_error};
    bool is_code_check_content = false;
    if (is_tool_name_in_servers(tool_name)) {
        if (result.is_string()) {
            log::error("Tool result content is a string: {}", logged(result));
        } else {
            if (result.empty()) reader.fail("a code-check tool result has an empty content list");
            auto [telvo_content, summary] = parse_telvo_cli_content(result.front());
            block.content = std::move(telvo_content);
            block.invocation_string = std::move(summary);
            is_code_check_content = true;
        }
    }
    if (!is_code_check_content) {
        block.invocation_string = get_tool_invocation_string(tool_name, tool_input, &result);
        std::string text = result.is_string() ? result.get_ref<const std::string&>() : json::to_text(result);
        block.content = SimpleToolContent{
            .text = std::move(text), .tool_input = std::move(tool_input), .tool_content = std::move(result)};
    }
    return ParsedToolResultResponseSimple{.content_blocks =
                                              std::vector<ToolResultBlockSimple>{std::move(block)}};
}

// An entry tagged "[name] ..." ("[ede_diagnostic] result_type=user ..." of an interrupted run) is the
// program's own diagnostic: for the log, not for the person reading the failure.
bool is_diagnostic(std::string_view error) {
    const std::size_t end = error.find(']');
    if (!error.starts_with('[') || end == std::string_view::npos || end < 2) return false;
    return std::ranges::all_of(error.substr(1, end - 1),
                               [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

ParsedStreamEndResponse parse_end(const LineReader& reader, Json& line) {
    ParsedStreamEndResponse response;
    response.is_error = reader.optional_bool(line, "is_error").value_or(false);
    response.result = reader.optional_text(line, "result").value_or("");
    // Runs that end on an error (too many turns, a failure during execution) list their errors
    // instead of a result.
    if (Json* errors = reader.find(line, "errors");
        errors != nullptr && reader.find(line, "result") == nullptr) {
        if (!errors->is_array())
            reader.fail(fmt::format("errors must be a list, got {}", errors->type_name()));
        std::string joined;
        for (Json& error : *errors) {
            std::string text = reader.take_text(error, "errors[]");
            if (is_diagnostic(text)) {
                log::info("Claude Code's diagnostic of the run's end: {}", text);
                continue;
            }
            if (!joined.empty()) joined += "\n";
            joined += text;
        }
        response.is_error = true;
        response.result = std::move(joined);
    }
    response.status = reader.optional_text(line, "subtype").value_or("");
    response.duration_ms = reader.optional_number(line, "duration_ms").value_or(0.0);
    response.duration_api_ms = reader.optional_number(line, "duration_api_ms").value_or(0.0);
    response.num_turns = reader.optional_integer(line, "num_turns", "num_turns").value_or(0);
    response.session_id = reader.optional_text(line, "session_id").value_or("");
    response.total_cost_usd = reader.optional_number(line, "total_cost_usd").value_or(0.0);
    response.total_tokens = total_tokens_of(reader, reader.find(line, "usage"));
    return response;
}

// Python's str.strip() set, as far as a JSON line can begin or end with it.
bool is_blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

bool is_one_of(char c, std::string_view set) {
    return set.find(c) != std::string_view::npos;
}

bool is_digit_or_semicolon(char c) {
    return (c >= '0' && c <= '9') || c == ';';
}

// The length of the escape sequence at `at` (which holds ESC), or 0 when none starts there.
std::size_t escape_length(std::string_view text, std::size_t at) {
    const std::size_t size = text.size();
    if (at + 1 >= size) return 0;
    const char next = text[at + 1];
    if (next == '=' || next == '>') return 2;
    if (next != '[') return 0;
    std::size_t i = at + 2;
    const bool is_private = i < size && text[i] == '?';
    if (is_private) ++i;
    while (i < size && is_digit_or_semicolon(text[i])) ++i;
    if (i >= size) return 0;
    return is_one_of(text[i], is_private ? "hlHLdcE" : "mGKHfABCDhls") ? i + 1 - at : 0;
}

}  // namespace

StreamJsonParseError::StreamJsonParseError(std::string reason, std::string_view line)
    : ValueError(fmt::format("Invalid stream-json line: {}; the line starts with {}", reason,
                             quoted_literal(decode_utf8_lossy(line.substr(0, kLineStartSize))))),
      reason_(std::move(reason)),
      line_start_(decode_utf8_lossy(line.substr(0, kLineStartSize))) {}

MCPServerType get_mcp_server_type(std::string_view server_name) {
    return server_name == TELVO_CLI_INTERNAL_MCP_SERVER_NAME || server_name == TELVO_CLI_USER_MCP_SERVER_NAME
               ? MCPServerType::TELVO_CLI
               : MCPServerType::EXTERNAL;
}

std::string strip_ansi_escapes(std::string_view line) {
    std::string out;
    std::size_t escape = line.find('\x1b');
    if (escape == std::string_view::npos) return std::string(line);
    out.reserve(line.size());
    std::size_t copied = 0;
    while (escape != std::string_view::npos) {
        const std::size_t length = escape_length(line, escape);
        if (length > 0) {
            out.append(line.substr(copied, escape - copied));
            copied = escape + length;
        }
        escape = line.find('\x1b', length > 0 ? escape + length : escape + 1);
    }
    out.append(line.substr(copied));
    return out;
}

std::optional<std::pair<std::string, ParsedAgentResponseTypeSimple>> parse_claude_code_json_lines_simple(
    std::string_view line, const ToolUseMap* tool_use_map) {
    const std::string stripped = strip_ansi_escapes(line);
    std::string_view text = stripped;
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;

    const LineReader reader(line);
    Json parsed;
    try {
        parsed = json::parse_text(text, "stream-json line");
    } catch (const ValidationError& error) {
        // JSON with bytes that are not UTF-8 is JSON of the wrong shape, not a broken line.
        if (decode_utf8_lossy(text) != text) reader.fail("the line is not valid UTF-8");
        const auto& issue = error.issues().front();
        throw StreamJsonDecodeError(
            issue.location.empty() ? issue.message : fmt::format("{} at {}", issue.message, issue.location),
            line);
    }
    if (!parsed.is_object()) reader.fail(fmt::format("a line must be an object, got {}", parsed.type_name()));

    const Json* type = reader.find(parsed, "type");
    const Json* subtype = reader.find(parsed, "subtype");
    const std::string kind = type != nullptr && type->is_string() ? type->get<std::string>() : std::string();
    if (kind == "system" && subtype != nullptr && *subtype == "init") {
        return std::pair<std::string, ParsedAgentResponseTypeSimple>(kind, parse_init(reader, parsed));
    }
    if (kind == "assistant") {
        return std::pair<std::string, ParsedAgentResponseTypeSimple>(kind, parse_assistant(reader, parsed));
    }
    if (kind == "user") {
        return std::pair<std::string, ParsedAgentResponseTypeSimple>(
            kind, parse_user(reader, parsed, tool_use_map));
    }
    if (kind == "result") {
        return std::pair<std::string, ParsedAgentResponseTypeSimple>(kind, parse_end(reader, parsed));
    }
    log::debug("Unhandled message type: {} with subtype: {}", shown(type), shown(subtype));
    return std::nullopt;
}

namespace {

// The input's value under `key` as text: a string as it is, a missing key or null as the empty
// text, anything else as its JSON text.
std::string input_text(const ToolInput& input, std::string_view key) {
    if (!input.is_object()) return {};
    auto found = input.find(key);
    if (found == input.end() || found->is_null()) return {};
    if (found->is_string()) return found->get<std::string>();
    return json::to_text(*found);
}

}  // namespace

std::string get_tool_invocation_string(std::string_view tool_name, const ToolInput& tool_input,
                                       const json::Json* /*tool_result*/) {
    auto is_any = [&](std::initializer_list<std::string_view> names) {
        for (std::string_view name : names) {
            if (tool_name == name) return true;
        }
        return false;
    };
    if (is_any({"Read", "Write", "Edit", "MultiEdit"})) return input_text(tool_input, "file_path");
    if (tool_name == "Bash") return input_text(tool_input, "command");
    if (is_any({"Grep", "Glob"})) {
        std::string text = fmt::format("\"{}\"", input_text(tool_input, "pattern"));
        if (std::string path = input_text(tool_input, "path"); !path.empty()) text += " in " + path;
        return text;
    }
    if (tool_name == "LS") return input_text(tool_input, "path");
    if (is_any({"NotebookRead", "NotebookEdit"})) return input_text(tool_input, "notebook_path");
    if (tool_name == "WebFetch") return input_text(tool_input, "url");
    if (tool_name == "TodoRead") return "read todos";
    if (tool_name == "TodoWrite") {
        std::size_t count = 0;
        if (tool_input.is_object()) {
            if (auto todos = tool_input.find("todos"); todos != tool_input.end() && todos->is_array()) {
                count = todos->size();
            }
        }
        return fmt::format("update {} todos", count);
    }
    if (tool_name == "WebSearch") return input_text(tool_input, "query");
    if (tool_name == "Task") return input_text(tool_input, "description");
    if (tool_input.is_object()) {
        for (std::string_view key : {"path", "file_path", "command"}) {
            if (tool_input.contains(key)) return input_text(tool_input, key);
        }
    }
    return "tool invocation";
}

bool is_tool_name_in_servers(std::string_view tool_name) {
    for (std::string_view prefix : TELVO_CLI_MCP_TOOL_PREFIXES) {
        if (tool_name.starts_with(prefix) && tool_name.substr(prefix.size()).starts_with("__")) return true;
    }
    return false;
}

std::pair<TelvoCLIToolContent, std::string> parse_telvo_cli_content(const json::Json& tool_result) {
    auto failed = [&](const CaughtException& error) {
        log_exception(error, "Failed to parse telvo cli tool result {tool_result}",
                      fmt::arg("tool_result", logged(tool_result)));
        return std::pair<TelvoCLIToolContent, std::string>(TelvoCLIToolContent{},
                                                           "Failed to parse the tool results");
    };
    const Json* text = nullptr;
    if (tool_result.is_object()) {
        if (auto found = tool_result.find("text"); found != tool_result.end() && found->is_string())
            text = &*found;
    }
    if (text == nullptr) return failed(ValueError("The tool result has no text"));
    Json outputs;
    try {
        outputs = json::parse_text(text->get_ref<const std::string&>(), "telvo cli tool result");
    } catch (const ValidationError& error) {
        return failed(error);
    }
    // Valid JSON that is not a list says nothing about actions: treated as unreadable.
    if (!outputs.is_array()) return failed(ValueError("The tool result is not a list of action outputs"));

    TelvoCLIToolContent content;
    std::size_t output_count = 0;
    for (const Json& element : outputs) {
        try {
            content.action_outputs.push_back(model_load<ActionOutput>(element));
            output_count += content.action_outputs.back().outputs.size();
        } catch (const std::exception&) {
            // Ids of the wrong form fail with their own error, not a ValidationError.
            log_exception(std::current_exception(), "Failed to parse action output {action_output_dict}",
                          fmt::arg("action_output_dict", logged(element)));
        }
    }
    std::string summary =
        content.action_outputs.size() == 1
            ? fmt::format("Telvo CLI action '{}' found", content.action_outputs.front().command)
            : fmt::format("Executed {} Telvo CLI actions and received {} outputs",
                          content.action_outputs.size(), output_count);
    return {std::move(content), std::move(summary)};
}

}  // namespace drovanel
