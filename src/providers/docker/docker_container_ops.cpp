#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/processes/process_errors.hpp"
#include "interfaces/environments/provider.hpp"
#include "providers/docker/docker_environment.hpp"
#include "providers/docker/docker_output.hpp"

namespace drovanel {

namespace {

constexpr Seconds kRemoveContainerTimeout{30.0};

// Docker being down explains the failure: raise that. Otherwise the caller logs and goes on.
void raise_if_docker_is_down(ConcurrencyGroup& concurrency_group, std::string_view down_message,
                             const std::string& container_id) {
    const ProviderStatusTypes status = get_docker_status(concurrency_group);
    const auto* down = std::get_if<DownStatus>(&status);
    if (down == nullptr) return;
    log::debug(fmt::runtime(down_message), container_id);
    std::string message = "Provider is unavailable: " + down->message;
    if (down->details && !down->details->empty()) {
        message += " (details: " + json::Json(*down->details).dump() + ")";
    }
    throw ProviderIsDownError(message, std::current_exception());
}

}  // namespace

void stop_docker_container(const std::string& container_id, ConcurrencyGroup& concurrency_group,
                           bool is_killing) {
    try {
        concurrency_group.run_process_to_completion({"docker", is_killing ? "kill" : "stop", container_id});
    } catch (const ProcessError& error) {
        if (error.stderr().find("No such container") != std::string::npos) {
            log::debug("Docker container {} already gone to stop it", container_id);
            return;
        }
        raise_if_docker_is_down(concurrency_group, "Docker seems to be down, cannot stop container {}",
                                container_id);
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to stop Docker container, but docker seems to be running... {container_id}",
                      fmt::arg("container_id", container_id));
    }
}

void remove_docker_container(const std::string& container_id, ConcurrencyGroup& concurrency_group) {
    log::info("Removing outdated Docker container {}", container_id);
    try {
        concurrency_group.run_process_to_completion({"docker", "rm", "-f", container_id},
                                                    {.timeout = kRemoveContainerTimeout});
    } catch (const ProcessError& error) {
        const std::string_view stderr_text = strip_blanks(error.stderr());
        if (stderr_text.starts_with("Error response from daemon: removal of container") &&
            stderr_text.ends_with("is already in progress")) {
            log::warning("Docker container {} is already being removed", container_id);
            return;
        }
        raise_if_docker_is_down(concurrency_group, "Docker seems to be down, cannot remove container {}",
                                container_id);
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to remove outdated Docker container {container_id}",
                      fmt::arg("container_id", container_id));
    }
}

std::int64_t get_unique_snapshot_size_bytes(ConcurrencyGroup& concurrency_group,
                                            const std::string& image_id) {
    const FinishedProcess history = concurrency_group.run_process_to_completion(
        {"docker", "history", "--human=false", "--no-trunc", "--format", "{{.ID}}: {{.Size}}", image_id},
        {.is_checked = false});
    if (history.returncode != 0) {
        throw ProviderError(fmt::format(
            "Failed to understand snapshot size for snapshot {}: returncode={}\nstderr={}\nstdout={}",
            image_id, history.returncode.value_or(-1), history.stderr, history.stdout));
    }
    if (const auto size = parse_layer_size(history.stdout, image_id)) return *size;
    throw ProviderError(fmt::format(
        "Failed to understand snapshot size {}: could not find snapshot size from history", image_id));
}

}  // namespace drovanel
