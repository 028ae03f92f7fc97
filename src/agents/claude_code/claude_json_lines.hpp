#pragma once

// One line of Claude Code's stream-json output as the agent consumes it: the line parser's response
// with tool results made generic, diffs of file edits or the code-check tool's content, and the
// compaction summary; and the init line's MCP tools grouped by server.
//
//   ToolUseMap tool_uses;   // the caller adds the tool uses of every assistant response
//   auto parsed = parse_claude_code_json_lines(line, &tool_uses, &diff_tracker);   // StreamJsonDecodeError
//   auto servers = parse_mcp_tools_by_server(init.tools, *init.mcp_servers);

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/diff_tracker.hpp"
#include "interfaces/agents/agent_config.hpp"
#include "interfaces/claude_code/parsed_responses.hpp"
#include "interfaces/claude_code/stream_json.hpp"

namespace drovanel {

// A longer line is dropped with a warning rather than parsed: no real output line comes near it.
inline constexpr std::size_t kMaxStreamJsonLineBytes = 64 * 1024 * 1024;

// The response of one output line, or absent: blank lines, kinds that are not handled, assistant
// lines without a shown block, plain user text, and (logged as warnings) JSON of the wrong shape.
// StreamJsonDecodeError for a line that is not JSON. With `is_compacting`, a user text line is the
// compaction summary, unless it is the echo of a local command.
std::optional<ParsedAgentResponseType> parse_claude_code_json_lines(std::string_view line,
                                                                    const ToolUseMap* tool_use_map = nullptr,
                                                                    DiffTracker* diff_tracker = nullptr,
                                                                    bool is_compacting = false);

// Every server of `mcp_servers` (name -> status), in its order, with its kind and the tools named
// for it ("mcp__<server>__<tool>"). A tool of a server not in the map is logged and skipped.
std::map<std::string, MCPServerInfo> parse_mcp_tools_by_server(
    const std::vector<std::string>& tools, const std::map<std::string, std::string>& mcp_servers);

}  // namespace drovanel
