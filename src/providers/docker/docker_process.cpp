#include "providers/docker/docker_process.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/utils/text.hpp"
#include "providers/docker/docker_errors.hpp"
#include "providers/docker/docker_output.hpp"

namespace drovanel {

std::vector<std::string> wrap_with_process_tag(const std::vector<std::string>& command,
                                               const std::string& tag) {
    // "$$" of `sh -c` is the shell's own id, which `exec` hands on to the command.
    std::vector<std::string> wrapped{
        "sh", "-c", "echo \"$$\"" + shell_quote(std::string(kProcessTagMarker) + tag) + " >&2 && exec \"$@\"",
        "--"};
    wrapped.insert(wrapped.end(), command.begin(), command.end());
    return wrapped;
}

DockerRunningProcess::DockerRunningProcess(std::vector<std::string> command,
                                           std::shared_ptr<OutputQueue> output_queue,
                                           std::shared_ptr<MutableEvent> shutdown_event, bool is_checked,
                                           std::string tag, std::string container_id,
                                           ConcurrencyGroup& concurrency_group)
    : RunningProcess(std::move(command), std::move(output_queue), std::move(shutdown_event), is_checked),
      tag_(std::move(tag)),
      container_id_(std::move(container_id)),
      concurrency_group_(concurrency_group) {}

std::optional<int> DockerRunningProcess::inner_pid() const {
    std::lock_guard lock(state_mutex_);
    return inner_pid_;
}

std::optional<std::string> DockerRunningProcess::unexpected_first_line() const {
    std::lock_guard lock(state_mutex_);
    return unexpected_first_line_;
}

void DockerRunningProcess::on_line(const std::string& line, bool is_stdout) {
    if (!is_stdout) {
        std::lock_guard lock(state_mutex_);
        if (!inner_pid_.has_value()) {
            // Lines before the tag line are Docker's, not the command's: kept aside, not recorded.
            if (const auto pid = parse_process_tag_line(line, tag_)) {
                inner_pid_ = pid;
                log::trace("Discovered PID {} for process with tag {}", *pid, tag_);
            } else {
                unexpected_first_line_ = line;
            }
            state_changed_.notify_all();
            return;
        }
    }
    RunningProcess::on_line(line, is_stdout);
}

void DockerRunningProcess::run(LocalCommandOptions runner_arguments) {
    const auto mark_done = [this] {
        std::lock_guard lock(state_mutex_);
        is_runner_done_ = true;
        state_changed_.notify_all();
    };
    try {
        RunningProcess::run(std::move(runner_arguments));
    } catch (...) {
        mark_done();
        throw;
    }
    mark_done();
}

void DockerRunningProcess::wait_until_started(Seconds timeout) {
    std::unique_lock lock(state_mutex_);
    state_changed_.wait_for(lock, timeout, [&] {
        return inner_pid_.has_value() || unexpected_first_line_.has_value() || is_runner_done_;
    });
    if (inner_pid_.has_value()) return;
    // Before the finished state: a refused `docker exec` ends at once, and its line says why.
    if (unexpected_first_line_.has_value()) {
        const std::string line = *unexpected_first_line_;
        lock.unlock();
        switch (classify_exec_refusal(line)) {
            case ExecRefusal::PAUSED:
                throw ContainerPausedError(
                    fmt::format("Container {} is not running (paused)", container_id_));
            case ExecRefusal::NOT_RUNNING:
                throw ContainerNotRunningError(fmt::format("Container {} is not running", container_id_));
            case ExecRefusal::OTHER:
                break;
        }
        throw ProviderError(fmt::format(
            "Unexpected first line from stderr - this usually indicates that something is wrong with docker "
            "{}:\nstdout: {}\nstderr: {}\n{}",
            format_argument_list(command()), read_stdout(), strip_blanks(line), read_stderr()));
    }
    if (is_runner_done_) return;
    lock.unlock();
    // A hung daemon: the caller must not wait (holding the snapshot guard) for ever.
    try {
        RunningProcess::terminate();
    } catch (const std::exception&) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to stop a docker client that did not start");
    }
    throw ProviderError(fmt::format("Docker did not start {} within {} seconds",
                                    format_argument_list(command()), timeout.count()));
}

void DockerRunningProcess::terminate(Seconds force_kill_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + force_kill_seconds;
    if (const auto pid = inner_pid()) {
        try {
            kill_process_group_in_container(*pid, force_kill_seconds);
            // The command is gone: the client reports its exit code (143 for the TERM) unless it is
            // stopped first, which would leave the client's own signal as the exit code.
            finished_event()->wait(Seconds(deadline - std::chrono::steady_clock::now()));
        } catch (const std::exception&) {
            // The group may refuse new commands (it is shutting down): the client still stops below.
            log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                          "Failed to stop process {} in container {}", *pid, container_id_);
        }
    }
    RunningProcess::terminate(force_kill_seconds);
}

void DockerRunningProcess::kill_process_group_in_container(int pid, Seconds force_kill_seconds) {
    const std::string group = "-" + std::to_string(pid);
    const FinishedProcess stopped = concurrency_group_.run_process_to_completion(
        {"docker", "exec", "--user", "root", container_id_, "bash", "-c",
         fmt::format("kill -TERM -- {0}; if kill -0 -- {0} 2>/dev/null; then tail --pid={1} -f /dev/null; fi",
                     group, pid)},
        {.is_checked = false, .timeout = force_kill_seconds});
    // The docker client may exit 0 when stopped at the time-out: the time-out itself says it failed.
    if (stopped.returncode == 0 && !stopped.is_timed_out) return;
    // bash's own kill: procps' /bin/kill of Debian 12 sends a negative id to the wrong target.
    try {
        concurrency_group_.run_process_to_completion(
            {"docker", "exec", "--user", "root", container_id_, "bash", "-c", "kill -9 -- " + group});
    } catch (const ProcessError& error) {
        if (lower_case(error.stderr()).find("no such process") != std::string::npos) {
            log::debug("Process {} already gone", pid);
        } else {
            log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                          "Failed to force kill process");
        }
    }
}

}  // namespace drovanel
