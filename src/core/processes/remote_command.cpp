#include "core/processes/remote_command.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/errors/assertion_error.hpp"
#include "core/log/log.hpp"
#include "core/processes/legacy_command.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/secrets/url_credentials.hpp"
#include "core/utils/text.hpp"

namespace drovanel {
namespace {

// How long a reader waits on its follower's lines before it looks at the events again.
constexpr Seconds kReaderPollInterval{0.05};
constexpr Seconds kJoinStep{1.0};
constexpr Seconds kMinReconnectPause{0.1};
constexpr Seconds kMaxReconnectPause{5.0};

bool is_plain_name(std::string_view value, std::string_view extra) {
    if (value.empty() || value.front() == '-') return false;
    for (char c : value) {
        const bool is_allowed =
            std::isalnum(static_cast<unsigned char>(c)) != 0 || extra.find(c) != std::string_view::npos;
        if (!is_allowed) return false;
    }
    return true;
}

// The command as retry lines show it, a token in a URL left out.
std::string command_text(const RemoteCommand& command) {
    if (const auto* line = std::get_if<std::string>(&command)) return redact_url_credentials(*line);
    return redact_url_credentials(
        fmt::format("{}", fmt::join(std::get<std::vector<std::string>>(command), " ")));
}

std::string shell_line(const RemoteCommand& command) {
    if (const auto* line = std::get_if<std::string>(&command)) return *line;
    return shell_join(std::get<std::vector<std::string>>(command));
}

// The value of a retried operation's "command" for the retry line.
std::string retry_line(const RetryCallState& state, const std::string& command) {
    const std::string fn = state.fn_name.value_or("unknown");
    const double sleep = state.upcoming_sleep ? state.upcoming_sleep->count() : 0.0;
    return fmt::format("Retrying {}(command={}) in {:.2f} seconds, attempt {} after error: {}", fn, command,
                       sleep, state.attempt_number, retry_error_text(state.failure));
}

}  // namespace

void validate_ssh_connection(const SSHConnectionData& ssh_connection) {
    // Values reach ssh's command line: none may begin with "-" or hold anything but a plain name,
    // so that none is read as an option (a user "-oProxyCommand=..." would run a command here).
    if (!is_plain_name(ssh_connection.host, ".-_:[]") || ssh_connection.host.size() > 255) {
        throw ValueError(fmt::format("Invalid SSH host {}", quoted_literal(ssh_connection.host)));
    }
    if (!is_plain_name(ssh_connection.user, ".-_") || ssh_connection.user.size() > 64) {
        throw ValueError(fmt::format("Invalid SSH user {}", quoted_literal(ssh_connection.user)));
    }
    if (ssh_connection.port < 1 || ssh_connection.port > 65535) {
        throw ValueError(fmt::format("Invalid SSH port {}", ssh_connection.port));
    }
    if (ssh_connection.keyfile && ssh_connection.keyfile->empty())
        throw ValueError("Invalid SSH key file ''");
}

std::vector<std::string> get_ssh_connection_details(const SSHConnectionData& ssh_connection, bool with_tty) {
    validate_ssh_connection(ssh_connection);
    std::vector<std::string> args{"ssh"};
    if (with_tty) args.emplace_back("-t");
    if (ssh_connection.keyfile) {
        args.emplace_back("-i");
        args.push_back(ssh_connection.keyfile->string());
    }
    args.emplace_back("-p");
    args.push_back(std::to_string(ssh_connection.port));
    for (const char* option :
         {"StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null", "PasswordAuthentication=no",
          "KbdInteractiveAuthentication=no", "LogLevel=ERROR"}) {
        args.emplace_back("-o");
        args.emplace_back(option);
    }
    // Nothing after "--" is an option, whatever it holds.
    args.emplace_back("--");
    args.push_back(ssh_connection.user + "@" + ssh_connection.host);
    return args;
}

std::string remote_script(const RemoteCommand& command, const std::optional<std::string>& remote_cwd) {
    std::string script = shell_line(command);
    if (remote_cwd) script = "cd " + shell_quote(*remote_cwd) + " && " + script;
    return script;
}

std::vector<std::string> get_full_ssh_command_args(const RemoteCommand& command,
                                                   std::vector<std::string> ssh_connection_details,
                                                   const RemoteShellOptions& shell) {
    std::vector<std::string> shell_words{shell.remote_shell};
    if (shell.is_login_shell) shell_words.emplace_back("-l");
    shell_words.emplace_back("-c");
    shell_words.push_back(remote_script(command, shell.remote_cwd));
    ssh_connection_details.push_back(shell_join(shell_words));
    return ssh_connection_details;
}

RetryPolicy ssh_retry_policy(std::string command_text, std::shared_ptr<const ReadOnlyEvent> stop_event) {
    return RetryPolicy{
        .is_retried = retry_if_exception_type<RemoteCommandConnectionError>(),
        .max_attempts = std::nullopt,
        .wait = random_exponential_backoff({.multiplier = 1.0,
                                            .min = std::chrono::milliseconds(100),
                                            .max = std::chrono::seconds(5),
                                            .exp_base = 3.0}),
        .before_sleep =
            [command = std::move(command_text)](const RetryCallState& state) {
                log::warning(log::Message(retry_line(state, command)));
            },
        .sleeper = nullptr,
        .stop_event = std::move(stop_event),
    };
}

namespace {

template <class Stopped>
RemoteCommandResult attempt_idempotent(const std::vector<std::string>& args,
                                       const IdempotentRemoteOptions& options, Stopped&& stopped,
                                       const RemoteCommand& command) {
    return retry(
        ssh_retry_policy(command_text(command), options.stop_event),
        [&] {
            if (stopped()) throw ShutdownError("Remote command stopped: its stop event is set");
            FinishedProcess finished = run_blocking(
                args,
                {.is_checked = false, .timeout = options.timeout, .shutdown_event = options.stop_event});
            if (stopped()) throw ShutdownError("Remote command stopped: its stop event is set");
            if (finished.returncode == kSshErrorReturnCode && options.is_retried) {
                throw RemoteCommandConnectionError("SSH connection error, retrying...");
            }
            return RemoteCommandResult{finished.returncode.value_or(kSubprocessStoppedByRequestExitCode),
                                       std::move(finished.stdout), std::move(finished.stderr)};
        },
        "run_idempotent_remote_command_until_complete");
}

}  // namespace

RemoteCommandResult run_idempotent_remote_command_until_complete(const RemoteCommand& command,
                                                                 const SSHConnectionData& ssh_connection,
                                                                 const IdempotentRemoteOptions& options) {
    const std::vector<std::string> args =
        get_full_ssh_command_args(command, get_ssh_connection_details(ssh_connection),
                                  {.remote_cwd = options.remote_cwd,
                                   .remote_shell = options.remote_shell,
                                   .is_login_shell = options.is_login_shell});
    auto stopped = [&] { return options.stop_event != nullptr && options.stop_event->is_set(); };
    try {
        return attempt_idempotent(args, options, stopped, command);
    } catch (const RemoteCommandConnectionError&) {
        // The retries ended because the stop event was set.
        if (stopped()) throw ShutdownError("Remote command stopped: its stop event is set");
        throw;
    }
}

RemoteRunningProcess::RemoteRunningProcess(std::vector<std::string> command,
                                           std::shared_ptr<OutputQueue> output_queue,
                                           std::shared_ptr<MutableEvent> shutdown_event, bool /*is_checked*/,
                                           RemoteProcessSettings settings)
    : RunningProcess(std::move(command), output_queue, shutdown_event, false),
      is_queue_given_(output_queue != nullptr),
      settings_(std::move(settings)),
      command_id_(settings_.command_id.value_or(generate_id())),
      environment_event_(settings_.environment_shutdown_event != nullptr
                             ? settings_.environment_shutdown_event
                             : std::shared_ptr<const ReadOnlyEvent>(std::make_shared<Event>())) {
    validate_ssh_connection(settings_.ssh_connection);
    if (!is_plain_name(command_id_, "_-"))
        throw ValueError("Invalid command id " + quoted_literal(command_id_));
    any_stop_ = std::make_shared<CompoundEvent>(
        std::vector<std::shared_ptr<const ReadOnlyEvent>>{shutdown_event, environment_event_});
}

RemoteRunningProcess::~RemoteRunningProcess() {
    // Readers hold no reference to this object beyond its life: they end on the stop event.
    std::vector<std::unique_ptr<ObservableThread>> readers;
    {
        std::lock_guard lock(reader_mutex_);
        readers.swap(readers_);
    }
    if (!readers.empty()) {
        shutdown_event()->set();
        for (auto& reader : readers) {
            try {
                reader->join();
            } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor reports nothing
            }
        }
    }
}

