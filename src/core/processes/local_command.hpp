#pragma once

// The local command runner: runs one command on the calling thread while watching a stop event and
// a deadline, reading both output pipes without ever blocking on them.
//
// The child gets the argument vector (no shell), standard input from /dev/null (or a given file),
// no descriptor of ours besides its two output pipes, and SIGPIPE at its default action.

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.hpp"
#include "core/processes/process_errors.hpp"
#include "core/threads/events.hpp"
#include "core/utils/process_env.hpp"

namespace drovanel {

// Called with each complete output line (line end included) and whether it came from stdout.
using LineCallback = std::function<void(const std::string& line, bool is_stdout)>;

// A line longer than this reaches its reader cut in the middle: its first and last halves of this
// around a marker naming the bytes left out, so that a process printing without line ends costs a
// bounded amount.
inline constexpr std::size_t kMaxOutputLineBytes = std::size_t{8} << 20;
// Whether a line handed over was cut: a reader of structured lines takes it as unreadable.
bool is_cut_line(std::string_view line);

// Read size per pass and stream.
inline constexpr std::size_t kProcessReadSize = 1 << 20;
// How long a command gets to die after SIGKILL.
inline constexpr Seconds kKillWaitSeconds{2.0};
inline constexpr Seconds kDefaultShutdownTimeout{30.0};

// A command that has ended: its exit code, absent when it is gone without one (reaped by someone
// else, or it survived SIGKILL).
struct Exited {
    std::optional<int> returncode;

    bool operator==(const Exited&) const = default;
};

// What a run keeps of the output it hands to a line callback.
enum class KeptOutput {
    WHOLE,
    // What an error text shows of it (OutputHeadAndTail): a caller handed every line needs no more.
    HEAD_AND_TAIL,
    // Nothing: the caller keeps the lines it is handed.
    NONE,
};

// Every options struct of the process runners lists the fields it shares with the others in this
// order (is_checked, timeout, cwd, env, trace_log_context, shutdown_event, shutdown_timeout_sec),
// its own after them, so one designated initialiser fits every runner.
struct LocalCommandOptions {
    bool is_checked = true;
    // Measured on a monotonic clock from the launch.
    std::optional<Seconds> timeout;
    std::optional<std::filesystem::path> cwd;
    // The child's entire environment; none: ours is inherited.
    std::optional<ProcessEnv> env;
    // Bound as log fields for every line this call logs (line callbacks included).
    log::FieldList trace_log_context;
    // Setting it stops the command: SIGTERM, `shutdown_timeout_sec` of grace, then SIGKILL.
    std::shared_ptr<const ReadOnlyEvent> shutdown_event;
    Seconds shutdown_timeout_sec = kDefaultShutdownTimeout;
    // Hand complete lines to `trace_on_line_callback` (required then) and log the command line.
    bool trace_output = false;
    LineCallback trace_on_line_callback;
    // What the result keeps of the output (all of it without a line callback).
    KeptOutput kept_output = KeptOutput::WHOLE;
    // Called once, when the launch has succeeded (nullptr) or failed (the failure).
    std::function<void(std::exception_ptr)> on_initialization_complete;
    // Start the command as the leader of a new process group and send the stop signals to the whole
    // group, so that the children it started stop with it.
    bool is_new_process_group = false;
    // Standard input from this file instead of /dev/null.
    std::optional<std::filesystem::path> stdin_path;
};

// Runs `command` to its end and returns what it did. A command that cannot be launched, or whose
// stop event is set before the launch, throws ProcessSetupError whatever `is_checked` says; when
// checked, a time-out throws ProcessTimeoutError and a non-zero or missing exit code ProcessError.
// An exit by signal gives the negated signal number as exit code.
FinishedProcess run_local_command_modern_version(const std::vector<std::string>& command,
                                                 const LocalCommandOptions& options = {});

}  // namespace drovanel
