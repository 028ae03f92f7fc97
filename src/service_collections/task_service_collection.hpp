#pragma once

// The services up to and including the task service, as the program builds them: each in a child
// group of the caller's named after it ("data_model_service", "config_service", "git_repo_service",
// "project_service", "environment_service", "task_service"). Nothing is started here; the caller
// runs each service in its group.

#include <memory>
#include <optional>

#include "config/settings.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "services/task_service/task_service.hpp"

namespace drovanel {

// `should_start_image_downloads_in_background`: none takes the environment service's default.
GitRepoServiceCollection get_git_repo_service_collection(
    ConcurrencyGroup& concurrency_group, const DrovanelSettings& settings,
    std::optional<bool> should_start_image_downloads_in_background = std::nullopt);

// The collection above and a task service that runs tasks through `run_task`, its artifacts in the
// settings' task sync folder.
TaskServiceCollection get_task_service_collection(
    ConcurrencyGroup& concurrency_group, const DrovanelSettings& settings,
    std::optional<bool> should_start_image_downloads_in_background = std::nullopt);

}  // namespace drovanel
