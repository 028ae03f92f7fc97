#pragma once

// Artifacts: the side panels of a task (the diff of its work against the source branch, the plan,
// the code-check tool's suggestions, the usage). Each build writes a JSON file into the
// environment's artifacts folder and announces it with an UpdatedArtifactAgentMessage:
//
//   for (auto& message : get_file_artifact_messages(ArtifactType::DIFF, environment, source_branch, task_id))
//       output_queue.put(std::move(message));
//
// A build never fails its caller: whatever goes wrong arrives as warning messages in the list, and
// the announcement is then missing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids/object_ids.hpp"
#include "interfaces/artifacts/artifacts.hpp"
#include "interfaces/chat/content_blocks.hpp"
#include "interfaces/environments/environment.hpp"
#include "interfaces/messages/message_unions.hpp"

namespace drovanel {

// Builds one artifact and returns the messages to queue: the warnings raised while building, then
// the announcement or a failure warning. A termination request passes through; nothing else does.
// PLAN reads `tool_input`'s todos; SUGGESTIONS the content of `tool_result`.
std::vector<AnyMessage> get_file_artifact_messages(
    ArtifactType artifact_name, Environment& environment, const std::string& source_branch,
    const TaskID& task_id, const std::optional<ToolInput>& tool_input = std::nullopt,
    const std::optional<ToolResultBlock>& tool_result = std::nullopt);
// The USAGE artifact's messages, as above, from the text of the usage state file (absent: no file)
// that the caller has at hand, so that the file is not read back.
std::vector<AnyMessage> get_usage_artifact_messages(Environment& environment, const TaskID& task_id,
                                                    const std::optional<std::string>& token_and_cost_state);

// Whether a successful result of the tool calls for a new DIFF artifact: always for the file-changing
// tools and the shell, else when the input's `command` runs a git command that moves the branch.
bool should_send_diff_and_branch_name_artifacts(std::string_view tool_name, const ToolInput& tool_input);
// Whether it calls for a new PLAN artifact: the todo tool.
bool should_send_plan_artifact(std::string_view tool_name);
// Whether it calls for a new SUGGESTIONS artifact: a tool of the code-check tool's servers.
bool should_send_suggestions_artifact(std::string_view tool_name);

namespace artifacts_detail {

// The artifact's JSON, as its file holds it: `object_type` first, indented by 2.
std::string artifact_file_text(const ArtifactUnion& artifact);

// The script of the uncommitted (`base` "HEAD") or the complete (`base` the merge base, quoted for the
// shell) diff: the tracked changes against `base`, then every untracked, not ignored file as a new
// file. `--` keeps a file named like an option ("--output=x") a path.
std::string working_tree_diff_script(const std::string& base);

// The plan from a todo tool's input: missing text fields are empty, a missing status is pending and
// a missing priority medium. ValueError for a value outside their sets or a malformed list.
TodoListArtifact build_plan_artifact(const std::optional<ToolInput>& tool_input);

// The usage from the text of the usage state file (absent: no file); zeros where it says nothing,
// and for a text that does not parse (logged).
UsageArtifact build_usage_artifact(const std::optional<std::string>& token_and_cost_state);

}  // namespace artifacts_detail

}  // namespace drovanel
