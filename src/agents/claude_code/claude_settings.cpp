#include "agents/claude_code/claude_settings.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/common/state_files.hpp"
#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/utils/files.hpp"
#include "interfaces/agents/claude_code_layout.hpp"
#include "interfaces/claude_code/stream_json.hpp"
#include "providers/common/tool_readiness.hpp"

namespace drovanel {
namespace claude_settings_detail {

namespace fs = std::filesystem;
using json::Json;

// The same in every environment: Claude Code only needs some session id in the entry.
constexpr std::string_view kLastSessionId = "3f6c2a1e-8d4b-4e7f-9a5c-1b2d3e4f5a6b";
constexpr std::string_view kTelvoCli = "telvo-cli.sh";
constexpr std::string_view kTelvoCliLog = "--log-to-file=/tmp/telvo-cli.log";
// Keys of the host file that never travel into a container: the other projects (with their
// histories and per-project MCP secrets) go, the workspace entry is built afresh.
constexpr std::string_view kHostOnlyKeys[] = {"primaryApiKey", "oauthAccount"};

Json mcp_server(std::string_view workspace_path, std::vector<std::string> config_arguments) {
    std::vector<std::string> arguments{std::string(kTelvoCliLog), "mcp", "--project-path",
                                       std::string(workspace_path)};
    arguments.insert(arguments.end(), std::make_move_iterator(config_arguments.begin()),
                     std::make_move_iterator(config_arguments.end()));
    arguments.insert(arguments.end(), {"--transport", "stdio"});
    Json server = Json::object();
    server["command"] = kTelvoCli;
    server["args"] = arguments;
    server["env"] = Json::object();
    return server;
}

Json project_entry(std::string_view workspace_path) {
    Json servers = Json::object();
    servers[std::string(TELVO_CLI_INTERNAL_MCP_SERVER_NAME)] =
        mcp_server(workspace_path, {"--use-internal-config"});
    servers[std::string(TELVO_CLI_USER_MCP_SERVER_NAME)] =
        mcp_server(workspace_path, {"--config", fmt::format("{}/tools.toml", workspace_path)});
    Json entry = Json::object();
    entry["allowedTools"] = Json::array();
    entry["history"] = Json::array();
    entry["dontCrawlDirectory"] = false;
    entry["mcpContextUris"] = Json::array();
    entry["mcpServers"] = std::move(servers);
    entry["enabledMcpjsonServers"] = Json::array();
    entry["disabledMcpjsonServers"] = Json::array();
    entry["hasTrustDialogAccepted"] = true;
    entry["ignorePatterns"] = Json::array();
    entry["projectOnboardingSeenCount"] = 1;
    entry["hasClaudeMdExternalIncludesApproved"] = false;
    entry["hasClaudeMdExternalIncludesWarningShown"] = false;
    entry["lastCost"] = 0;
    entry["lastAPIDuration"] = 0;
    entry["lastDuration"] = 3172;
    entry["lastLinesAdded"] = 0;
    entry["lastLinesRemoved"] = 0;
    entry["lastTotalInputTokens"] = 0;
    entry["lastTotalOutputTokens"] = 0;
    entry["lastTotalCacheCreationInputTokens"] = 0;
    entry["lastTotalCacheReadInputTokens"] = 0;
    entry["lastSessionId"] = kLastSessionId;
    entry["bypassPermissionsModeAccepted"] = true;
    return entry;
}

Json api_key_responses(const std::vector<std::string>& approved) {
    Json responses = Json::object();
    responses["approved"] = approved;
    responses["rejected"] = Json::array();
    return responses;
}

Json config_template(std::string_view workspace_path) {
    Json projects = Json::object();
    projects[std::string(workspace_path)] = project_entry(workspace_path);
    Json config = Json::object();
    config["numStartups"] = 3;
    config["theme"] = "light";
    config["customApiKeyResponses"] = api_key_responses({});
    config["firstStartTime"] = "2025-06-10T21:50:05.520Z";
    config["projects"] = std::move(projects);
    config["isQualifiedForDataSharing"] = false;
    config["hasCompletedOnboarding"] = true;
    config["lastOnboardingVersion"] = "1.0.17";
    config["recommendedSubscription"] = "";
    config["subscriptionNoticeCount"] = 0;
    config["hasAvailableSubscription"] = false;
    return config;
}

// The key's last characters, as Claude Code compares them; a shorter key whole.
std::string key_suffix(const Secret& key) {
    const std::string& text = key.unwrap();
    return text.size() <= API_KEY_SUFFIX_LENGTH ? text : text.substr(text.size() - API_KEY_SUFFIX_LENGTH);
}

Json build_claude_global_config(const std::optional<Json>& host_config, std::string_view workspace_path,
                                const AnthropicCredentials& anthropic_credentials) {
    Json config;
    if (host_config) {
        if (!host_config->is_object() || !host_config->contains("projects") ||
            !host_config->at("projects").is_object()) {
            throw ValueError(
                "The Claude configuration ~/.claude.json must be a JSON object with a \"projects\" object");
        }
        config = *host_config;
        for (const std::string_view key : kHostOnlyKeys) config.erase(std::string(key));
        Json projects = Json::object();
        projects[std::string(workspace_path)] = project_entry(workspace_path);
        config["projects"] = std::move(projects);
    } else {
        config = config_template(workspace_path);
    }
    config["customApiKeyResponses"] = std::visit(
        [](const auto& credentials) {
            using Kind = std::decay_t<decltype(credentials)>;
            if constexpr (std::is_same_v<Kind, AnthropicApiKey>) {
                return api_key_responses({key_suffix(credentials.anthropic_api_key)});
            } else if constexpr (std::is_same_v<Kind, AWSBedrockApiKey>) {
                return api_key_responses({key_suffix(credentials.bedrock_api_key)});
            } else {
                return api_key_responses({});
            }
        },
        anthropic_credentials);
    config["hasCompletedOnboarding"] = true;
    return config;
}

std::optional<Json> read_host_claude_config() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    const fs::path path = fs::path(home) / ".claude.json";
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    log::info("Found existing claude config path at {}", path.string());
    std::ostringstream text;
    text << file.rdbuf();
    // The parser's message names only the position: the file holds the user's secrets.
    Json parsed = Json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded()) throw ValueError(fmt::format("{} is not valid JSON", path.string()));
    return parsed;
}

