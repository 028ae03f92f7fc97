#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/http/http_client.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/processes/process_errors.hpp"
#include "interfaces/environments/provider.hpp"
#include "providers/docker/docker_environment.hpp"
#include "providers/docker/docker_output.hpp"

namespace drovanel {

namespace {

constexpr Seconds kRemoveContainerTimeout{30.0};
constexpr std::chrono::seconds kEngineRequestTimeout{30};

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

std::optional<std::string_view> process_variable(const char* name) {
    const char* value = ::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string_view>(value);
}

// The docker command line's current context, from its configuration file.
std::optional<std::string> configured_docker_context() {
    std::filesystem::path folder;
    if (const auto configured = process_variable("DOCKER_CONFIG"); configured && !configured->empty()) {
        folder = *configured;
    } else if (const auto home = process_variable("HOME"); home && !home->empty()) {
        folder = std::filesystem::path(*home) / ".docker";
    } else {
        return std::nullopt;
    }
    std::ifstream file(folder / "config.json");
    if (!file) return std::nullopt;
    const auto config = nlohmann::json::parse(file, nullptr, /*allow_exceptions=*/false);
    const auto context = config.is_object() ? config.find("currentContext") : config.end();
    if (context == config.end() || !context->is_string()) return std::nullopt;
    return context->get<std::string>();
}

// The engine answers over its socket in a few milliseconds where a docker command spends tens
// starting up. Anything unexpected leaves the answer to the command.
std::optional<std::int64_t> snapshot_size_from_engine(const std::string& image_id) {
    const bool is_plain_id = !image_id.empty() && std::all_of(image_id.begin(), image_id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == ':';
    });
    const auto docker_host = process_variable("DOCKER_HOST");
    const std::optional<std::string> current_context =
        docker_host && !docker_host->empty() ? std::nullopt : configured_docker_context();
    const auto socket =
        docker_engine_socket(docker_host, process_variable("DOCKER_CONTEXT"), current_context);
    if (!is_plain_id || !socket) return std::nullopt;
    try {
        const http::Response response = http::send({.url = "http://docker/images/" + image_id + "/history",
                                                    .timeout = kEngineRequestTimeout,
                                                    .connect_timeout = kEngineRequestTimeout,
                                                    .unix_socket_path = *socket});
        if (response.status == 200) return parse_layer_size_json(response.body, image_id);
        log::debug("The Docker engine answered {} for the history of {}", response.status, image_id);
    } catch (const http::HttpError& error) {
        log::debug("The Docker engine's history of {} is not at hand: {}", image_id, error.what());
    }
    return std::nullopt;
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
    if (const auto size = snapshot_size_from_engine(image_id)) return *size;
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
