#pragma once

// Claude Code's session logs in an environment (`<home>/.claude/projects/-code/<session id>.jsonl`):
// whether a session can be resumed, and its repair after an interrupt left tool calls without
// results, which the model API refuses on resume.
//
//   if (is_session_id_valid(session_id, environment, false)) cancel_pending_claude_tool_calls(environment,
//   session_id);

#include <string>
#include <string_view>

#include "interfaces/environments/environment.hpp"

namespace drovanel {

// Session ids come from a state file the agent can write: only letters, digits and dashes make one,
// so that an id can name no other file.
bool is_well_formed_session_id(std::string_view session_id);

// Whether the session's log exists and a line of it belongs to the session. A line that is not JSON
// is skipped while the session may still be writing it, else it makes the session invalid. A
// malformed id is never valid, nor is a log that is no regular file. Other failures to read the log
// propagate.
bool is_session_id_valid(const std::string& session_id, Environment& environment, bool is_session_running);

// Removes from the session's log every tool call without a result, with the lines that hold it
// and the results of other calls those lines started, then chains the remaining lines' parents
// anew; the log is replaced atomically. A log without unfinished calls is left as it is. Only when
// no `claude` process runs on the session.
void cancel_pending_claude_tool_calls(Environment& environment, const std::string& session_id);

}  // namespace drovanel