std::string claude_credentials_file_text(const AnthropicCredentials& anthropic_credentials) {
    if (const auto* oauth = std::get_if<ClaudeOauthCredentials>(&anthropic_credentials)) {
        return oauth->convert_to_claude_code_credentials_json();
    }
    // Empty rather than absent, so that no earlier subscription credentials stay behind.
    return "";
}

std::string tool_readiness_hook_command(std::string_view marker_path) {
    return fmt::format("{} {}", kToolReadinessScript, shell_quote(marker_path));
}

// Python's names of JSON types, as the errors have always said them.
std::string_view python_type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object:
            return "dict";
        case Json::value_t::array:
            return "list";
        case Json::value_t::string:
            return "str";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "int";
        case Json::value_t::number_float:
            return "float";
        default:
            return "NoneType";
    }
}

bool is_readiness_entry(const Json& entry) {
    if (!entry.is_object()) return false;
    const auto matcher = entry.find("matcher");
    const auto hooks = entry.find("hooks");
    if (matcher == entry.end() || *matcher != "*" || hooks == entry.end() || !hooks->is_array() ||
        hooks->empty()) {
        return false;
    }
    const Json& first = hooks->front();
    if (!first.is_object()) return false;
    const auto command = first.find("command");
    return command != first.end() && command->is_string() &&
           command->get_ref<const std::string&>().find(kToolReadinessScript) != std::string::npos;
}