bool RemoteRunningProcess::is_any_stop_set() const {
    return any_stop_->is_set();
}

std::vector<std::string> RemoteRunningProcess::ssh_prefix(bool with_tty) const {
    return get_ssh_connection_details(settings_.ssh_connection, with_tty);
}

void RemoteRunningProcess::on_line(const std::string& /*line*/, bool /*is_stdout*/) {}

std::vector<std::string> RemoteRunningProcess::launch_command() const {
    const std::string lock = shell_quote(lock_path());
    const std::string out = shell_quote(stdout_path());
    const std::string err = shell_quote(stderr_path());
    // A shell line is grouped so that the redirections take all of its output (the line end lets it
    // end in a comment).
    const std::string command = settings_.is_string_command ? "{ " + RunningProcess::command().front() + "\n}"
                                                            : shell_join(RunningProcess::command());
    const std::string cd = settings_.remote_cwd ? "cd " + shell_quote(*settings_.remote_cwd) + " && " : "";
    // The lock file is opened without emptying it: an attempt that finds the lock taken waits for the
    // first one's command and reports its exit status, and an attempt that comes after the command has
    // ended finds its status and runs nothing. The job gets its own process group (set -m) so that a
    // kill reaches the command itself, and does not inherit the lock descriptor.
    const std::string script = fmt::format(
        "(flock -n 9 || {{ flock 9; status=$(cat {lock}); exit \"${{status:-1}}\"; }}; "
        "status=$(cat {lock}); if [ -n \"$status\" ]; then exit \"$status\"; fi; "
        "set -m; {{ {cd}touch {out} && touch {err} && {command} >> {out} 2>> {err}; }} 9>&- & "
        "job=$!; set +m; echo \"$job\" > {pid}; wait \"$job\"; status=$?; echo \"$status\" >&9; exit "
        "\"$status\") "
        "9<>{lock}",
        fmt::arg("lock", lock), fmt::arg("out", out), fmt::arg("err", err), fmt::arg("cd", cd),
        fmt::arg("command", command), fmt::arg("pid", shell_quote(pid_path())));
    return get_full_ssh_command_args(
        script, ssh_prefix(settings_.is_tty),
        {.remote_shell = settings_.remote_shell, .is_login_shell = settings_.is_login_shell});
}

