#pragma once

// One line of `codex exec --json` output as the agent consumes it: the session start, the end of a
// turn with its token count, assistant text and reasoning, command executions as tool uses and
// their results, and file changes as diffs.
//
//   auto parsed = parse_codex_json_lines(line, &diff_tracker);   // CodexJsonDecodeError

#include <cstddef>
#include <optional>
#include <string_view>

#include "agents/common/diff_tracker.hpp"
#include "interfaces/agents/agent_errors.hpp"
#include "interfaces/claude_code/parsed_responses.hpp"

namespace drovanel {

// A line of Codex's standard output that is not JSON.
class CodexJsonDecodeError : public AgentOutputDecodeError {
  public:
    using AgentOutputDecodeError::AgentOutputDecodeError;
    ~CodexJsonDecodeError() override;
};

// The longest line text a decode error carries: a longer one keeps its start and its end.
inline constexpr std::size_t kCodexDecodeErrorLineBytes = 4096;

// The response of one output line, or absent: blank lines, events and item kinds that are not
// handled, and events of the wrong shape (missing ids, fields of the wrong type). A file change
// gives one diff block per changed file with a diff (none without a diff tracker). Throws
// CodexJsonDecodeError ("JSON decode error from Codex line: <line>") for text that is not JSON.
std::optional<ParsedAgentResponseType> parse_codex_json_lines(std::string_view line,
                                                              DiffTracker* diff_tracker = nullptr);

// The diff tracker's tool name of a change kind: "update" is Edit, "add" is Write, any other kind
// none (empty), for which the tracker computes nothing.
std::string_view codex_change_tool_name(std::string_view kind);

// The text cut in the middle to at most `max_bytes` (plus the marker), on UTF-8 boundaries.
std::string cut_in_middle(std::string_view text, std::size_t max_bytes);

}  // namespace drovanel
