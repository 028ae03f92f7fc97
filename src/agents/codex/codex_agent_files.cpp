#include "agents/codex/codex_agent_files.hpp"

#include <cstdlib>
#include <set>
#include <sstream>

#include "agents/claude_code/claude_session_files.hpp"
#include "agents/common/state_files.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/utils/text.hpp"

namespace drovanel {
namespace codex_agent_files_detail {

using json::Json;

constexpr std::size_t kLoggedIdSize = 100;

std::string codex_folder(Environment& environment) {
    return environment.get_container_user_home_directory() + "/.codex";
}

}  // namespace codex_agent_files_detail

void populate_codex_settings(Environment& environment) {
    log::info("Populating codex settings");
    const char* key = std::getenv("OPENAI_API_KEY");
    const json::Json auth = {{"OPENAI_API_KEY", key != nullptr ? json::Json(key) : json::Json(nullptr)}};
    const std::string folder = codex_agent_files_detail::codex_folder(environment);
    write_private_file(environment, folder + "/auth.json", auth.dump());
    environment.write_atomically(
        folder + "/config.toml", ".tmp",
        "[projects.\"" + std::string(kCodexWorkspacePath) + "\"]\ntrust_level = \"trusted\"\n");
}

std::vector<std::string> get_codex_command(std::string_view instructions_file,
                                           std::string_view /*system_prompt*/,
                                           const std::optional<std::string>& session_id) {
    std::string script =
        "codex exec --json --sandbox danger-full-access --dangerously-bypass-approvals-and-sandbox";
    if (session_id) {
        if (is_well_formed_session_id(*session_id)) {
            script += " resume " + shell_quote(*session_id);
        } else {
            log::warning(
                "Not resuming session {}: only letters, digits and dashes make a session id",
                quoted_literal(truncate_string(*session_id, codex_agent_files_detail::kLoggedIdSize)));
        }
    }
    script += " < " + shell_quote(instructions_file);
    return {"bash", "-c", script};
}

std::optional<std::string> get_codex_session_file_path(Environment& environment,
                                                       const std::string& session_id) {
    if (!is_well_formed_session_id(session_id)) return std::nullopt;
    const std::string sessions = codex_agent_files_detail::codex_folder(environment) + "/sessions";
    if (!environment.exists(sessions)) return std::nullopt;
    // The id has no glob characters; the newest match first.
    const FinishedProcess found =
        environment.run_process_to_completion({"find", environment.to_host_path(sessions), "-type", "f",
                                               "-name", "*" + session_id + "*.jsonl", "-printf", "%T@ %p\\n"},
                                              {.is_checked = false});
    if (found.returncode != 0) {
        log::warning("Failed to find session file {}: {}", session_id, found.stderr);
        return std::nullopt;
    }
    std::optional<std::pair<double, std::string>> newest;
    std::istringstream lines(found.stdout);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const double time = std::strtod(line.c_str(), nullptr);
        if (!newest || time > newest->first) newest = std::pair{time, line.substr(space + 1)};
    }
    if (!newest) return std::nullopt;
    return environment.to_environment_path(newest->second);
}

void cancel_pending_codex_tool_calls(Environment& environment, const std::string& session_id) {
    const std::optional<std::string> path = get_codex_session_file_path(environment, session_id);
    if (!path) {
        const std::string id =
            quoted_literal(truncate_string(session_id, codex_agent_files_detail::kLoggedIdSize));
        log::info("Session id {} is not valid because the file {} does not exist", id,
                  codex_agent_files_detail::codex_folder(environment) + "/sessions/*" + id + "*.jsonl");
        return;
    }
    std::vector<std::string> lines;
    std::istringstream text(environment.read_file(*path));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    if (lines.empty()) return;

    // The command execution of each line, by its item id, when it has one.
    std::vector<std::optional<std::string>> item_ids(lines.size());
    std::set<std::string> started;
    std::set<std::string> completed;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const json::Json parsed = json::Json::parse(lines[i], nullptr, false);
        if (parsed.is_discarded()) {
            log::info("Failed to decode line {}",
                      truncate_string(lines[i], codex_agent_files_detail::kLoggedIdSize));
            continue;
        }
        if (!parsed.is_object() || !parsed.contains("item") || !parsed["item"].is_object()) continue;
        const json::Json& item = parsed["item"];
        if (item.contains("id") && item["id"].is_string()) item_ids[i] = item["id"].get<std::string>();
        if (item.value("type", json::Json()) != "command_execution" || !item_ids[i]) continue;
        const json::Json type = parsed.value("type", json::Json());
        if (type == "item.started") started.insert(*item_ids[i]);
        if (type == "item.completed") completed.insert(*item_ids[i]);
    }
    std::set<std::string> unmatched;
    for (const std::string& id : started) {
        if (!completed.contains(id)) unmatched.insert(id);
    }
    for (const std::string& id : completed) {
        if (!started.contains(id)) unmatched.insert(id);
    }
    std::string kept;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (item_ids[i] && unmatched.contains(*item_ids[i])) continue;
        kept += lines[i] + "\n";
    }
    environment.write_atomically(*path, ".tmp", kept);
}

}  // namespace drovanel
