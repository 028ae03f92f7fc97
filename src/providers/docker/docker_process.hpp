#pragma once

// A command running in a container through `docker exec`. Killing the host's docker client leaves
// the command running inside, so the command's own process id in the container is learned from the
// tag line it first writes to standard error (see `wrap_with_process_tag`), and termination
// signals its process group in the container.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/concurrency/concurrency_group.hpp"
#include "core/processes/running_process.hpp"

namespace drovanel {

// How long a start may take before the docker client counts as hung.
inline constexpr Seconds kDockerProcessStartTimeout{60.0};

// "sh" "-c" <script> "--" <command...>: the script writes "<its pid>:DROVANEL_PROCESS_TAG=<tag>" to
// standard error and then execs the command, whose arguments stay single words, so the printed id
// is the command's own.
std::vector<std::string> wrap_with_process_tag(const std::vector<std::string>& command,
                                               const std::string& tag);

class DockerRunningProcess : public RunningProcess {
  public:
    // `concurrency_group` runs the in-container kills and outlives the process.
    DockerRunningProcess(std::vector<std::string> command, std::shared_ptr<OutputQueue> output_queue,
                         std::shared_ptr<MutableEvent> shutdown_event, bool is_checked, std::string tag,
                         std::string container_id, ConcurrencyGroup& concurrency_group);

    const std::string& tag() const { return tag_; }
    const std::string& container_id() const { return container_id_; }
    // The command's process id in the container, once its tag line arrived.
    std::optional<int> inner_pid() const;
    // The last standard-error line that came while the tag line was awaited.
    std::optional<std::string> unexpected_first_line() const;

    // Returns once the tag line arrived or the docker client ended. A line other than the tag line
    // raises ContainerPausedError, ContainerNotRunningError (Docker's refusals) or ProviderError;
    // no answer within `timeout` stops the client and raises ProviderError.
    void wait_until_started(Seconds timeout = kDockerProcessStartTimeout);

    // Sends TERM to the command's process group in the container and waits up to
    // `force_kill_seconds` for it to end, else kills the group; then stops the docker client.
    void terminate(Seconds force_kill_seconds = kDefaultForceKillSeconds) override;

    void on_line(const std::string& line, bool is_stdout) override;

  protected:
    void run(LocalCommandOptions runner_arguments) override;

  private:
    void kill_process_group_in_container(int pid, Seconds force_kill_seconds);

    std::string tag_;
    std::string container_id_;
    ConcurrencyGroup& concurrency_group_;

    mutable std::mutex state_mutex_;
    std::condition_variable state_changed_;
    std::optional<int> inner_pid_;
    std::optional<std::string> unexpected_first_line_;
    bool is_runner_done_ = false;
};

}  // namespace drovanel
