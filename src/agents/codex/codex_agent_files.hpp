#pragma once

// What the Codex agent keeps in a task's environment: its settings (`<home>/.codex/auth.json` and
// `config.toml`), the command line of one run, and Codex's own session files under
// `<home>/.codex/sessions`, repaired after an interrupt.
//
//   populate_codex_settings(environment);   // at the agent's start
//   auto command = get_codex_command(instructions_file, system_prompt, session_id);
//   cancel_pending_codex_tool_calls(environment, session_id);   // after an interrupt

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/environments/environment.hpp"

namespace drovanel {

// The workspace Codex is told to trust.
inline constexpr std::string_view kCodexWorkspacePath = "/code";

// Writes auth.json ({"OPENAI_API_KEY": the host's key, or null when unset}) readable by the container
// user only, then config.toml (the workspace trusted), each atomically.
void populate_codex_settings(Environment& environment);

// `bash -c` and one script that runs `codex exec --json` in full access, resuming `session_id` when
// given, with the instructions file on standard input. A session id that is not only letters,
// digits and dashes is not used (logged): the run starts a new session.
std::vector<std::string> get_codex_command(std::string_view instructions_file, std::string_view system_prompt,
                                           const std::optional<std::string>& session_id);

// The session's file under the sessions folder, the newest when several match; absent when the id
// is malformed, the folder is missing, nothing matches or the search fails.
std::optional<std::string> get_codex_session_file_path(Environment& environment,
                                                       const std::string& session_id);

// Removes from the session's file every line of a command execution that started and never
// completed (or completed without a start); lines that are not JSON and lines without an item stay
// in place. The file is replaced atomically; a missing file is only logged.
void cancel_pending_codex_tool_calls(Environment& environment, const std::string& session_id);

}  // namespace drovanel
