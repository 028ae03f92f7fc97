#include "agents/claude_code/claude_session_files.hpp"

#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agents/claude_code/claude_json_lines.hpp"
#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "core/text/utf8.hpp"
#include "core/utils/text.hpp"
#include "interfaces/environments/environment_errors.hpp"

namespace drovanel {
namespace {

using json::Json;

constexpr std::string_view kRepairSuffix = ".repair";
constexpr std::size_t kLoggedHistoryLineSize = 300;

std::string session_log_path(Environment& environment, const std::string& session_id) {
    return environment.get_claude_jsonl_path() + "/" + session_id + ".jsonl";
}

std::vector<std::string> split_log_lines(const std::string& content) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= content.size()) {
        const std::size_t end = std::min(content.find('\n', start), content.size());
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The log's lines: its text with surrounding white space removed, split at line feeds. None when
// the log does not exist.
std::optional<std::vector<std::string>> read_log_lines(Environment& environment,
                                                       const std::string& session_id) {
    if (!is_well_formed_session_id(session_id)) {
        log::warning("Session id {} is not valid: only letters, digits and dashes make one",
                     quoted_literal(decode_utf8_lossy(truncate_string(session_id, kLoggedHistoryLineSize))));
        return std::nullopt;
    }
    const std::string path = session_log_path(environment, session_id);
    // Read without asking first whether it exists: the read answers that in the same exec.
    std::string content;
    try {
        content = environment.read_file(path);
    } catch (const FileNotFoundEnvironmentError&) {
        log::info("Session id {} is not valid because the file {} does not exist", session_id, path);
        return std::nullopt;
    }
    return split_log_lines(strip_whitespace(content));
}

std::optional<Json> parse_log_line(std::string_view line) {
    try {
        return json::parse_text(line, "session log line");
    } catch (const ValidationError&) {
        return std::nullopt;
    }
}

std::string shown_history_line(std::string_view line) {
    return quoted_literal(decode_utf8_lossy(truncate_string(line, kLoggedHistoryLineSize)));
}

// The ids of the tool uses and tool results a parsed log line holds.
std::set<std::string> tool_ids_of(const Json& line) {
    std::set<std::string> ids;
    if (!line.is_object()) return ids;
    const auto message = line.find("message");
    if (message == line.end() || !message->is_object()) return ids;
    const auto content = message->find("content");
    if (content == message->end() || !content->is_array()) return ids;
    for (const Json& block : *content) {
        if (!block.is_object()) continue;
        for (const char* key : {"id", "tool_use_id"}) {
            const auto id = block.find(key);
            const auto type = block.find("type");
            if (id != block.end() && id->is_string() && type != block.end() &&
                (*type == "tool_use" || *type == "tool_result")) {
                ids.insert(id->get<std::string>());
            }
        }
    }
    return ids;
}

struct ToolCalls {
    std::set<std::string> started;
    std::set<std::string> completed;
};

ToolCalls find_tool_calls(const std::vector<std::string>& lines) {
    ToolCalls calls;
    for (const std::string& line : lines) {
        if (strip_whitespace(line).empty()) continue;
        std::optional<ParsedAgentResponseType> parsed;
        try {
            parsed = parse_claude_code_json_lines(line);
        } catch (const StreamJsonDecodeError&) {
            log::info("Skipping malformed history line {}", shown_history_line(line));
            continue;
        } catch (const std::exception& error) {
            log::info("Could not successfully parse user line: {}, {}", shown_history_line(line),
                      error.what());
            continue;
        }
        if (!parsed) continue;
        if (const auto* assistant = std::get_if<ParsedAssistantResponse>(&*parsed)) {
            for (const auto& block : *assistant->content_blocks) {
                if (const auto* use = std::get_if<ToolUseBlock>(&block)) calls.started.insert(use->id.str());
            }
        } else if (const auto* result = std::get_if<ParsedToolResultResponse>(&*parsed)) {
            for (const auto& block : *result->content_blocks) calls.completed.insert(block.tool_use_id.str());
        }
    }
    log::info("Started {} tool use ids: {}", calls.started.size(), calls.started);
    log::info("Completed {} tool use ids: {}", calls.completed.size(), calls.completed);
    return calls;
}

// Ids are matched as JSON strings, so that "toolu_1" does not match "toolu_10".
bool contains_any(const std::string& line, const std::set<std::string>& ids) {
    for (const std::string& id : ids) {
        if (line.find('"' + id + '"') != std::string::npos) return true;
    }
    return false;
}

// Drops the lines that mention a removed id; the calls and results those lines held go too, so
// that no kept result lacks its call and no kept call lacks its result.
std::vector<std::string> drop_tool_calls(std::vector<std::string> lines, std::set<std::string> removed_ids) {
    bool is_changed = true;
    while (is_changed) {
        is_changed = false;
        std::vector<std::string> kept;
        for (std::string& line : lines) {
            if (!contains_any(line, removed_ids)) {
                kept.push_back(std::move(line));
                continue;
            }
            if (const auto parsed = parse_log_line(line)) {
                for (const std::string& id : tool_ids_of(*parsed))
                    is_changed |= removed_ids.insert(id).second;
            }
        }
        lines = std::move(kept);
    }
    return lines;
}

// Each line's parent becomes the line kept before it; lines that are not JSON go.
std::string rechain(const std::vector<std::string>& lines) {
    std::string content;
    Json previous_uuid = nullptr;
    for (const std::string& line : lines) {
        if (strip_whitespace(line).empty()) continue;
        std::optional<Json> parsed = parse_log_line(line);
        if (!parsed) {
            log::info("Skipping malformed line {}", shown_history_line(line));
            continue;
        }
        if (!parsed->is_object() || !parsed->contains("uuid")) {
            content += line + "\n";
            continue;
        }
        (*parsed)["parentUuid"] = previous_uuid;
        previous_uuid = (*parsed)["uuid"];
        content += json::to_text(*parsed) + "\n";
    }
    return content;
}

}  // namespace

bool is_well_formed_session_id(std::string_view session_id) {
    if (session_id.empty()) return false;
    for (char c : session_id) {
        const bool is_allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!is_allowed) return false;
    }
    return true;
}

bool is_session_id_valid(const std::string& session_id, Environment& environment, bool is_session_running) {
    const auto lines = read_log_lines(environment, session_id);
    if (!lines) return false;
    for (const std::string& line : *lines) {
        const std::optional<Json> parsed = parse_log_line(line);
        if (!parsed) {
            if (is_session_running) {
                log::debug(
                    "Skipping malformed history line {} - this may happen if the agent is still working",
                    shown_history_line(line));
                continue;
            }
            log::debug("Found malformed history line {} - this should not happen", shown_history_line(line));
            return false;
        }
        if (parsed->is_object()) {
            const auto found = parsed->find("sessionId");
            if (found != parsed->end() && *found == session_id) return true;
        }
    }
    return false;
}

void cancel_pending_claude_tool_calls(Environment& environment, const std::string& session_id) {
    const auto lines = read_log_lines(environment, session_id);
    if (!lines) return;
    const ToolCalls calls = find_tool_calls(*lines);
    std::set<std::string> unfinished;
    for (const std::string& id : calls.started) {
        if (!calls.completed.contains(id)) unfinished.insert(id);
    }
    if (unfinished.empty()) return;
    log::info("Uncompleted Tool Calls detected: {}. Surgically removing these lines.", unfinished);
    const std::string content = rechain(drop_tool_calls(*lines, unfinished));
    environment.write_atomically(session_log_path(environment, session_id), kRepairSuffix, content);
}

}  // namespace drovanel
