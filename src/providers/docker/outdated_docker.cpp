#include "providers/docker/outdated_docker.hpp"

#include <future>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "core/concurrency/thread_pool.hpp"
#include "core/processes/process_errors.hpp"
#include "interfaces/environments/environment_errors.hpp"
#include "interfaces/environments/provider.hpp"
#include "providers/docker/docker_environment.hpp"
#include "providers/docker/docker_errors.hpp"
#include "providers/docker/docker_output.hpp"

namespace drovanel {

namespace {

bool is_missing_executable(const ProcessSetupError& error) {
    try {
        if (error.cause()) std::rethrow_exception(error.cause());
    } catch (const std::system_error& cause) {
        return cause.code() == std::errc::no_such_file_or_directory;
    } catch (...) {  // NOLINT(bugprone-empty-catch): any other cause is not a missing program
    }
    return false;
}

// The "<id> <name>" lines of `docker ps` (all containers with `is_including_stopped`).
std::vector<std::pair<std::string, std::string>> list_containers(ConcurrencyGroup& concurrency_group,
                                                                 bool is_including_stopped) {
    constexpr Seconds kListingTimeout{30.0};
    std::vector<std::string> command{"docker", "ps"};
    if (is_including_stopped) command.emplace_back("-a");
    command.insert(command.end(), {"--format", "{{.ID}} {{.Names}}"});
    FinishedProcess listing;
    try {
        listing = concurrency_group.run_process_to_completion(command, {.timeout = kListingTimeout});
    } catch (const ProcessSetupError& error) {
        if (is_missing_executable(error)) {
            throw DockerNotInstalledError("Docker does not exist or is not installed.",
                                          std::current_exception());
        }
        throw DockerError("Docker failed to list existing containers before even running",
                          std::current_exception());
    } catch (const ProcessError&) {
        throw DockerError("Docker failed to list existing containers", std::current_exception());
    }
    std::vector<std::pair<std::string, std::string>> containers;
    std::istringstream lines(listing.stdout);
    for (std::string raw_line; std::getline(lines, raw_line);) {
        const std::string_view line = strip_blanks(raw_line);
        const auto blank = line.find_first_of(" \t");
        if (line.empty() || blank == std::string_view::npos) continue;
        const std::string_view name = strip_blanks(line.substr(blank));
        containers.emplace_back(std::string(line.substr(0, blank)), std::string(name));
    }
    return containers;
}

// Runs `job` on every listed container the predicate accepts, at most ten at a time; the first
// failure in listing order is raised once all have ended.
void for_each_outdated_container(const std::function<bool(const std::string&)>& container_name_predicate,
                                 ConcurrencyGroup& concurrency_group, bool is_including_stopped,
                                 const std::function<void(const std::string&, ConcurrencyGroup&)>& job) {
    constexpr std::size_t kMaxStopperThreads = 10;
    const auto containers = list_containers(concurrency_group, is_including_stopped);
    auto stopper_group = concurrency_group.make_concurrency_group("docker_container_stopper");
    stopper_group->run([&](ConcurrencyGroup& stoppers) {
        ObservableThreadPoolExecutor pool(
            stoppers, {.max_workers = kMaxStopperThreads, .thread_name_prefix = "DockerContainerStopper"});
        pool.run([&](ObservableThreadPoolExecutor& workers) {
            std::vector<std::future<void>> jobs;
            for (const auto& [id, name] : containers) {
                if (container_name_predicate(name)) {
                    jobs.push_back(workers.submit(
                        [&job, &stoppers, container_id = id] { job(container_id, stoppers); }));
                }
            }
            // Every job ends before the first failure leaves: the pool's end waits for them anyway.
            std::exception_ptr first_failure;
            for (auto& submitted : jobs) {
                try {
                    submitted.get();
                } catch (...) {
                    if (!first_failure) first_failure = std::current_exception();
                }
            }
            if (first_failure) std::rethrow_exception(first_failure);
        });
    });
}

}  // namespace

void stop_outdated_docker_containers(const std::function<bool(const std::string&)>& container_name_predicate,
                                     ConcurrencyGroup& concurrency_group, bool is_killing) {
    for_each_outdated_container(container_name_predicate, concurrency_group, false,
                                [is_killing](const std::string& id, ConcurrencyGroup& group) {
                                    try {
                                        stop_docker_container(id, group, is_killing);
                                    } catch (const ProviderIsDownError&) {  // NOLINT(bugprone-empty-catch)
                                    }
                                });
}

void destroy_outdated_docker_containers(
    const std::function<bool(const std::string&)>& container_name_predicate,
    ConcurrencyGroup& concurrency_group) {
    for_each_outdated_container(
        container_name_predicate, concurrency_group, true,
        [](const std::string& id, ConcurrencyGroup& group) { remove_docker_container(id, group); });
}

void destroy_outdated_docker_images(
    const std::function<bool(const std::string&)>& repository_and_tag_predicate,
    ConcurrencyGroup& concurrency_group) {
    const FinishedProcess listing = concurrency_group.run_process_to_completion(
        {"docker", "images", "--format", "{{.Repository}}:{{.Tag}}"}, {.is_checked = false});
    std::vector<std::string> command{"docker", "rmi"};
    std::istringstream lines(listing.stdout);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && repository_and_tag_predicate(line)) command.push_back(line);
    }
    if (command.size() == 2) return;
    concurrency_group.run_process_to_completion(std::move(command), {.is_checked = false});
}

}  // namespace drovanel
