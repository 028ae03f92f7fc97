#pragma once

// One line of Claude Code's stream-json output (`claude -p ... --output-format stream-json`) into a
// parsed response: the session's start, an assistant message, a user line (text or a tool result)
// or the end of the run. Also the one-line description of a tool call and the reading of the
// code-check tool's results.
//
// The lines come from a program we do not control: any line gives a response, null, or a
// StreamJsonParseError carrying the start of the line; never anything else.
//
//   ToolUseMap tool_uses;   // filled by the caller from the ToolUseBlocks of earlier lines
//   if (auto parsed = parse_claude_code_json_lines_simple(line, &tool_uses)) {
//       auto& [type, response] = *parsed;   // "assistant", ParsedAssistantResponse
//   }

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/errors/errors.hpp"
#include "interfaces/agents/agent_config.hpp"
#include "interfaces/chat/content_blocks.hpp"
#include "interfaces/claude_code/parsed_responses.hpp"

namespace drovanel {

// The code-check tool behind its internal configuration, and behind the user's tools file.
inline constexpr std::string_view TELVO_CLI_INTERNAL_MCP_SERVER_NAME = "telvo";
inline constexpr std::string_view TELVO_CLI_USER_MCP_SERVER_NAME = "telvo_tools";
inline constexpr std::array<std::string_view, 2> TELVO_CLI_MCP_TOOL_PREFIXES = {"mcp__telvo",
                                                                                "mcp__telvo_tools"};

// TELVO_CLI for the two servers of the code-check tool, EXTERNAL for any other.
MCPServerType get_mcp_server_type(std::string_view server_name);

// Tool-use id -> (tool name, tool input), from the ToolUseBlocks of earlier assistant lines.
using ToolUseMap = std::unordered_map<std::string, std::pair<std::string, ToolInput>>;

// A line that is not JSON, or JSON without what its kind needs.
class StreamJsonParseError : public ValueError {
  public:
    // Keeps at most this many bytes of the line.
    static constexpr std::size_t kLineStartSize = 200;

    StreamJsonParseError(std::string reason, std::string_view line);

    const std::string& reason() const { return reason_; }
    // The line's first bytes, invalid UTF-8 replaced.
    const std::string& line_start() const { return line_start_; }

  private:
    std::string reason_;
    std::string line_start_;
};

// A line that is not JSON text at all (a crash message, a cut-off line), as opposed to JSON of the
// wrong shape.
class StreamJsonDecodeError : public StreamJsonParseError {
  public:
    using StreamJsonParseError::StreamJsonParseError;
};

// The line without terminal escape sequences: ESC "[" digits or ";" then one of m G K H f A B C D
// h l s; ESC "[?" digits or ";" then one of h l H L d c E; ESC "=" and ESC ">".
std::string strip_ansi_escapes(std::string_view line);

// Null for a blank line and for kinds that are not handled (logged at debug level); else the
// line's `type` and its response.
std::optional<std::pair<std::string, ParsedAgentResponseTypeSimple>> parse_claude_code_json_lines_simple(
    std::string_view line, const ToolUseMap* tool_use_map = nullptr);

// The one-line description of a tool call shown beside its result. `tool_result` is not used.
std::string get_tool_invocation_string(std::string_view tool_name, const ToolInput& tool_input,
                                       const json::Json* tool_result = nullptr);

// Whether the tool belongs to one of the two code-check servers ("mcp__telvo__verify").
bool is_tool_name_in_servers(std::string_view tool_name);

// The code-check tool's result from the first element of its content (an object with `text`), and
// its one-line summary. Never throws: bad results degrade to skipped outputs or an empty content
// with a failure summary.
std::pair<TelvoCLIToolContent, std::string> parse_telvo_cli_content(const json::Json& tool_result);

}  // namespace drovanel
