#include "core/processes/running_process.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <stdexcept>

#include <unistd.h>

#include "core/log/log.hpp"
#include "core/secrets/url_credentials.hpp"

namespace drovanel {

namespace running_process_detail {

// One-slot hand-over of the launch outcome from the runner thread to `start`. The first report wins.
class LaunchHandOff {
  public:
    void report(std::exception_ptr failure) {
        {
            std::lock_guard lock(mutex_);
            if (is_reported_) {
                return;
            }
            is_reported_ = true;
            failure_ = std::move(failure);
        }
        reported_.notify_all();
    }

    std::exception_ptr wait() {
        std::unique_lock lock(mutex_);
        reported_.wait(lock, [this] { return is_reported_; });
        return failure_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable reported_;
    bool is_reported_ = false;
    std::exception_ptr failure_;
};

// Appends to a kept head what still fits, cut at a character boundary.
void append_to_head(std::string& head, const std::string& line) {
    std::size_t room = kKeptOutputHeadBytes - std::min(kKeptOutputHeadBytes, head.size());
    if (room >= line.size()) {
        head += line;
        return;
    }
    while (room > 0 && (static_cast<unsigned char>(line[room]) & 0xC0U) == 0x80U) {
        --room;
    }
    head.append(line, 0, room);
}

std::string join_with_blanks(const std::vector<std::string>& words) {
    std::string joined;
    for (const auto& word : words) {
        if (!joined.empty()) {
            joined += ' ';
        }
        joined += word;
    }
    return joined;
}

LocalCommandOptions runner_arguments(RunningProcess& process, const BackgroundRunOptions& options) {
    RunningProcess* handle = &process;  // the runner thread holds the handle while it calls back
    return LocalCommandOptions{
        .is_checked = false,
        .timeout = options.timeout,
        .cwd = options.cwd,
        .env = options.env,
        .trace_log_context = options.trace_log_context,
        .shutdown_event = options.shutdown_event,
        .shutdown_timeout_sec = options.shutdown_timeout_sec,
        .trace_output = true,
        .trace_on_line_callback = [handle](const std::string& line,
                                           bool is_stdout) { handle->on_line(line, is_stdout); },
        // The handle keeps the lines.
        .kept_output = KeptOutput::NONE,
        .is_new_process_group = options.is_new_process_group,
    };
}

}  // namespace running_process_detail

FinishedProcess run_blocking(const std::vector<std::string>& command, const BlockingRunOptions& options) {
    return run_local_command_modern_version(command,
                                            {.is_checked = options.is_checked,
                                             .timeout = options.timeout,
                                             .cwd = options.cwd,
                                             .env = options.env,
                                             .trace_log_context = options.trace_log_context,
                                             .shutdown_event = options.shutdown_event,
                                             .shutdown_timeout_sec = options.shutdown_timeout_sec,
                                             .trace_output = options.trace_output,
                                             .trace_on_line_callback = options.trace_on_line_callback});
}

FinishedProcess run_streaming(const std::vector<std::string>& command, LineCallback on_output,
                              const StreamingRunOptions& options) {
    bool is_traced = static_cast<bool>(on_output);
    return run_local_command_modern_version(command, {.is_checked = options.is_checked,
                                                      .timeout = options.timeout,
                                                      .cwd = options.cwd,
                                                      .env = options.env,
                                                      .trace_log_context = options.trace_log_context,
                                                      .shutdown_event = options.shutdown_event,
                                                      .shutdown_timeout_sec = options.shutdown_timeout_sec,
                                                      .trace_output = is_traced,
                                                      .trace_on_line_callback = std::move(on_output),
                                                      .kept_output = KeptOutput::HEAD_AND_TAIL});
}

std::optional<OutputLine> OutputLineStream::next() {
    auto& queue = process_->get_queue();
    // Wakes for a line, the runner's end or a stop.
    const CompoundEvent interrupt({process_->shutdown_event(), process_->finished_event()});
    while (!process_->shutdown_event()->is_set()) {
        if (is_draining_) {
            return queue.get_nowait();
        }
        // Every line is queued before the runner ends: once it has, what is queued is all.
        bool is_finished = process_->finished_event()->is_set();
        if (auto item = queue.get(std::nullopt, interrupt)) {
            return item;
        }
        is_draining_ = is_finished || process_->finished_event()->is_set();
    }
    return std::nullopt;
}

RunningProcess::RunningProcess(std::vector<std::string> command, std::shared_ptr<OutputQueue> output_queue,
                               std::shared_ptr<MutableEvent> shutdown_event, bool is_checked)
    : command_(std::move(command)),
      shutdown_event_(std::move(shutdown_event)),
      is_checked_(is_checked),
      output_queue_(std::move(output_queue)) {
    if (shutdown_event_ == nullptr) {
        throw std::invalid_argument("A RunningProcess needs a shutdown event");
    }
}

std::string RunningProcess::read_output(bool is_stdout) const {
    std::lock_guard lock(mutex_);
    if (is_output_released_) {
        return is_stdout ? stdout_head_ : stderr_head_;
    }
    if (output_queue_ != nullptr) {
        return (is_stdout ? stdout_streamed_ : stderr_streamed_).text();
    }
    std::string text;
    for (const auto& line : lines_) {
        if (line.is_stdout == is_stdout) {
            text += line.line;
        }
    }
    return text;
}

std::string RunningProcess::read_stdout() const {
    return read_output(true);
}

std::string RunningProcess::read_stderr() const {
    return read_output(false);
}

OutputLineStream RunningProcess::stream_stdout_and_stderr() {
    get_queue();
    return OutputLineStream(shared_from_this());
}

OutputQueue& RunningProcess::get_queue() {
    std::lock_guard lock(mutex_);
    if (output_queue_ == nullptr) {
        output_queue_ = std::make_shared<OutputQueue>();
        is_stream_queue_ = true;
        for (auto& line : lines_) {
            (line.is_stdout ? stdout_streamed_ : stderr_streamed_).add(line.line);
            output_queue_->put(std::move(line));
        }
        std::vector<OutputLine>().swap(lines_);
    }
    return *output_queue_;
}

void RunningProcess::release_output() {
    std::lock_guard lock(mutex_);
    if (is_output_released_) {
        return;
    }
    is_output_released_ = true;
    if (output_queue_ != nullptr) {
        running_process_detail::append_to_head(stdout_head_, stdout_streamed_.text());
        running_process_detail::append_to_head(stderr_head_, stderr_streamed_.text());
        stdout_streamed_ = OutputHeadAndTail();
        stderr_streamed_ = OutputHeadAndTail();
        return;
    }
    for (const auto& line : lines_) {
        running_process_detail::append_to_head(line.is_stdout ? stdout_head_ : stderr_head_, line.line);
    }
    std::vector<OutputLine>().swap(lines_);
}

std::pair<std::string, std::string> RunningProcess::wait_and_read(std::optional<Seconds> timeout) {
    wait(timeout);
    return {read_stdout(), read_stderr()};
}

int RunningProcess::wait(std::optional<Seconds> timeout) {
    if (runner_ == nullptr) {
        throw std::logic_error("Cannot wait for a RunningProcess that was never started");
    }
    if (runner_->is_alive()) {
        runner_->join(timeout);
    }
    if (runner_->is_alive()) {
        throw ProcessWaitTimeoutError(command_, timeout.value_or(Seconds(0)).count(), read_stdout(),
                                      read_stderr());
    }
    std::optional<int> code = poll();
    if (!code.has_value()) {
        if (auto finished = completed_process()) {
            // The runner gave up on a command that survived SIGKILL.
            throw ProcessError(command_, read_stdout(), read_stderr(), std::nullopt,
                               finished->is_output_already_logged, "Command could not be stopped");
        }
        throw ProcessSetupError(command_, "", "Process exited before being started!", true);
    }
    if (is_checked_) {
        check();
    }
    return *code;
}

void RunningProcess::check() {
    std::optional<int> code = poll();
    if (code.has_value() && *code != 0) {
        throw ProcessError(command_, read_stdout(), read_stderr(), code);
    }
}

std::optional<int> RunningProcess::poll() {
    if (runner_ == nullptr) {
        return std::nullopt;
    }
    if (auto result = result_code()) {
        return result->returncode;
    }
    if (runner_->is_alive()) {
        return std::nullopt;
    }
    if (runner_->exception_raw() != nullptr) {
        runner_->join();
    }
    // The result may have been stored just before the runner ended.
    if (auto result = result_code()) {
        return result->returncode;
    }
    return kRunnerEndedWithoutResultExitCode;
}

bool RunningProcess::is_finished() {
    try {
        return poll().has_value() || result_code().has_value();
    } catch (...) {
        // The runner ended with a failure (rethrown by `wait`): it has ended all the same.
        return true;
    }
}

void RunningProcess::terminate(Seconds force_kill_seconds) {
    shutdown_event_->set();
    if (runner_ == nullptr) {
        return;
    }
    runner_->join(force_kill_seconds);
    if (runner_->is_alive()) {
        throw ProcessWaitTimeoutError(command_, force_kill_seconds.count(), read_stdout(), read_stderr());
    }
}

bool RunningProcess::get_timed_out() const {
    std::lock_guard lock(mutex_);
    return completed_.has_value() && completed_->is_timed_out;
}

std::optional<Exited> RunningProcess::result_code() const {
    std::lock_guard lock(mutex_);
    if (!completed_.has_value()) {
        return std::nullopt;
    }
    return Exited{completed_->returncode};
}

void RunningProcess::start(LocalCommandOptions runner_arguments) {
    if (runner_ != nullptr) {
        throw std::logic_error("A RunningProcess is started once");
    }
    auto hand_off = std::make_shared<running_process_detail::LaunchHandOff>();
    runner_arguments.on_initialization_complete = [hand_off](std::exception_ptr failure) {
        hand_off->report(std::move(failure));
    };
    auto target = [self = shared_from_this(), arguments = std::move(runner_arguments), hand_off,
                   context = log::snapshot_context()]() mutable {
        // Whatever ends the runner, `start` must hear how the launch went, and readers that it ended.
        try {
            log::RestoreContext restored(context);
            self->run(std::move(arguments));
        } catch (...) {
            hand_off->report(std::current_exception());
            self->finished_->set();
            throw;
        }
        hand_off->report(nullptr);
        self->finished_->set();
    };
    runner_ = std::make_unique<ObservableThread>(
        std::move(target),
        ObservableThreadOptions{
            .name = "RunningProcess: " +
                    redact_url_credentials(running_process_detail::join_with_blanks(command_)),
            .target_name = "RunningProcess.run",
            .silenced_exceptions = ExceptionTypes::of<ProcessError, EnvironmentStoppedError>(),
        });
    runner_->start();
    if (auto failure = hand_off->wait()) {
        std::rethrow_exception(failure);
    }
}

void RunningProcess::run(LocalCommandOptions runner_arguments) {
    store_result(run_local_command_modern_version(command_, runner_arguments));
}

void RunningProcess::on_line(const std::string& line, bool is_stdout) {
    {
        std::lock_guard lock(mutex_);
        if (output_queue_ != nullptr) {
            output_queue_->put(OutputLine{line, is_stdout});
        }
        if (is_output_released_) {
            running_process_detail::append_to_head(is_stdout ? stdout_head_ : stderr_head_, line);
        } else if (output_queue_ != nullptr) {
            (is_stdout ? stdout_streamed_ : stderr_streamed_).add(line);
        } else {
            lines_.push_back(OutputLine{line, is_stdout});
        }
    }
    wait_for_stream_reader();
}

void RunningProcess::wait_for_stream_reader() {
    using running_process_detail::kMaxStreamQueuedLines;
    if (is_stream_reader_gone_) return;
    std::shared_ptr<OutputQueue> queue;
    {
        std::lock_guard lock(mutex_);
        if (!is_stream_queue_) return;
        queue = output_queue_;
    }
    std::size_t left = queue->size();
    if (left < kMaxStreamQueuedLines) return;
    auto last_taken = std::chrono::steady_clock::now();
    while (!shutdown_event_->is_set()) {
        if (queue->wait_until_at_most(kMaxStreamQueuedLines / 2, Seconds(0.1))) return;
        const std::size_t now_left = queue->size();
        const auto now = std::chrono::steady_clock::now();
        if (now_left < left) {
            left = now_left;
            last_taken = now;
        } else if (now - last_taken > running_process_detail::kStreamReaderStallLimit) {
            log::debug("A stream's reader took no line for {} s: its lines queue without bound from now on",
                       running_process_detail::kStreamReaderStallLimit.count());
            is_stream_reader_gone_ = true;
            return;
        }
    }
}

void RunningProcess::store_result(FinishedProcess finished) {
    std::lock_guard lock(mutex_);
    completed_ = std::move(finished);
}

std::optional<FinishedProcess> RunningProcess::completed_process() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

int get_original_parent_pid() {
    static const int parent_pid = static_cast<int>(::getppid());
    return parent_pid;
}

}  // namespace drovanel
