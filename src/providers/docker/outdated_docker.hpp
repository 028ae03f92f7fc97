#pragma once

// Bulk clean-up of what earlier runs left on the Docker engine, chosen by name.

#include <functional>
#include <string>

#include "core/concurrency/concurrency_group.hpp"

namespace drovanel {

// Stops (kills with `is_killing`) every running container whose name the predicate accepts, at most
// ten at a time; the first failure is raised once all have ended. DockerNotInstalledError without a
// `docker` executable, DockerError when the listing fails.
void stop_outdated_docker_containers(const std::function<bool(const std::string&)>& container_name_predicate,
                                     ConcurrencyGroup& concurrency_group, bool is_killing = false);

// As above, but removes the accepted containers in any state.
void destroy_outdated_docker_containers(
    const std::function<bool(const std::string&)>& container_name_predicate,
    ConcurrencyGroup& concurrency_group);

// Removes, in one "docker rmi", every image whose "repository:tag" the predicate accepts. Neither
// the listing nor the removal is checked: an image in use stays, and nothing is raised for it.
void destroy_outdated_docker_images(
    const std::function<bool(const std::string&)>& repository_and_tag_predicate,
    ConcurrencyGroup& concurrency_group);

}  // namespace drovanel
