#pragma once

// The three ways to run a local command: `run_blocking` (wait, all output at once), `run_streaming`
// (wait, every line to a callback as it arrives) and `run_background` (a runner thread and a
// `RunningProcess` handle to read, wait for, poll, check and stop the command).

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log.hpp"
#include "core/processes/local_command.hpp"
#include "core/processes/output_head_and_tail.hpp"
#include "core/processes/process_errors.hpp"
#include "core/threads/blocking_queue.hpp"
#include "core/threads/events.hpp"
#include "core/threads/observable_thread.hpp"

namespace drovanel {

// Exit code of a runner that ended without a result and without a failure.
inline constexpr int kRunnerEndedWithoutResultExitCode = 1007;
inline constexpr Seconds kDefaultForceKillSeconds{5.0};
// What a handle keeps of each stream once its output was released.
inline constexpr std::size_t kKeptOutputHeadBytes = 4096;

struct OutputLine {
    std::string line;
    bool is_stdout = true;

    bool operator==(const OutputLine&) const = default;
};
using OutputQueue = BlockingQueue<OutputLine>;

// The shared fields come first, in the order of LocalCommandOptions, so that one designated
// initialiser fits every runner.
struct BlockingRunOptions {
    bool is_checked = true;
    std::optional<Seconds> timeout;
    std::optional<std::filesystem::path> cwd;
    std::optional<ProcessEnv> env;
    log::FieldList trace_log_context;
    std::shared_ptr<const ReadOnlyEvent> shutdown_event;
    Seconds shutdown_timeout_sec = kDefaultShutdownTimeout;
    // Hand every line to `trace_on_line_callback` (required then).
    bool trace_output = false;
    LineCallback trace_on_line_callback;
};

struct StreamingRunOptions {
    bool is_checked = true;
    std::optional<Seconds> timeout;
    std::optional<std::filesystem::path> cwd;
    std::optional<ProcessEnv> env;
    log::FieldList trace_log_context;
    std::shared_ptr<const ReadOnlyEvent> shutdown_event;
    Seconds shutdown_timeout_sec = kDefaultShutdownTimeout;
};

struct BackgroundRunOptions {
    // When set, `wait` also checks the exit code.
    bool is_checked = false;
    std::optional<Seconds> timeout;
    std::optional<std::filesystem::path> cwd;
    std::optional<ProcessEnv> env;
    log::FieldList trace_log_context;
    // None: a fresh plain event. Setting it stops the command.
    std::shared_ptr<MutableEvent> shutdown_event;
    Seconds shutdown_timeout_sec = kDefaultShutdownTimeout;
    // Also gets every line. None: a queue is made when the output is first streamed.
    std::shared_ptr<OutputQueue> output_queue;
    // Stopping it stops the children it started too (see LocalCommandOptions).
    bool is_new_process_group = false;
};

// Runs the command and waits for it. Throws ProcessSetupError when it cannot be launched; when
// checked, ProcessTimeoutError after its time-out and ProcessError for a non-zero or missing exit code.
FinishedProcess run_blocking(const std::vector<std::string>& command, const BlockingRunOptions& options = {});

// As `run_blocking`, handing every complete line (line end included) to `on_output` as it arrives
// and any last line without line end at the end (stdout's first). With a callback, the result keeps
// of each stream only what an error text shows (OutputHeadAndTail): the caller had every line.
FinishedProcess run_streaming(const std::vector<std::string>& command, LineCallback on_output,
                              const StreamingRunOptions& options = {});

class RunningProcess;

// Pulls (line, is-stdout) pairs from a process's output queue until the process has ended and every
// queued line was taken, or until its stop event is set.
class OutputLineStream {
  public:
    explicit OutputLineStream(std::shared_ptr<RunningProcess> process) : process_(std::move(process)) {}
    // The next line; absent at the end.
    std::optional<OutputLine> next();

  private:
    std::shared_ptr<RunningProcess> process_;
    bool is_draining_ = false;
};

// A command running on a runner thread. Made and started by `run_background`; always held by a
// shared pointer, which the runner thread holds too until it ends.
//
// Its output is kept once, as the lines it arrived in, until a reader streams it: from the moment
// an output queue exists, the lines go to the queue and the handle keeps of each stream only what an
// error text shows (OutputHeadAndTail), so that a process streaming for hours holds no more. Once
// nobody will read the output any more (`release_output`), only its heads are kept, enough for a
// report. A stream's own queue holds a bounded number of lines: the runner waits for the stream's
// reader (and the command for the runner, through its pipe) while the reader takes lines, and stops
// waiting for a reader that takes none for a while.
class RunningProcess : public std::enable_shared_from_this<RunningProcess> {
  public:
    RunningProcess(std::vector<std::string> command, std::shared_ptr<OutputQueue> output_queue,
                   std::shared_ptr<MutableEvent> shutdown_event, bool is_checked = false);
    virtual ~RunningProcess() = default;
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    // All lines of that stream received so far, concatenated (once streamed, their head and tail;
    // after `release_output`, their head).
    std::string read_stdout() const;
    std::string read_stderr() const;
    OutputLineStream stream_stdout_and_stderr();
    // The queue that gets every line: the caller's, or one made now, holding the lines so far. From
    // then on the output is streamed.
    OutputQueue& get_queue();
    // Drops the output kept so far and keeps only the first `kKeptOutputHeadBytes` of each stream
    // from now on (lines still reach the queue).
    void release_output();
    // Set once the runner has ended, every line handed over.
    std::shared_ptr<const Event> finished_event() const { return finished_; }