void RemoteRunningProcess::run(LocalCommandOptions runner_arguments) {
    auto on_launch = std::move(runner_arguments.on_initialization_complete);
    bool is_reported = false;
    auto report = [&](std::exception_ptr failure) {
        if (is_reported) return;
        is_reported = true;
        if (on_launch) on_launch(std::move(failure));
    };
    {
        std::lock_guard lock(reader_mutex_);
        if (is_queue_given_) start_streaming_locked();
    }
    const std::vector<std::string> launch = launch_command();
    try {
        retry(
            ssh_retry_policy(command_text(settings_.is_string_command ? RemoteCommand(command().front())
                                                                      : RemoteCommand(command())),
                             any_stop_),
            [&] {
                if (is_any_stop_set()) return;
                LocalCommandOptions attempt = runner_arguments;
                attempt.is_checked = false;
                attempt.on_initialization_complete = [&](std::exception_ptr failure) {
                    report(std::move(failure));
                };
                FinishedProcess finished = run_local_command_modern_version(launch, attempt);
                if (finished.returncode == kSshErrorReturnCode) {
                    if (environment_event_->is_set()) {
                        throw EnvironmentStoppedError(
                            "Noticed that environment_shutdown_event is set, bailing");
                    }
                    throw RemoteCommandConnectionError("SSH connection error during inital launch, retrying");
                }
                store_result(std::move(finished));
            },
            "run");
    } catch (...) {
        report(std::current_exception());
        throw;
    }
    report(nullptr);
}

