#pragma once

// Commands on a host reachable by SSH, driven through the system's ssh client, so that a dropped
// connection never runs a command twice and never loses its output.
//
// Idempotent commands are repeated until an attempt gets through. A long command is launched
// detached under a lock file on the remote host with its output appended to files named after a
// command id; the local side reconnects at will, follows those files, and reads them whole at the
// end. SSH failures (ssh exits with 255) are retried without limit until the caller's stop event is set.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/processes/running_process.hpp"
#include "core/processes/ssh_connection_data.hpp"
#include "core/retry/retry.hpp"

namespace drovanel {

// A remote command: a shell line inserted as it is, or an argument vector quoted argument by argument.
using RemoteCommand = std::variant<std::string, std::vector<std::string>>;

inline constexpr std::string_view kDefaultRemoteShell = "/bin/bash";

// Throws ValueError unless host, user and port are plain values that ssh cannot read as options.
void validate_ssh_connection(const SSHConnectionData& ssh_connection);

// "ssh" [-t] [-i keyfile] -p port -o ... -- user@host. The connection is validated first.
std::vector<std::string> get_ssh_connection_details(const SSHConnectionData& ssh_connection,
                                                    bool with_tty = false);

struct RemoteShellOptions {
    std::optional<std::string> remote_cwd;
    std::string remote_shell = std::string(kDefaultRemoteShell);
    bool is_login_shell = true;
};

// The command as one shell script: the command (quoted when a vector), after a change to the remote
// folder when one is given.
std::string remote_script(const RemoteCommand& command, const std::optional<std::string>& remote_cwd);

// The prefix plus one argument: the remote shell running the script.
std::vector<std::string> get_full_ssh_command_args(const RemoteCommand& command,
                                                   std::vector<std::string> ssh_connection_details,
                                                   const RemoteShellOptions& shell = {});

// The retry policy of SSH operations: only RemoteCommandConnectionError, never giving up, random
// exponential waits (base 3, 0.1 s to 5 s) with a warning before each; ends once `stop_event` is set.
RetryPolicy ssh_retry_policy(std::string command_text, std::shared_ptr<const ReadOnlyEvent> stop_event);

struct IdempotentRemoteOptions {
    std::optional<std::string> remote_cwd;
    std::string remote_shell = std::string(kDefaultRemoteShell);
    bool is_login_shell = true;
    // Ends the command and the retries; a set event throws ShutdownError.
    std::shared_ptr<const ReadOnlyEvent> stop_event;
    std::optional<Seconds> timeout;
    // Repeat attempts that ssh could not get through.
    bool is_retried = true;
};

struct RemoteCommandResult {
    int returncode = 0;
    std::string stdout;
    std::string stderr;
};

// Runs a command that is safe to repeat until an attempt gets through; returns its exit code and
// output whatever the code.
RemoteCommandResult run_idempotent_remote_command_until_complete(const RemoteCommand& command,
                                                                 const SSHConnectionData& ssh_connection,
                                                                 const IdempotentRemoteOptions& options = {});

// An operation this kind of object cannot do.
class NotImplementedError : public Error {
  public:
    using Error::Error;
};

// How a RemoteRunningProcess reaches its host.
struct RemoteProcessSettings {
    SSHConnectionData ssh_connection;
    // Set when the remote host is gone.
    std::shared_ptr<const ReadOnlyEvent> environment_shutdown_event;
    std::optional<std::string> remote_cwd;
    std::string remote_shell = std::string(kDefaultRemoteShell);
    bool is_login_shell = true;
    // None: a fresh random id.
    std::optional<std::string> command_id;
    bool is_tty = false;
    // The command is one shell line (held as a one-element vector).
    bool is_string_command = false;
};

// A command launched detached on a remote host. Never checked. Its output is streamed (followed
// over SSH) once a queue exists; otherwise it is read from the remote files on demand.
class RemoteRunningProcess : public RunningProcess {
  public:
    RemoteRunningProcess(std::vector<std::string> command, std::shared_ptr<OutputQueue> output_queue,
                         std::shared_ptr<MutableEvent> shutdown_event, bool is_checked,
                         RemoteProcessSettings settings);
    ~RemoteRunningProcess() override;

    const std::string& command_id() const { return command_id_; }
    std::string stdout_path() const { return "/tmp/stdout_" + command_id_ + ".txt"; }
    std::string stderr_path() const { return "/tmp/stderr_" + command_id_ + ".txt"; }
    std::string lock_path() const { return "/tmp/lock_" + command_id_ + ".lock"; }
    std::string pid_path() const { return "/tmp/pid_" + command_id_; }

    // Starts streaming when nothing streams yet; returns the queue every streamed line reaches.
    OutputQueue& get_queue();
    // Streamed lines so far, or the whole remote file ("" when it does not exist).
    std::string read_stdout();
    std::string read_stderr();
    // Waits for the launch (at most `timeout`), then for the readers.
    int wait(std::optional<Seconds> timeout = std::nullopt);
    // Not possible for a remote command: always throws.
    [[noreturn]] void terminate(Seconds force_kill_seconds = kDefaultForceKillSeconds) override;
    // Kills the remote command, waits for the launch and the readers, then sets the stop event.
    void stop();
    // For a host about to be destroyed: sets the stop event and waits for the threads.
    void abandon();

    // The ssh client's own lines carry nothing: the command's output is in the remote files.
    void on_line(const std::string& line, bool is_stdout) override;

  protected:
    void run(LocalCommandOptions runner_arguments) override;

  private:
    bool is_any_stop_set() const;
    std::vector<std::string> ssh_prefix(bool with_tty) const;
    std::vector<std::string> launch_command() const;
    void start_streaming_locked();
    void read_stream(bool is_stdout);
    // The remote file whole; absent when it does not exist.
    std::optional<std::string> read_remote_file(const std::string& path) const;
    std::string read_file_or_empty(const std::string& path);
    void kill_remote_command();
    void join_readers(bool is_stepwise);

    bool is_queue_given_;
    RemoteProcessSettings settings_;
    std::string command_id_;
    std::shared_ptr<const ReadOnlyEvent> environment_event_;
    // Either stop: the process's own event or the host's.
    std::shared_ptr<const ReadOnlyEvent> any_stop_;

    std::mutex reader_mutex_;
    bool is_streaming_ = false;
    std::vector<std::unique_ptr<ObservableThread>> readers_;
};

// The shared fields come first, in the order of LocalCommandOptions.
struct RemoteBackgroundOptions {
    std::optional<Seconds> timeout;
    // The local ssh client's environment.
    std::optional<ProcessEnv> env;
    log::FieldList trace_log_context;
    // None: fresh plain events.
    std::shared_ptr<MutableEvent> shutdown_event;
    Seconds shutdown_timeout_sec = kDefaultShutdownTimeout;
    std::shared_ptr<const ReadOnlyEvent> environment_shutdown_event;
    // Given: streaming starts at once.
    std::shared_ptr<OutputQueue> output_queue;
    std::optional<std::string> remote_cwd;
    std::optional<std::string> command_id;
    bool is_tty = false;
};

// Launches the command detached on the host and returns once the first launch attempt has started.
std::shared_ptr<RemoteRunningProcess> run_remote_command_in_background_with_lazy_output(
    const RemoteCommand& command, const SSHConnectionData& ssh_connection,
    RemoteBackgroundOptions options = {});

}  // namespace drovanel