    std::optional<int> returncode() { return poll(); }
    bool is_checked() const { return is_checked_; }
    const std::vector<std::string>& command() const { return command_; }
    const std::shared_ptr<MutableEvent>& shutdown_event() const { return shutdown_event_; }

    // `wait(timeout)`, then (stdout, stderr).
    std::pair<std::string, std::string> wait_and_read(std::optional<Seconds> timeout = std::nullopt);
    // Waits for the end (at most `timeout`, else ProcessWaitTimeoutError) and returns the exit code;
    // checked handles also `check()`. A failure of the runner thread is rethrown.
    int wait(std::optional<Seconds> timeout = std::nullopt);
    // Throws ProcessError when the exit code is present and not 0.
    void check();
    // The exit code; absent while the command runs (and when it survived even SIGKILL).
    std::optional<int> poll();
    // The runner has ended (or the command could not be started).
    bool is_finished();
    // Sets the stop event and waits up to `force_kill_seconds` for the runner, else throws
    // ProcessWaitTimeoutError (the runner goes on stopping the command).
    virtual void terminate(Seconds force_kill_seconds = kDefaultForceKillSeconds);
    // The result's `is_timed_out`; false while the command runs.
    bool get_timed_out() const;

    // Starts the runner thread and returns once the command was launched; throws what kept it from
    // launching. Called once, by `run_background`.
    void start(LocalCommandOptions runner_arguments);

    // Called on the runner thread for every line: records it and queues it. Overrides call it for the
    // lines they keep.
    virtual void on_line(const std::string& line, bool is_stdout);

  protected:
    // The body of the runner thread: runs the command and stores its result. `runner_arguments`
    // carries the launch callback, which an override must call once the launch has succeeded or failed.
    virtual void run(LocalCommandOptions runner_arguments);

    void store_result(FinishedProcess finished);
    // The result once the runner has stored it.
    std::optional<FinishedProcess> completed_process() const;

  private:
    // The stored result's exit code (itself absent for a command that survived SIGKILL), or absent
    // while there is no result.
    std::optional<Exited> result_code() const;
    // On the runner thread, after a line was queued: waits while the stream's queue is full.
    void wait_for_stream_reader();
    std::string read_output(bool is_stdout) const;

    std::vector<std::string> command_;
    std::shared_ptr<MutableEvent> shutdown_event_;
    bool is_checked_;
    std::shared_ptr<Event> finished_ = std::make_shared<Event>();

    mutable std::mutex mutex_;
    std::shared_ptr<OutputQueue> output_queue_;
    std::optional<FinishedProcess> completed_;
    // Until the output is streamed or released.
    std::vector<OutputLine> lines_;
    // Once it is streamed, until it is released.
    OutputHeadAndTail stdout_streamed_;
    OutputHeadAndTail stderr_streamed_;
    bool is_output_released_ = false;
    // The queue was made here for a stream (a caller's own queue is the caller's to bound).
    bool is_stream_queue_ = false;
    // Runner thread only: the stream's reader took nothing for a while and is no longer waited for.
    bool is_stream_reader_gone_ = false;
    std::string stdout_head_;
    std::string stderr_head_;
    // Set once by `start`, before the handle is handed out.
    std::unique_ptr<ObservableThread> runner_;
};

namespace running_process_detail {

// A stream's runner waits once this many lines wait for the reader, until half are taken.
inline constexpr std::size_t kMaxStreamQueuedLines = 4096;
// A reader that takes no line for this long no longer holds the runner back.
inline constexpr Seconds kStreamReaderStallLimit{2.0};

// What `run_background` hands the runner: unchecked (the handle checks), traced through `on_line`.
LocalCommandOptions runner_arguments(RunningProcess& process, const BackgroundRunOptions& options);

}  // namespace running_process_detail

// Starts `command` on a runner thread as a `Process` (RunningProcess or a subclass, built from the
// command, the output queue, the stop event, `is_checked` and `process_arguments`) and returns it
// once the command was launched. Throws ProcessSetupError when it cannot be launched.
template <class Process = RunningProcess, class... ProcessArguments>
std::shared_ptr<Process> run_background(std::vector<std::string> command, BackgroundRunOptions options = {},
                                        ProcessArguments&&... process_arguments) {
    if (options.shutdown_event == nullptr) {
        options.shutdown_event = std::make_shared<Event>();
    }
    auto process =
        std::make_shared<Process>(command, options.output_queue, options.shutdown_event, options.is_checked,
                                  std::forward<ProcessArguments>(process_arguments)...);
    process->start(running_process_detail::runner_arguments(*process, options));
    return process;
}

// The parent process id as the first call saw it. Call it first thing at start-up, so that a later
// change of parent shows.
int get_original_parent_pid();

}  // namespace drovanel
