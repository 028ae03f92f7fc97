#include "agents/claude_code/claude_json_lines.hpp"

#include <algorithm>
#include <utility>

#include "agents/common/agent_constants.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/utils/text.hpp"

namespace drovanel {
namespace {

constexpr std::string_view kLocalCommandOutputTag = "<local-command-stdout>";
constexpr std::size_t kLoggedLineSize = 500;

bool is_file_change_tool(std::string_view tool_name) {
    return std::find(FILE_CHANGE_TOOL_NAMES.begin(), FILE_CHANGE_TOOL_NAMES.end(), tool_name) !=
           FILE_CHANGE_TOOL_NAMES.end();
}

std::string input_file_path(const ToolInput& input) {
    if (!input.is_object()) return {};
    const auto found = input.find("file_path");
    return found != input.end() && found->is_string() ? found->get<std::string>() : std::string();
}

ToolResultContentType load_content(const ToolResultBlockSimple& block, DiffTracker* diff_tracker) {
    if (const auto* telvo = std::get_if<TelvoCLIToolContent>(&block.content)) return *telvo;
    const auto& simple = std::get<SimpleToolContent>(block.content);
    if (diff_tracker != nullptr && is_file_change_tool(block.tool_name)) {
        // The call is answered whatever the tracker can read: without its diff if need be.
        try {
            const auto diff = diff_tracker->compute_diff_for_tool(block.tool_name, simple.tool_input);
            if (diff && !diff->empty()) {
                return DiffToolContent{.diff = *diff, .file_path = input_file_path(simple.tool_input)};
            }
        } catch (const std::exception& error) {
            log::info("No diff for the {} result {}: {}", block.tool_name, block.tool_use_id.str(),
                      error.what());
        }
    }
    return GenericToolContent{.text = simple.text};
}

std::optional<ParsedAgentResponseType> load_tool_result(const ParsedToolResultResponseSimple& response,
                                                        DiffTracker* diff_tracker) {
    try {
        if (!response.content_blocks || response.content_blocks->size() != 1) {
            throw ValueError("A tool result response must hold exactly one block");
        }
        const ToolResultBlockSimple& block = response.content_blocks->front();
        ToolResultBlock loaded{.tool_use_id = block.tool_use_id,
                               .tool_name = block.tool_name,
                               .invocation_string = block.invocation_string,
                               .content = load_content(block, diff_tracker),
                               .is_error = block.is_error};
        return ParsedToolResultResponse{.content_blocks = std::vector<ToolResultBlock>{std::move(loaded)}};
    } catch (const std::exception&) {
        log_exception(std::current_exception(), "Error loading content for tool result message");
        return std::nullopt;
    }
}

std::optional<ParsedAgentResponseType> compaction_summary(const ParsedUserResponse& response) {
    const TextBlock* text = nullptr;
    if (response.content_blocks && !response.content_blocks->empty()) {
        text = std::get_if<TextBlock>(&response.content_blocks->front());
    }
    if (text == nullptr) {
        log::warning("A user line during compaction has no text block first: skipped");
        return std::nullopt;
    }
    if (text->text.find(kLocalCommandOutputTag) != std::string::npos) return std::nullopt;
    return ParsedCompactionSummaryResponse{.content = *text};
}

}  // namespace

std::optional<ParsedAgentResponseType> parse_claude_code_json_lines(std::string_view line,
                                                                    const ToolUseMap* tool_use_map,
                                                                    DiffTracker* diff_tracker,
                                                                    bool is_compacting) {
    if (line.size() > kMaxStreamJsonLineBytes) {
        log::warning("Skipping a stream-json line of {} bytes, more than {}", line.size(),
                     kMaxStreamJsonLineBytes);
        return std::nullopt;
    }
    std::optional<std::pair<std::string, ParsedAgentResponseTypeSimple>> parsed;
    try {
        parsed = parse_claude_code_json_lines_simple(line, tool_use_map);
    } catch (const StreamJsonDecodeError&) {
        throw;
    } catch (const StreamJsonParseError& error) {
        log::warning("Skipping a stream-json line of an unexpected shape: {}", error.what());
        return std::nullopt;
    } catch (const std::exception& error) {
        log::warning("Skipping a stream-json line that could not be read ({}): {}", error.what(),
                     truncate_string(line, kLoggedLineSize));
        return std::nullopt;
    }
    if (!parsed) return std::nullopt;

    return std::visit(
        [&](auto& response) -> std::optional<ParsedAgentResponseType> {
            using T = std::decay_t<decltype(response)>;
            if constexpr (std::is_same_v<T, ParsedUserResponse>) {
                if (is_compacting) return compaction_summary(response);
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, ParsedToolResultResponseSimple>) {
                if (is_compacting) {
                    log::warning("A tool result during compaction: skipped");
                    return std::nullopt;
                }
                return load_tool_result(response, diff_tracker);
            } else if constexpr (std::is_same_v<T, ParsedAssistantResponse>) {
                // Thinking alone: nothing to show.
                if (!response.content_blocks || response.content_blocks->empty()) return std::nullopt;
                return std::move(response);
            } else {
                return std::move(response);
            }
        },
        parsed->second);
}

std::map<std::string, MCPServerInfo> parse_mcp_tools_by_server(
    const std::vector<std::string>& tools, const std::map<std::string, std::string>& mcp_servers) {
    std::map<std::string, std::vector<std::string>> tools_by_server;
    for (const auto& [name, status] : mcp_servers) tools_by_server[name];
    for (const std::string& tool : tools) {
        if (!tool.starts_with("mcp__")) continue;
        const std::string_view rest = std::string_view(tool).substr(5);
        const std::size_t separator = rest.find("__");
        if (separator == std::string_view::npos) continue;
        const std::string server(rest.substr(0, separator));
        const std::string tool_name(rest.substr(separator + 2));
        const auto found = tools_by_server.find(server);
        if (found == tools_by_server.end()) {
            log::warning("Found MCP tool '{}' for unknown server '{}'", tool, server);
            continue;
        }
        found->second.push_back(tool_name);
    }
    std::map<std::string, MCPServerInfo> servers;
    for (const auto& [name, status] : mcp_servers) {
        servers.emplace(name, MCPServerInfo{.status = status,
                                            .server_type = get_mcp_server_type(name),
                                            .tools = std::move(tools_by_server[name])});
    }
    return servers;
}

}  // namespace drovanel
