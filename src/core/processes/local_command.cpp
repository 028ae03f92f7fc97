#include "core/processes/local_command.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/log/log_exception.hpp"
#include "core/processes/output_head_and_tail.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/secrets/url_credentials.hpp"
#include "core/text/utf8.hpp"
#include "core/utils/unique_fd.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace drovanel {

namespace local_command_detail {

using Clock = std::chrono::steady_clock;

Clock::duration to_clock(Seconds seconds) {
    return to_steady_duration(seconds);
}

// How often a command is looked at where the kernel gives no pidfd to wait on.
constexpr Seconds kExitPollTime{0.01};

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Descriptors 0 to 2 are the child's: our own pipe ends must lie above them, or the child's dup2
// onto the same number would keep the close-on-exec flag.
UniqueFd above_standard_streams(UniqueFd fd) {
    if (fd.get() > 2) {
        return fd;
    }
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        throw_errno("fcntl");
    }
    return UniqueFd(moved);
}

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// Both ends close-on-exec; only the read end (ours) is non-blocking, the child's end stays blocking.
Pipe make_output_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_errno("pipe2");
    }
    // Both ends are owned before anything can throw, so a failure leaks neither.
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    Pipe pipe{above_standard_streams(std::move(read_end)), above_standard_streams(std::move(write_end))};
    int flags = ::fcntl(pipe.read_end.get(), F_GETFL);
    if (flags < 0 || ::fcntl(pipe.read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        throw_errno("fcntl");
    }
    return pipe;
}

void refuse_nul(std::string_view text, std::string_view what) {
    if (text.find('\0') != std::string_view::npos) {
        throw std::invalid_argument(std::string(what) + " contains a NUL character");
    }
}

bool is_executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program as exec would find it: a name with a slash is taken as it is, any other is searched
// in the PATH of the child's environment.
std::string resolve_program(const std::string& name, const std::optional<ProcessEnv>& env) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    std::string search_path;
    if (env.has_value()) {
        auto found = env->find("PATH");
        if (found != env->end()) {
            search_path = found->second;
        }
    } else if (const char* inherited = ::getenv("PATH"); inherited != nullptr) {
        search_path = inherited;
    }
    if (search_path.empty()) {
        search_path = "/bin:/usr/bin";
    }
    std::string_view rest = search_path;
    while (true) {
        std::size_t colon = rest.find(':');
        std::string_view folder = rest.substr(0, colon);
        std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + name;
        if (is_executable_file(candidate)) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }
    throw std::system_error(ENOENT, std::generic_category(), "No executable '" + name + "' on the PATH");
}

struct Child {
    pid_t pid = -1;
    // Of a process group of its own, which is signalled whole.
    bool is_group_leader = false;
    UniqueFd stdout_fd;
    UniqueFd stderr_fd;
    // Readable once the child has exited; absent where the kernel has none.
    UniqueFd pidfd;
};

class SpawnFileActions {
  public:
    SpawnFileActions() { check(::posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init"); }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }
    static void check(int error, const char* what) {
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), what);
        }
    }

  private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
  public:
    SpawnAttributes() {
        SpawnFileActions::check(::posix_spawnattr_init(&attributes_), "posix_spawnattr_init");
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
};

