#pragma once

// What one Claude Code run is handed: its command line, and the text of the user's request
// (running the user's own shell command first when the request is one).
//
//   auto text = get_user_instructions(message, environment, output_queue, task_id, secrets, files);
//   if (!text) return;   // a command kept out of the agent's context
//   environment.write_file(instructions_file, *text);
//   auto command = get_claude_command(instructions_file, system_prompt, session_id, "sonnet");

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids/object_ids.hpp"
#include "core/secrets/secret.hpp"
#include "core/utils/queues.hpp"
#include "interfaces/environments/environment.hpp"
#include "interfaces/messages/message_unions.hpp"

namespace drovanel {

// What is quoted of each stream of a user's command, at each end: a command printing gigabytes
// must not fill memory or the instructions file.
inline constexpr std::size_t kQuotedCommandOutputBytes = 16 * 1024;

// `bash -c` and one script that feeds the instructions file to `claude` on standard input, then
// `--resume`, `--append-system-prompt` and `--model`, each only when given and non-empty, every
// value quoted for the shell.
std::vector<std::string> get_claude_command(std::string_view instructions_file,
                                            std::string_view system_prompt,
                                            const std::optional<std::string>& session_id,
                                            const std::optional<std::string>& model_name);

// The text for the agent, or absent when there is nothing to send. A command message runs in the
// environment first (its lines go to the task's command log; a non-zero exit queues a
// UserCommandFailureAgentMessage). IllegalOperationError for a message that is neither a chat nor a
// command. A command that cannot be started propagates the environment's error.
std::optional<std::string> get_user_instructions(const AnyMessage& message, Environment& environment,
                                                 Queue<AnyMessage>& output_queue, const TaskID& task_id,
                                                 const std::optional<std::map<std::string, Secret>>& secrets,
                                                 const std::vector<std::string>& file_paths);

}  // namespace drovanel
