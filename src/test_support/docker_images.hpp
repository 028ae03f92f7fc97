#pragma once

// Image names on the tests' Docker engine: extra tags of the base image are cheap stand-ins for
// built images, and removing a tag never touches the base image.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "core/processes/running_process.hpp"
#include "test_support/docker_engine.hpp"

namespace drovanel::test {

inline constexpr Seconds kDockerCommandTimeout{120.0};

// Tags the base image as `name` ("repository:tag"); a failure throws ProcessError.
inline void tag_test_base_image(const std::string& name) {
    run_blocking({"docker", "tag", test_base_image(), name}, {.timeout = kDockerCommandTimeout});
}

// Every "repository:tag" the engine lists.
inline std::vector<std::string> docker_image_names() {
    const auto listed = run_blocking({"docker", "images", "--format", "{{.Repository}}:{{.Tag}}"},
                                     {.timeout = kDockerCommandTimeout});
    std::vector<std::string> names;
    std::istringstream lines(listed.stdout);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) names.push_back(line);
    }
    return names;
}

inline bool has_docker_image(const std::string& name) {
    const auto names = docker_image_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Removes the tags, whichever still exist.
inline void remove_docker_images(const std::vector<std::string>& names) {
    std::vector<std::string> command{"docker", "rmi"};
    command.insert(command.end(), names.begin(), names.end());
    run_blocking(command, {.is_checked = false, .timeout = kDockerCommandTimeout});
}

}  // namespace drovanel::test