Child spawn_child(const std::vector<std::string>& command, const std::optional<std::filesystem::path>& cwd,
                  const std::optional<ProcessEnv>& env, bool is_new_process_group,
                  const std::optional<std::filesystem::path>& stdin_path) {
    if (command.empty()) {
        throw std::invalid_argument("The command is empty");
    }
    for (const auto& argument : command) {
        refuse_nul(argument, "An argument");
    }
    std::vector<std::string> environment_entries;
    if (env.has_value()) {
        for (const auto& [name, value] : *env) {
            if (name.empty() || name.find('=') != std::string::npos) {
                throw std::invalid_argument("Invalid environment variable name '" + name + "'");
            }
            refuse_nul(name, "An environment variable name");
            refuse_nul(value, "An environment variable value");
            environment_entries.push_back(name + "=" + value);
        }
    }
    if (cwd.has_value()) {
        refuse_nul(cwd->native(), "The working folder");
    }
    std::string program = resolve_program(command.front(), env);

    Pipe out = make_output_pipe();
    Pipe err = make_output_pipe();

    SpawnFileActions actions;
    if (cwd.has_value()) {
        SpawnFileActions::check(::posix_spawn_file_actions_addchdir_np(actions.get(), cwd->c_str()), "chdir");
    }
    const char* stdin_file = stdin_path.has_value() ? stdin_path->c_str() : "/dev/null";
    SpawnFileActions::check(::posix_spawn_file_actions_addopen(actions.get(), 0, stdin_file, O_RDONLY, 0),
                            "open");
    SpawnFileActions::check(::posix_spawn_file_actions_adddup2(actions.get(), out.write_end.get(), 1),
                            "dup2");
    SpawnFileActions::check(::posix_spawn_file_actions_adddup2(actions.get(), err.write_end.get(), 2),
                            "dup2");
    SpawnFileActions::check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3), "closefrom");

    // The child starts with no blocked signal and SIGPIPE at its default action (we ignore it).
    SpawnAttributes attributes;
    sigset_t defaults;
    sigset_t empty_mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty_mask);
    SpawnFileActions::check(::posix_spawnattr_setsigdefault(attributes.get(), &defaults), "setsigdefault");
    SpawnFileActions::check(::posix_spawnattr_setsigmask(attributes.get(), &empty_mask), "setsigmask");
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (is_new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        SpawnFileActions::check(::posix_spawnattr_setpgroup(attributes.get(), 0), "setpgroup");
    }
    SpawnFileActions::check(::posix_spawnattr_setflags(attributes.get(), flags), "setflags");

    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const auto& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (env.has_value()) {
        envp.reserve(environment_entries.size() + 1);
        for (auto& entry : environment_entries) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
    }

    Child child;
    int error = ::posix_spawn(&child.pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                              env.has_value() ? envp.data() : environ);
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "Cannot run '" + program + "'");
    }
    child.is_group_leader = is_new_process_group;
    child.stdout_fd = std::move(out.read_end);
    child.stderr_fd = std::move(err.read_end);
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
    if (pidfd >= 0) {
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        child.pidfd.reset(pidfd);
    }
    return child;
}

// Exit code of a wait status: the code, or the negated signal number.
int exit_code(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    return status;
}

// The first line feed or carriage return of `chunk` from `from`, or npos: memchr scans far faster
// than a loop over the bytes.
std::size_t find_line_end(std::string_view chunk, std::size_t from) {
    const char* begin = chunk.data() + from;
    const std::size_t size = chunk.size() - from;
    const auto* feed = static_cast<const char*>(std::memchr(begin, '\n', size));
    const auto* carriage_return =
        static_cast<const char*>(std::memchr(begin, '\r', feed == nullptr ? size : feed - begin));
    const char* end = carriage_return != nullptr ? carriage_return : feed;
    return end == nullptr ? std::string_view::npos : static_cast<std::size_t>(end - chunk.data());
}

constexpr std::size_t kCutLineHalf = kMaxOutputLineBytes / 2;
constexpr std::string_view kCutLineMarkerEnd = " BYTES CUT FROM THIS LINE ...] ";

// The line being read: whole up to the cap; past it, its first half of the cap, its latest bytes and
// the count of those between.
class LineInProgress {
  public:
    void append(std::string_view bytes) {
        if (!is_cut_) {
            text_.append(bytes);
            if (text_.size() <= kMaxOutputLineBytes) {
                return;
            }
            is_cut_ = true;
            tail_.assign(text_, kCutLineHalf);
            text_.resize(kCutLineHalf);
            text_.shrink_to_fit();
        } else {
            tail_.append(bytes);
        }
        // Grows to twice the half before its front is dropped, so that a drop is rare.
        if (tail_.size() > 2 * kCutLineHalf) {
            dropped_ += tail_.size() - kCutLineHalf;
            tail_.erase(0, tail_.size() - kCutLineHalf);
        }
    }

    bool empty() const { return text_.empty(); }

    // The line as text (cut when it was over the cap), leaving an empty one.
    std::string take() {
        if (!is_cut_) {
            std::string line = decode_utf8_lossy(text_);
            text_.clear();
            return line;
        }
        const std::string_view tail = std::string_view(tail_).substr(tail_.size() - kCutLineHalf);
        std::string line = decode_utf8_lossy(text_);
        line += fmt::format(" [... {}", dropped_ + tail_.size() - tail.size());
        line += kCutLineMarkerEnd;
        line += decode_utf8_lossy(tail);
        *this = LineInProgress();
        return line;
    }

