#pragma once

// Folder and file names of Claude Code's configuration layout. The agents write these into
// containers and the configuration service watches them on the host, so both take them from here.

#include <cstddef>
#include <string_view>

namespace drovanel {

// The Claude Code configuration folder, in the home folder and in a workspace.
inline constexpr std::string_view CLAUDE_DIRECTORY = ".claude";
// Inside the Claude folder: subagent definitions as ".md" files (sub-folders allowed).
inline constexpr std::string_view SUBAGENTS_DIRECTORY = "agents";
// The user's global settings (a JSON object) in the home folder's Claude folder.
inline constexpr std::string_view CLAUDE_GLOBAL_SETTINGS_FILENAME = "settings.json";
// A workspace's local settings (a JSON object) in the workspace's Claude folder.
inline constexpr std::string_view CLAUDE_LOCAL_SETTINGS_FILENAME = "settings.local.json";
// How many trailing characters of an API key Claude Code remembers as approved.
inline constexpr std::size_t API_KEY_SUFFIX_LENGTH = 20;

}  // namespace drovanel
