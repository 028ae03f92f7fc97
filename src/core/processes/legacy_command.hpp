#pragma once

// The shell-line runner kept for commands sent over an SSH command line, with its own result and
// error types. New code runs argument vectors (local_command.hpp, running_process.hpp).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/errors.hpp"
#include "core/processes/local_command.hpp"

namespace drovanel {

// The exit code the shell-line runner reports for a command stopped by its stop event or deadline.
inline constexpr int kSubprocessStoppedByRequestExitCode = -9999;
inline constexpr int kSshErrorReturnCode = 255;

// Logs one output line of a command at DETAIL (TRACE when `is_logging_traced`), as "> line", or raw
// without the logger's decoration.
void log_subprocess_output_line(std::string_view output_line, bool relog_log_lines = false,
                                bool is_logging_without_log_formatting = false,
                                bool is_logging_traced = false);

// The outcome of a shell line; the output is kept as bytes.
class CompletedProcess {
  public:
    CompletedProcess(int returncode, std::string stdout, std::string stderr, std::string command,
                     bool is_output_already_logged);
    virtual ~CompletedProcess() = default;

    int returncode() const { return returncode_; }
    const std::string& stdout() const { return stdout_; }
    const std::string& stderr() const { return stderr_; }
    const std::string& command() const { return command_; }
    bool is_output_already_logged() const { return is_output_already_logged_; }
    // The streams as UTF-8, undecodable bytes replaced.
    std::string stdout_str() const;
    std::string stderr_str() const;
    // Stdout text followed by stderr text.
    virtual std::string output() const;
    // Throws CommandError for a non-zero exit code.
    virtual void check() const;

  private:
    int returncode_;
    std::string stdout_;
    std::string stderr_;
    std::string command_;
    bool is_output_already_logged_;
};

// The outcome of a remote command run through an ssh command line.
class RemoteCompletedProcess : public CompletedProcess {
  public:
    RemoteCompletedProcess(CompletedProcess local, std::string remote_command, std::string ssh_command,
                           std::optional<std::string> ssh_logs = std::nullopt);

    const std::string& ssh_command() const { return ssh_command_; }
    const std::optional<std::string>& ssh_logs() const { return ssh_logs_; }
    // The ssh logs (when present), then stdout and stderr text.
    std::string output() const override;
    // Throws SSHConnectionError for exit code 255, RemoteCommandError for any other non-zero code.
    void check() const override;

  private:
    std::string ssh_command_;
    std::optional<std::string> ssh_logs_;
};

// A shell line failed.
class CommandError : public Error {
  public:
    explicit CommandError(const CompletedProcess& process);
    const CompletedProcess& process() const { return *process_; }
    int returncode() const { return process_->returncode(); }
    std::string output() const { return process_->output(); }

  protected:
    CommandError(std::string text, std::shared_ptr<const CompletedProcess> process);

  private:
    std::shared_ptr<const CompletedProcess> process_;
};

// A remote command ran and failed.
class RemoteCommandError : public CommandError {
  public:
    explicit RemoteCommandError(const RemoteCompletedProcess& process);
    const RemoteCompletedProcess& remote_process() const;
    // The ssh command, a blank and the command.
    std::string full_command() const;
};

// ssh itself failed (exit code 255): the remote command may not have run.
class SSHConnectionError : public CommandError {
  public:
    explicit SSHConnectionError(const RemoteCompletedProcess& process);
    const RemoteCompletedProcess& remote_process() const;
};

struct LegacyCommandOptions {
    bool is_checked = true;
    std::optional<Seconds> timeout;
    std::optional<std::filesystem::path> cwd;
    log::FieldList trace_log_context;
    std::shared_ptr<const ReadOnlyEvent> shutdown_event;
    Seconds shutdown_timeout_sec = kDefaultShutdownTimeout;
    bool trace_output = true;
    // Every complete line of either stream. None: log_subprocess_output_line.
    std::function<void(const std::string& line)> trace_on_complete_line_callback;
};

// Runs one shell line with /bin/bash (inherited environment plus TERM=dumb). A stop or the deadline
// gives exit code kSubprocessStoppedByRequestExitCode; a stop event set before the start runs nothing.
CompletedProcess run_local_command(const std::string& command, const LegacyCommandOptions& options = {});

// Runs "{machine_ssh_command} {remote_command quoted for the shell}" unchecked and checks the outcome
// as a remote one when asked. `machine_ssh_command` is a shell line the caller built and trusts.
RemoteCompletedProcess run_remote_command(const std::string& machine_ssh_command,
                                          const std::string& remote_command,
                                          LegacyCommandOptions options = {});

}  // namespace drovanel
