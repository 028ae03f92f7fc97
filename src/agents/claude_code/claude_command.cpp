#include "agents/claude_code/claude_command.hpp"

#include <utility>

#include <fmt/format.h>

#include "agents/common/agent_warnings.hpp"
#include "agents/common/agent_wrapper_errors.hpp"
#include "core/log/log.hpp"
#include "core/processes/output_head_and_tail.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/text/utf8.hpp"
#include "core/utils/constants.hpp"
#include "interfaces/agents/agent_errors.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel {
namespace {

// The system prompt is passed on every run: without "--system-prompt-snapshot off" the program
// would keep the one of a session's first run for every resume.
constexpr std::string_view kBaseClaudeCommand =
    "IS_SANDBOX=1 claude -p --dangerously-skip-permissions --system-prompt-snapshot off "
    "--output-format=stream-json --verbose < ";

struct UserCommandResult {
    int exit_code = 0;
    std::string stdout_text;
    std::string stderr_text;
};

std::string without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return std::string(line);
}

// A line of the task's command log, which the user sees beside the task.
void log_to_command_log(const TaskID& task_id, const std::string& text) {
    const log::BindContext bound{{"task_id", task_id.str()}, {"log_type", std::string(USER_FACING_LOG_TYPE)}};
    log::debug("{}", text);
}

UserCommandResult run_user_command(const CommandInputUserMessage& message, Environment& environment,
                                   Queue<AnyMessage>& output_queue, const TaskID& task_id,
                                   const std::optional<std::map<std::string, Secret>>& secrets) {
    const std::string command = message.text.value_or("");
    log::info("Running user command: {}", command);
    log_to_command_log(task_id, "Running command: " + command);

    auto process = environment.run_process_in_background(
        {"bash", "-c", command},
        {.secrets = secrets.value_or(std::map<std::string, Secret>{}),
         .run_with_sudo_privileges = message.run_with_sudo_privileges.value_or(false)});
    OutputHeadAndTail stdout_kept(kQuotedCommandOutputBytes);
    OutputHeadAndTail stderr_kept(kQuotedCommandOutputBytes);
    OutputLineStream lines = process->stream_stdout_and_stderr();
    while (auto line = lines.next()) {
        const std::string text = decode_utf8_lossy(line->line);
        log_to_command_log(task_id, without_line_end(text));
        (line->is_stdout ? stdout_kept : stderr_kept).add(text);
    }
    // Only the quoted ends are kept here; the handle need not hold the rest.
    process->release_output();
    UserCommandResult result{
        .exit_code = process->wait(), .stdout_text = stdout_kept.text(), .stderr_text = stderr_kept.text()};

    if (result.exit_code != 0) {
        const CommandFailedError error(
            fmt::format("Command failed with exit code {}\nstdout=\n{}\nstderr=\n{}", result.exit_code,
                        result.stdout_text, result.stderr_text));
        UserCommandFailureAgentMessage failure;
        failure.error = serialize_exception_for_message(std::make_exception_ptr(error));
        output_queue.put(AnyMessage(std::move(failure)));
    }
    return result;
}

std::string attachment_preamble(const std::vector<std::string>& file_paths) {
    std::string joined;
    for (std::size_t i = 0; i < file_paths.size(); ++i) joined += (i == 0 ? "" : "\n- ") + file_paths[i];
    return fmt::format(
        "<system-instructions>\nThe user has attached these files. Read them before proceeding.\n{}\n"
        "</system-instructions>\n\n",
        joined);
}

}  // namespace

std::vector<std::string> get_claude_command(std::string_view instructions_file,
                                            std::string_view system_prompt,
                                            const std::optional<std::string>& session_id,
                                            const std::optional<std::string>& model_name) {
    std::string script(kBaseClaudeCommand);
    script += shell_quote(instructions_file);
    if (session_id && !session_id->empty()) script += " --resume " + shell_quote(*session_id);
    if (!system_prompt.empty()) script += " --append-system-prompt " + shell_quote(system_prompt);
    if (model_name && !model_name->empty()) script += " --model " + shell_quote(*model_name);
    return {"bash", "-c", std::move(script)};
}

std::optional<std::string> get_user_instructions(const AnyMessage& message, Environment& environment,
                                                 Queue<AnyMessage>& output_queue, const TaskID& task_id,
                                                 const std::optional<std::map<std::string, Secret>>& secrets,
                                                 const std::vector<std::string>& file_paths) {
    if (const auto* command = message.get_if<CommandInputUserMessage>()) {
        const UserCommandResult result =
            run_user_command(*command, environment, output_queue, task_id, secrets);
        if (!command->is_included_in_context.value_or(false)) return std::nullopt;
        return fmt::format(
            "I ran this command:\n{}\n\nand it exited with code {} and I got this stdout:\n```> {}```\n\n"
            "and this on stderr:\n```{}```\n\nPlease simply respond with just 'Command finished' to "
            "acknowledge this.",
            command->text.value_or(""), result.exit_code, result.stdout_text, result.stderr_text);
    }
    if (const auto* chat = message.get_if<ChatInputUserMessage>()) {
        std::string text = chat->text.value_or("");
        if (file_paths.empty()) return text;
        return attachment_preamble(file_paths) + text;
    }
    throw IllegalOperationError(fmt::format("Unexpected message type: {}", message.object_type()));
}

}  // namespace drovanel