OutputQueue& RemoteRunningProcess::get_queue() {
    std::lock_guard lock(reader_mutex_);
    OutputQueue& queue = RunningProcess::get_queue();
    start_streaming_locked();
    return queue;
}

void RemoteRunningProcess::start_streaming_locked() {
    if (is_streaming_) return;
    is_streaming_ = true;
    for (bool is_stdout : {true, false}) {
        ObservableThreadOptions options;
        options.name = fmt::format("RemoteRunningProcess: {}  # [{}]", fmt::join(command(), " "),
                                   is_stdout ? "STDOUT" : "STDERR");
        options.silenced_exceptions = ExceptionTypes::of<ShutdownError, EnvironmentStoppedError>();
        options.suppressed_exceptions = ExceptionTypes::of<ShutdownError>();
        auto reader =
            std::make_unique<ObservableThread>([this, is_stdout] { read_stream(is_stdout); }, options);
        reader->start();
        readers_.push_back(std::move(reader));
    }
}

void RemoteRunningProcess::read_stream(bool is_stdout) {
    const std::string path = is_stdout ? stdout_path() : stderr_path();
    std::size_t held = 0;
    // The follower ends with its own event (set on reconnection and at the end); its remote tail ends
    // with the SSH session that runs it (--pid of the session's sshd).
    const std::string follow_script = "exec stdbuf -oL tail -F -n +1 --pid=\"$PPID\" " + shell_quote(path);
    auto start_follower = [&](const std::shared_ptr<Event>& stop) {
        return run_background(get_full_ssh_command_args(follow_script, ssh_prefix(false),
                                                        {.remote_cwd = settings_.remote_cwd,
                                                         .remote_shell = settings_.remote_shell,
                                                         .is_login_shell = settings_.is_login_shell}),
                              {.shutdown_event = stop, .output_queue = std::make_shared<OutputQueue>()});
    };
    auto stop_follower = [](const std::shared_ptr<Event>& stop,
                            const std::shared_ptr<RunningProcess>& follower) {
        stop->set();
        try {
            follower->wait();
        } catch (
            const std::exception&) {  // NOLINT(bugprone-empty-catch): a stopped follower's end is not news
        }
    };
    auto follower_stop = std::make_shared<Event>();
    auto follower = start_follower(follower_stop);
    std::size_t taken = 0;
    const CompoundEvent wake({any_stop_, finished_event()});
    Seconds reconnect_pause = kMinReconnectPause;
    auto take = [&](const OutputLine& pair) {
        if (pair.is_stdout) {
            ++taken;
            if (taken > held) {
                RunningProcess::on_line(pair.line, is_stdout);
                ++held;
            }
            reconnect_pause = kMinReconnectPause;
        } else if (pair.line.find("No such file or directory") == std::string::npos &&
                   pair.line.find("has appeared;  following new file") == std::string::npos) {
            log::warning("stderr while reading remote output: {}", pair.line);
        }
    };
    while (true) {
        const bool is_stop = is_any_stop_set();
        while (auto pair = follower->get_queue().get_nowait()) take(*pair);
        if (is_stop || completed_process().has_value()) break;
        if (follower->is_finished() && follower->poll() == kSshErrorReturnCode) {
            log::debug("SSH connection lost while reading remote output, reconnecting...");
            stop_follower(follower_stop, follower);
            // A last line without its line end is cut short: the next follower delivers it whole.
            while (auto pair = follower->get_queue().get_nowait()) {
                if (!pair->line.empty() && pair->line.back() == '\n') take(*pair);
            }
            // While the host is unreachable, reconnect with growing pauses (the launch's end or a
            // stop cuts one short).
            wake.wait(reconnect_pause);
            reconnect_pause = std::min(reconnect_pause * 3, kMaxReconnectPause);
            follower_stop = std::make_shared<Event>();
            follower = start_follower(follower_stop);
            taken = 0;
            continue;
        }
        if (auto pair = follower->get_queue().get(kReaderPollInterval, *any_stop_)) take(*pair);
    }
    stop_follower(follower_stop, follower);
    if (is_any_stop_set()) return;
    std::optional<std::string> whole;
    try {
        whole = retry(
            ssh_retry_policy(path, any_stop_), [&] { return read_remote_file(path); }, "read_remote_file");
    } catch (const EnvironmentStoppedError&) {
        return;
    }
    if (!whole) return;
    std::size_t position = 0;
    std::size_t index = 0;
    while (position < whole->size()) {
        auto end = whole->find('\n', position);
        end = end == std::string::npos ? whole->size() : end + 1;
        if (index >= held) {
            RunningProcess::on_line(whole->substr(position, end - position), is_stdout);
            ++held;
        }
        ++index;
        position = end;
    }
}

