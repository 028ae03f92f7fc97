#pragma once

// Claude Code reads its configuration, credentials and hooks from the container user's home folder.
// These write them into a task's environment: the global configuration `<home>/.claude.json` (with
// the workspace's project entry and its two MCP servers), the credentials file
// `<home>/.claude/.credentials.json`, and the pre-tool hook in `<home>/.claude/settings.json` that
// holds every tool call until the environment's ready marker exists.
//
//   populate_claude_settings(environment, credentials);   // at every credential load
//   configure_tool_readiness_hook(environment);           // once per environment, before the agent

#include <optional>
#include <string>
#include <string_view>

#include "agents/common/state_files.hpp"
#include "config/credentials.hpp"
#include "core/models/json_traits.hpp"
#include "interfaces/environments/environment.hpp"

namespace drovanel {

// The program the readiness hook runs (from the control plane); its argument is the ready marker.
inline constexpr std::string_view kToolReadinessScript = "/telvo/bin/check_tool_readiness.sh";
inline constexpr int kDefaultToolReadinessTimeoutSeconds = 120;

// Writes the global configuration and the credentials file, each atomically and readable by the
// container user only. The base is the host user's own ~/.claude.json when there is one (without
// its other projects, its primary API key and its account data), else a fixed template.
// ValueError for a host file that is no JSON object with a "projects" object.
void populate_claude_settings(Environment& environment, const AnthropicCredentials& anthropic_credentials);
// The same through the agent's files: a file whose text is the one these last wrote is not written
// again. Claude Code rewrites ~/.claude.json on every run, but from what it read: the entries
// written here stay, and text of ours that has not changed has nothing to put back.
void populate_claude_settings(AgentFiles& files, const AnthropicCredentials& anthropic_credentials);

// Merges the readiness hook into the environment's settings file: the user's own entries stay first
// and in order, followed by exactly one readiness entry. TypeError when the file's settings, its
// "hooks" or its "PreToolUse" have the wrong type; ValueError when the file is no JSON.
void configure_tool_readiness_hook(Environment& environment,
                                   int timeout_seconds = kDefaultToolReadinessTimeoutSeconds);

namespace claude_settings_detail {

// The global configuration for `workspace_path`: `host_config` (the parsed host file) or the
// template, with the entries the credentials decide.
json::Json build_claude_global_config(const std::optional<json::Json>& host_config,
                                      std::string_view workspace_path,
                                      const AnthropicCredentials& anthropic_credentials);

// The parsed ~/.claude.json of the user running this program (HOME), or absent when it has none.
std::optional<json::Json> read_host_claude_config();

// The credentials file's text: the subscription credentials, or empty for the key kinds.
std::string claude_credentials_file_text(const AnthropicCredentials& anthropic_credentials);

// The hook's shell command for the ready marker at `marker_path`.
std::string tool_readiness_hook_command(std::string_view marker_path);

// `existing` (the settings file's parsed content, absent when there is none) with the readiness
// entry merged in.
json::Json merge_tool_readiness_hook(const std::optional<json::Json>& existing, std::string_view marker_path,
                                     int timeout_seconds);

}  // namespace claude_settings_detail

}  // namespace drovanel