  private:
    std::string text_;
    bool is_cut_ = false;
    std::string tail_;
    std::size_t dropped_ = 0;
};

// What is kept of one stream (its raw bytes, or the head and tail of its lines) and, when lines are
// asked for, the line in progress.
class OutputCollector {
  public:
    OutputCollector(const LineCallback* callback, bool is_stdout, KeptOutput kept)
        : callback_(callback), is_stdout_(is_stdout), kept_(callback == nullptr ? KeptOutput::WHOLE : kept) {}

    // A line ends after a line feed, a carriage return, or a carriage return and a line feed.
    void add(std::string_view chunk) {
        if (kept_ == KeptOutput::WHOLE) {
            raw_.append(chunk);
        }
        if (callback_ == nullptr) {
            return;
        }
        std::size_t start = 0;
        if (is_carriage_return_pending_) {
            is_carriage_return_pending_ = false;
            if (!chunk.empty() && chunk.front() == '\n') {
                line_.append("\n");
                start = 1;
            }
            hand_over_line();
        }
        for (std::size_t i = find_line_end(chunk, start); i != std::string_view::npos;
             i = find_line_end(chunk, start)) {
            const char c = chunk[i];
            if (c == '\r' && i + 1 == chunk.size()) {
                // Its line feed may come with the next read.
                is_carriage_return_pending_ = true;
                break;
            }
            if (c == '\r' && chunk[i + 1] == '\n') {
                ++i;
            }
            line_.append(chunk.substr(start, i + 1 - start));
            start = i + 1;
            hand_over_line();
        }
        line_.append(chunk.substr(start));
    }

    // Hands over what is left: a last line without line end, or one ended by the output's last carriage
    // return.
    void finish() {
        if (callback_ != nullptr && !line_.empty()) {
            hand_over_line();
        }
    }

    // What was kept, as text.
    std::string text() const {
        switch (kept_) {
            case KeptOutput::WHOLE:
                return decode_utf8_lossy(raw_);
            case KeptOutput::HEAD_AND_TAIL:
                return head_and_tail_.text();
            case KeptOutput::NONE:
                break;
        }
        return {};
    }

  private:
    void hand_over_line() {
        std::string line = line_.take();
        if (kept_ == KeptOutput::HEAD_AND_TAIL) {
            head_and_tail_.add(line);
        }
        (*callback_)(line, is_stdout_);
    }

    const LineCallback* callback_;
    bool is_stdout_;
    KeptOutput kept_;
    std::string raw_;
    OutputHeadAndTail head_and_tail_;
    LineInProgress line_;
    // `line_` ends with a carriage return that ended a read.
    bool is_carriage_return_pending_ = false;
};

// One launched command: its pipes, its collectors and its exit.
class RunningChild {
  public:
    RunningChild(Child child, const LineCallback* callback, KeptOutput kept_output)
        : child_(std::move(child)),
          stdout_collector_(callback, true, kept_output),
          stderr_collector_(callback, false, kept_output),
          buffer_(new char[kProcessReadSize]) {}

    // A failure that leaves the runner (a failing line callback) must not leave the command running
    // or unreaped.
    ~RunningChild() {
        if (!is_reaped_) {
            signal(SIGKILL);
            wait_for_exit(kKillWaitSeconds, false);
        }
    }
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    pid_t pid() const { return child_.pid; }

    // The child, or its whole process group when it leads one. The group outlives its leader's
    // reaping while members remain, and its id is not reused meanwhile.
    void signal(int signal_number) const {
        ::kill(child_.is_group_leader ? -child_.pid : child_.pid, signal_number);
    }