std::optional<std::string> RemoteRunningProcess::read_remote_file(const std::string& path) const {
    if (environment_event_->is_set()) throw EnvironmentStoppedError("The remote host is gone");
    RemoteCommandResult result = run_idempotent_remote_command_until_complete(
        std::vector<std::string>{"cat", path}, settings_.ssh_connection,
        {.remote_shell = settings_.remote_shell,
         .is_login_shell = settings_.is_login_shell,
         .stop_event = shutdown_event(),
         .is_retried = false});
    if (environment_event_->is_set()) throw EnvironmentStoppedError("The remote host is gone");
    if (result.returncode == kSshErrorReturnCode)
        throw RemoteCommandConnectionError("SSH connection error, retrying...");
    if (result.returncode == 1) return std::nullopt;
    if (result.returncode != 0) {
        throw AssertionError(fmt::format("Output reading command failed with exit code {}: {}",
                                         result.returncode, result.stderr));
    }
    return std::move(result.stdout);
}

std::string RemoteRunningProcess::read_file_or_empty(const std::string& path) {
    return retry(
               ssh_retry_policy(path, any_stop_), [&] { return read_remote_file(path); }, "read_remote_file")
        .value_or("");
}

std::string RemoteRunningProcess::read_stdout() {
    {
        std::lock_guard lock(reader_mutex_);
        if (is_streaming_) return RunningProcess::read_stdout();
    }
    return read_file_or_empty(stdout_path());
}

std::string RemoteRunningProcess::read_stderr() {
    {
        std::lock_guard lock(reader_mutex_);
        if (is_streaming_) return RunningProcess::read_stderr();
    }
    return read_file_or_empty(stderr_path());
}

void RemoteRunningProcess::join_readers(bool is_stepwise) {
    std::vector<ObservableThread*> readers;
    {
        std::lock_guard lock(reader_mutex_);
        for (auto& reader : readers_) readers.push_back(reader.get());
    }
    for (ObservableThread* reader : readers) {
        if (is_stepwise) {
            while (reader->is_alive() && !shutdown_event()->is_set()) reader->join(kJoinStep);
        } else {
            reader->join();
        }
    }
}

int RemoteRunningProcess::wait(std::optional<Seconds> timeout) {
    const int returncode = RunningProcess::wait(timeout);
    join_readers(false);
    return returncode;
}

void RemoteRunningProcess::terminate(Seconds /*force_kill_seconds*/) {
    throw NotImplementedError("Remote process termination is not possible!");
}

