#pragma once

// The files an agent keeps in its environment's state folder: read back trimmed, written privately.
//
//   auto session_id = get_state_file_contents(environment, SESSION_ID_STATE_FILE);

#include <optional>
#include <string>
#include <string_view>

#include "interfaces/environments/environment.hpp"

namespace drovanel {

// `<state folder>/<name>` with surrounding white space removed, or absent when there is no such
// file. Other failures of the environment propagate.
std::optional<std::string> get_state_file_contents(Environment& environment, std::string_view name);

// Writes `content` to `path` in the environment through `path`.tmp, created empty with mode 0600
// first: the write truncates it and keeps its mode, and the rename carries the mode over, so the
// content is never readable by anyone else, not even for a moment. Creates the folder.
void write_private_file(Environment& environment, const std::string& path, std::string_view content);

}  // namespace drovanel