Json merge_tool_readiness_hook(const std::optional<Json>& existing, std::string_view marker_path,
                               int timeout_seconds) {
    Json settings = existing.value_or(Json::object());
    if (!settings.is_object()) {
        throw TypeError(
            fmt::format("Expected existing settings to be a dict, got {}", python_type_name(settings)));
    }
    Json hooks = settings.contains("hooks") ? settings["hooks"] : Json::object();
    if (!hooks.is_object()) {
        throw TypeError(fmt::format("Expected hooks to be a dict, got {}", python_type_name(hooks)));
    }
    const Json pre_tool_use = hooks.contains("PreToolUse") ? hooks["PreToolUse"] : Json::array();
    if (!pre_tool_use.is_array()) {
        throw TypeError(
            fmt::format("Expected PreToolUse to be a list, got {}", python_type_name(pre_tool_use)));
    }
    Json entries = Json::array();
    for (const Json& entry : pre_tool_use) {
        if (!is_readiness_entry(entry)) entries.push_back(entry);
    }
    Json command = Json::object();
    command["type"] = "command";
    command["command"] = tool_readiness_hook_command(marker_path);
    command["env"] = Json::object({{"DROVANEL_TOOL_READINESS_TIMEOUT", std::to_string(timeout_seconds)}});
    Json readiness = Json::object();
    readiness["matcher"] = "*";
    readiness["hooks"] = Json::array({std::move(command)});
    entries.push_back(std::move(readiness));
    hooks["PreToolUse"] = std::move(entries);
    settings["hooks"] = std::move(hooks);
    return settings;
}

}  // namespace claude_settings_detail

void populate_claude_settings(Environment& environment, const AnthropicCredentials& anthropic_credentials) {
    AgentFiles files(environment);
    populate_claude_settings(files, anthropic_credentials);
}

void populate_claude_settings(AgentFiles& files, const AnthropicCredentials& anthropic_credentials) {
    using namespace claude_settings_detail;
    Environment& environment = files.environment();
    log::info("Populating claude settings");
    const std::optional<json::Json> host_config = read_host_claude_config();
    if (!host_config) log::info("Generating new claude config");
    const std::string workspace = environment.to_host_path(environment.get_workspace_path());
    const json::Json config = build_claude_global_config(host_config, workspace, anthropic_credentials);
    const std::string home = environment.get_container_user_home_directory();
    files.write_private(fmt::format("{}/{}/.credentials.json", home, CLAUDE_DIRECTORY),
                        claude_credentials_file_text(anthropic_credentials));
    files.write_private(home + "/.claude.json", config_detail::dump_spaced_json(config));
    log::info("Populated claude settings");
}

void configure_tool_readiness_hook(Environment& environment, int timeout_seconds) {
    using namespace claude_settings_detail;
    log::info("Configuring tool readiness hook (timeout: {}s)", timeout_seconds);
    const std::string claude_folder =
        fmt::format("{}/{}", environment.get_container_user_home_directory(), CLAUDE_DIRECTORY);
    const std::string settings_path = fmt::format("{}/{}", claude_folder, CLAUDE_GLOBAL_SETTINGS_FILENAME);
    std::optional<json::Json> existing;
    try {
        const std::string text = environment.read_file(settings_path);
        existing = json::Json::parse(text, nullptr, false);
        if (existing->is_discarded()) throw ValueError(fmt::format("{} is not valid JSON", settings_path));
    } catch (const FileNotFoundEnvironmentError&) {
        existing.reset();
    }
    const json::Json settings = merge_tool_readiness_hook(
        existing, environment.to_host_path(std::string(kReadyFile)), timeout_seconds);
    // Staged in a folder only this user can read, which goes with the scope.
    const TemporaryFolder staging;
    const fs::path staged = staging.path() / CLAUDE_GLOBAL_SETTINGS_FILENAME;
    {
        std::ofstream out(staged, std::ios::binary);
        out << settings.dump(2, ' ', true);
        if (!out.flush()) throw EnvironmentFailure(fmt::format("Failed to stage {}", staged.string()));
    }
    environment.run_process_to_completion({"mkdir", "-p", environment.to_host_path(claude_folder)});
    environment.copy_from_local(staged, settings_path, false);
    log::info("Tool readiness hook configured successfully at {}", settings_path);
}

}  // namespace drovanel