void RemoteRunningProcess::kill_remote_command() {
    // The command's process group (its id is in the pid file); before the pid file exists, the launch
    // script itself, found by a text only it holds ("[.]" keeps this script from matching itself).
    auto pattern = [](const std::string& path) {
        std::string escaped = path;
        if (auto dot = escaped.rfind('.'); dot != std::string::npos) escaped.replace(dot, 1, "[.]");
        return escaped;
    };
    const std::string script = fmt::format(
        "pid=$(cat {pid} 2>/dev/null); if [ -n \"$pid\" ]; then kill -TERM -- \"-$pid\" 2>/dev/null; "
        "else pkill -TERM -f {pattern}; fi; true",
        fmt::arg("pid", shell_quote(pid_path())),
        fmt::arg("pattern",
                 shell_quote("touch " + pattern(stdout_path()) + " && touch " + pattern(stderr_path()))));
    const std::vector<std::string> args = get_full_ssh_command_args(
        script, ssh_prefix(false), {.remote_shell = "bash", .is_login_shell = true});
    retry(
        ssh_retry_policy(script, any_stop_),
        [&] {
            if (is_any_stop_set()) return;
            FinishedProcess finished =
                run_blocking(args, {.is_checked = false, .shutdown_event = shutdown_event()});
            if (finished.returncode == kSshErrorReturnCode) {
                if (environment_event_->is_set()) return;
                throw RemoteCommandConnectionError("SSH connection error, retrying...");
            }
        },
        "kill_remote_command");
}

void RemoteRunningProcess::stop() {
    kill_remote_command();
    // The launch ends once the killed command's status is written; the readers once the launch has.
    while (!is_finished() && !shutdown_event()->is_set()) {
        try {
            RunningProcess::wait(kJoinStep);
        } catch (const ProcessWaitTimeoutError&) {  // NOLINT(bugprone-empty-catch): another step
        }
    }
    join_readers(true);
    shutdown_event()->set();
}

void RemoteRunningProcess::abandon() {
    shutdown_event()->set();
    try {
        RunningProcess::wait();
    } catch (const EnvironmentStoppedError&) {  // NOLINT(bugprone-empty-catch): the host is going away
    } catch (const ProcessSetupError&) {        // NOLINT(bugprone-empty-catch): nothing ever launched
    }
    std::vector<ObservableThread*> readers;
    {
        std::lock_guard lock(reader_mutex_);
        for (auto& reader : readers_) readers.push_back(reader.get());
    }
    for (ObservableThread* reader : readers) {
        try {
            reader->join();
        } catch (const EnvironmentStoppedError&) {  // NOLINT(bugprone-empty-catch): the host is going away
        }
    }
}

std::shared_ptr<RemoteRunningProcess> run_remote_command_in_background_with_lazy_output(
    const RemoteCommand& command, const SSHConnectionData& ssh_connection, RemoteBackgroundOptions options) {
    const bool is_string_command = std::holds_alternative<std::string>(command);
    std::vector<std::string> argv = is_string_command
                                        ? std::vector<std::string>{std::get<std::string>(command)}
                                        : std::get<std::vector<std::string>>(command);
    RemoteProcessSettings settings{
        .ssh_connection = ssh_connection,
        .environment_shutdown_event = options.environment_shutdown_event != nullptr
                                          ? options.environment_shutdown_event
                                          : std::make_shared<Event>(),
        .remote_cwd = options.remote_cwd,
        .command_id = options.command_id,
        .is_tty = options.is_tty,
        .is_string_command = is_string_command,
    };
    return run_background<RemoteRunningProcess>(std::move(argv),
                                                {.is_checked = false,
                                                 .timeout = options.timeout,
                                                 .env = std::move(options.env),
                                                 .trace_log_context = std::move(options.trace_log_context),
                                                 .shutdown_event = std::move(options.shutdown_event),
                                                 .shutdown_timeout_sec = options.shutdown_timeout_sec,
                                                 .output_queue = std::move(options.output_queue)},
                                                std::move(settings));
}

}  // namespace drovanel