    // Sleeps until output arrives, the child exits, `stop_event` (when given) is set or `max_wait`
    // (none: no limit) passes.
    void wait_for_activity(std::optional<Seconds> max_wait, const ReadOnlyEvent* stop_event) {
        std::vector<int> descriptors;
        for (const UniqueFd* fd : {&child_.stdout_fd, &child_.stderr_fd, &child_.pidfd}) {
            if (fd->is_open()) {
                descriptors.push_back(fd->get());
            }
        }
        // Without a pidfd nothing tells of the exit: look again now and then.
        if (!child_.pidfd.is_open() && !is_reaped_) {
            max_wait = std::min(max_wait.value_or(kExitPollTime), kExitPollTime);
        }
        wait_for_descriptors(descriptors, stop_event, max_wait);
    }

    // The exit code once the child has exited (reaped here), else absent.
    std::optional<Exited> try_reap() {
        if (is_reaped_) {
            return Exited{returncode_};
        }
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(child_.pid, &status, WNOHANG);
        } while (result < 0 && errno == EINTR);
        if (result == 0) {
            return std::nullopt;
        }
        is_reaped_ = true;
        // Reaped by someone else (SIGCHLD ignored): gone, exit code unknown.
        returncode_ = result > 0 ? std::optional<int>(exit_code(status)) : std::nullopt;
        child_.pidfd.reset();
        return Exited{returncode_};
    }

    // Reads what both pipes hold now.
    void gather() {
        read_available(child_.stdout_fd, stdout_collector_);
        read_available(child_.stderr_fd, stderr_collector_);
    }

    // Waits up to `limit` for the exit, reading output meanwhile; the exit code when it came.
    std::optional<Exited> wait_for_exit(Seconds limit, bool is_reading = true) {
        auto deadline = Clock::now() + to_clock(limit);
        while (true) {
            auto exited = try_reap();
            if (is_reading) {
                gather();
            }
            if (exited.has_value()) {
                return exited;
            }
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                return std::nullopt;
            }
            wait_for_activity(std::chrono::duration_cast<Seconds>(left), nullptr);
        }
    }

    void finish_lines() {
        stdout_collector_.finish();
        stderr_collector_.finish();
    }
    std::string stdout_text() const { return stdout_collector_.text(); }
    std::string stderr_text() const { return stderr_collector_.text(); }

  private:
    // Reads while chunks come back full; end of file closes the pipe.
    void read_available(UniqueFd& fd, OutputCollector& collector) {
        while (fd.is_open()) {
            ssize_t count = ::read(fd.get(), buffer_.get(), kProcessReadSize);
            if (count > 0) {
                collector.add(std::string_view(buffer_.get(), static_cast<std::size_t>(count)));
                if (static_cast<std::size_t>(count) < kProcessReadSize) {
                    return;
                }
            } else if (count == 0) {
                fd.reset();
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            } else {
                throw_errno("read");
            }
        }
    }

    Child child_;
    OutputCollector stdout_collector_;
    OutputCollector stderr_collector_;
    std::unique_ptr<char[]> buffer_;
    bool is_reaped_ = false;
    std::optional<int> returncode_;
};

// "< " and each line of the command; a long text keeps its first and last two lines.
void trace_command_text(const std::string& command_text) {
    std::vector<std::string_view> lines;
    std::string_view rest = command_text;
    while (true) {
        std::size_t end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    if (lines.size() > 6) {
        lines = {lines[0], lines[1], "         (...content truncated...)", lines[lines.size() - 2],
                 lines.back()};
    }
    for (std::string_view line : lines) {
        log::trace("< {}", line);
    }
}

void log_escalation(std::string_view message, const std::vector<std::string>& command,
                    const std::string& command_text, Seconds waited, const std::string& stdout_so_far,
                    const std::string& stderr_so_far) {
    log::BindContext extra{{"command", command_text},
                           {"shutdown_timeout_sec", fmt::format("{}", waited.count())}};
    log_exception(std::make_exception_ptr(
                      ProcessWaitTimeoutError(command, waited.count(), stdout_so_far, stderr_so_far)),
                  ExceptionPriority::LOW_PRIORITY, log::Message(message));
}

void report_launch(const std::function<void(std::exception_ptr)>& callback, std::exception_ptr failure) {
    if (callback) {
        callback(std::move(failure));
    }
}

}  // namespace local_command_detail

bool is_cut_line(std::string_view line) {
    // A cut line's halves alone fill the cap: shorter lines need no search.
    return line.size() > kMaxOutputLineBytes &&
           line.find(local_command_detail::kCutLineMarkerEnd) != std::string_view::npos;
}

