#include "core/processes/legacy_command.hpp"

#include <fmt/format.h>

#include "core/processes/process_errors.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/text/utf8.hpp"
#include "core/utils/process_env.hpp"

namespace drovanel {
namespace {

std::string strip_line_feeds(std::string_view line) {
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return std::string(line);
}

std::string command_error_text(const CompletedProcess& process) {
    std::string text = fmt::format("Command failed with return code {}. command=`{}`", process.returncode(),
                                   process.command());
    if (!process.is_output_already_logged()) {
        text += "\noutput:\n" + maybe_truncate_middle(process.output(), kOutputTruncation);
    }
    return text;
}

std::string remote_command_error_text(const RemoteCompletedProcess& process) {
    std::string text =
        fmt::format("Remote command failed with returncode {}. ssh_command= `{}`, command=`{}`",
                    process.returncode(), process.ssh_command(), process.command());
    if (!process.is_output_already_logged()) {
        text += "\noutput:\n" + maybe_truncate_middle(process.output(), kOutputTruncation);
    }
    if (process.ssh_logs())
        text += "\nssh_logs:\n" + maybe_truncate_middle(*process.ssh_logs(), kOutputTruncation);
    return text;
}

std::string ssh_connection_error_text(const RemoteCompletedProcess& process) {
    return fmt::format(
        "SSH failed to connect with returncode {}. ssh_command= `{}`, command=`{}`, ssh_logs=`{}`\n"
        "WARNING: the remote command may have returned 255 rather than SSH -- Don't do that!",
        process.returncode(), process.ssh_command(), process.command(), process.ssh_logs().value_or("None"));
}

ProcessEnv inherited_process_env_with_dumb_terminal() {
    ProcessEnv process_env = current_process_env();
    process_env["TERM"] = "dumb";
    return process_env;
}

}  // namespace

void log_subprocess_output_line(std::string_view output_line, bool /*relog_log_lines*/,
                                bool is_logging_without_log_formatting, bool is_logging_traced) {
    const std::string line = strip_line_feeds(output_line);
    const log::Level level = is_logging_traced ? log::kTrace : log::kDetail;
    if (is_logging_without_log_formatting) {
        log::BindContext raw{{"is_raw", true}};
        log::log(level, log::Message(line));
    } else {
        log::log(level, "> {}", line);
    }
}

CompletedProcess::CompletedProcess(int returncode, std::string stdout, std::string stderr,
                                   std::string command, bool is_output_already_logged)
    : returncode_(returncode),
      stdout_(std::move(stdout)),
      stderr_(std::move(stderr)),
      command_(std::move(command)),
      is_output_already_logged_(is_output_already_logged) {}

std::string CompletedProcess::stdout_str() const {
    return decode_utf8_lossy(stdout_);
}
std::string CompletedProcess::stderr_str() const {
    return decode_utf8_lossy(stderr_);
}
std::string CompletedProcess::output() const {
    return stdout_str() + stderr_str();
}

void CompletedProcess::check() const {
    if (returncode_ != 0) throw CommandError(*this);
}

RemoteCompletedProcess::RemoteCompletedProcess(CompletedProcess local, std::string remote_command,
                                               std::string ssh_command, std::optional<std::string> ssh_logs)
    : CompletedProcess(local.returncode(), local.stdout(), local.stderr(), std::move(remote_command),
                       local.is_output_already_logged()),
      ssh_command_(std::move(ssh_command)),
      ssh_logs_(std::move(ssh_logs)) {}

std::string RemoteCompletedProcess::output() const {
    return ssh_logs_.value_or("") + CompletedProcess::output();
}

void RemoteCompletedProcess::check() const {
    if (returncode() == kSshErrorReturnCode) throw SSHConnectionError(*this);
    if (returncode() != 0) throw RemoteCommandError(*this);
}

CommandError::CommandError(const CompletedProcess& process)
    : CommandError(command_error_text(process), std::make_shared<const CompletedProcess>(process)) {}

CommandError::CommandError(std::string text, std::shared_ptr<const CompletedProcess> process)
    : Error(std::move(text)), process_(std::move(process)) {}

RemoteCommandError::RemoteCommandError(const RemoteCompletedProcess& process)
    : CommandError(remote_command_error_text(process),
                   std::make_shared<const RemoteCompletedProcess>(process)) {}

const RemoteCompletedProcess& RemoteCommandError::remote_process() const {
    return static_cast<const RemoteCompletedProcess&>(process());
}

std::string RemoteCommandError::full_command() const {
    return remote_process().ssh_command() + " " + remote_process().command();
}

SSHConnectionError::SSHConnectionError(const RemoteCompletedProcess& process)
    : CommandError(ssh_connection_error_text(process),
                   std::make_shared<const RemoteCompletedProcess>(process)) {}

const RemoteCompletedProcess& SSHConnectionError::remote_process() const {
    return static_cast<const RemoteCompletedProcess&>(process());
}

CompletedProcess run_local_command(const std::string& command, const LegacyCommandOptions& options) {
    if (options.shutdown_event != nullptr && options.shutdown_event->is_set()) {
        CompletedProcess stopped(kSubprocessStoppedByRequestExitCode, "", "", command, options.trace_output);
        if (options.is_checked) stopped.check();
        return stopped;
    }
    auto on_line = options.trace_on_complete_line_callback;
    if (!on_line) on_line = [](const std::string& line) { log_subprocess_output_line(line); };
    FinishedProcess finished = run_local_command_modern_version(
        {"/bin/bash", "-c", command},
        {.is_checked = false,
         .timeout = options.timeout,
         .cwd = options.cwd,
         .env = inherited_process_env_with_dumb_terminal(),
         .trace_log_context = options.trace_log_context,
         .shutdown_event = options.shutdown_event,
         .shutdown_timeout_sec = options.shutdown_timeout_sec,
         .trace_output = options.trace_output,
         .trace_on_line_callback = [&on_line](const std::string& line, bool) { on_line(line); }});
    const bool is_stopped =
        finished.is_timed_out || (options.shutdown_event != nullptr && options.shutdown_event->is_set());
    const int returncode = is_stopped ? kSubprocessStoppedByRequestExitCode
                                      : finished.returncode.value_or(kSubprocessStoppedByRequestExitCode);
    CompletedProcess completed(returncode, std::move(finished.stdout), std::move(finished.stderr), command,
                               options.trace_output);
    if (options.is_checked) completed.check();
    return completed;
}

RemoteCompletedProcess run_remote_command(const std::string& machine_ssh_command,
                                          const std::string& remote_command, LegacyCommandOptions options) {
    const bool is_checked = options.is_checked;
    options.is_checked = false;
    CompletedProcess local =
        run_local_command(machine_ssh_command + " " + shell_quote(remote_command), options);
    RemoteCompletedProcess remote(std::move(local), remote_command, machine_ssh_command);
    if (is_checked) remote.check();
    return remote;
}

}  // namespace drovanel
