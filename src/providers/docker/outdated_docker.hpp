#pragma once

// Bulk clean-up of what earlier runs left on the Docker engine, chosen by name.

#include <functional>
#include <string>

#include "core/concurrency/concurrency_group.hpp"

namespace drovanel {

// Removes, in one "docker rmi", every image whose "repository:tag" the predicate accepts. Neither
// the listing nor the removal is checked: an image in use stays, and nothing is raised for it.
void destroy_outdated_docker_images(
    const std::function<bool(const std::string&)>& repository_and_tag_predicate,
    ConcurrencyGroup& concurrency_group);

}  // namespace drovanel
