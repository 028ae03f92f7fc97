#include "providers/docker/outdated_docker.hpp"

#include <sstream>
#include <vector>

namespace drovanel {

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