FinishedProcess run_local_command_modern_version(const std::vector<std::string>& command,
                                                 const LocalCommandOptions& options) {
    using local_command_detail::Clock;
    namespace detail = local_command_detail;

    std::shared_ptr<const ReadOnlyEvent> stop_event = options.shutdown_event;
    if (stop_event == nullptr) {
        stop_event = std::make_shared<Event>();
    }
    const LineCallback* line_callback = options.trace_output ? &options.trace_on_line_callback : nullptr;
    // What the logs show of the command: a token in a URL argument stays out of them.
    std::string command_text = redact_url_credentials(shell_join(command));

    log::BindContext bound_context(options.trace_log_context);
    // Built as soon as the command exists, so that no failure from here on leaves it running.
    std::optional<detail::RunningChild> launched;
    call_on_exit(
        [&](std::exception_ptr failure) {
            detail::report_launch(options.on_initialization_complete, failure);
        },
        [&] {
            if (options.trace_output && !options.trace_on_line_callback) {
                throw std::invalid_argument("trace_output needs a trace_on_line_callback");
            }
            if (options.trace_output) {
                detail::trace_command_text(command_text);
            }
            if (stop_event->is_set()) {
                throw ProcessSetupError(command, "", "The stop event was set before the command started.",
                                        options.trace_output);
            }
            try {
                launched.emplace(detail::spawn_child(command, options.cwd, options.env,
                                                     options.is_new_process_group, options.stdin_path),
                                 line_callback, options.kept_output);
            } catch (const std::system_error&) {
                throw ProcessSetupError(command, "", "", options.trace_output, std::current_exception());
            } catch (const std::invalid_argument&) {
                throw ProcessSetupError(command, "", "", options.trace_output, std::current_exception());
            }
        });

    detail::RunningChild& running = *launched;
    std::optional<Clock::time_point> deadline;
    if (options.timeout.has_value()) {
        deadline = Clock::now() + detail::to_clock(*options.timeout);
    }

    bool is_timed_out = false;
    std::optional<int> returncode;
    while (true) {
        std::optional<Seconds> max_wait;
        if (deadline.has_value()) {
            max_wait = std::chrono::duration_cast<Seconds>(*deadline - Clock::now());
        }
        running.wait_for_activity(max_wait, stop_event.get());
        // The exit code is read before the output, so everything written before the exit is read;
        // and a command that has exited is not stopped, whatever the clock says now.
        auto exited = running.try_reap();
        if (!exited.has_value()) {
            bool is_past_deadline = deadline.has_value() && Clock::now() >= *deadline;
            if (stop_event->is_set() || is_past_deadline) {
                is_timed_out = is_past_deadline;
                // Signalled first: a stop waits on the command, not on the log line.
                running.signal(SIGTERM);
                {
                    log::BindContext extra{{"command", truncate_command(command_text, 500)}};
                    log::debug("run_local_command: aborting command (via sigterm to {}) due to signal...\n",
                               running.pid());
                }
                exited = running.wait_for_exit(options.shutdown_timeout_sec);
                if (!exited.has_value()) {
                    // Killed first: the log line formats a stack, which takes a while.
                    running.signal(SIGKILL);
                    detail::log_escalation("process didn't die within shutdown_timeout_sec of SIGTERM",
                                           command, command_text, options.shutdown_timeout_sec,
                                           running.stdout_text(), running.stderr_text());
                    exited = running.wait_for_exit(kKillWaitSeconds);
                    if (!exited.has_value()) {
                        detail::log_escalation("process didn't die after kill()", command, command_text,
                                               kKillWaitSeconds, running.stdout_text(),
                                               running.stderr_text());
                    }
                }
                returncode = exited.value_or(Exited{}).returncode;
                break;
            }
        }
        running.gather();
        if (exited.has_value()) {
            returncode = exited->returncode;
            break;
        }
    }
    running.finish_lines();

    FinishedProcess finished{.returncode = returncode,
                             .stdout = running.stdout_text(),
                             .stderr = running.stderr_text(),
                             .command = command,
                             .is_timed_out = is_timed_out,
                             .is_output_already_logged = options.trace_output};
    if (options.is_checked) {
        finished.check();
    }
    return finished;
}

}  // namespace drovanel
