#pragma once

// The environment service as the task tests on the engine make it: the program's providers over the
// data folder, no task image facts, and image downloads in the foreground.

#include <memory>

#include "config/settings.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "services/environment/default_environment_service.hpp"
#include "services/environment/provider_factories.hpp"

namespace drovanel::test {

inline std::shared_ptr<DefaultEnvironmentService> make_engine_environment_service(
    const DrovanelSettings& settings) {
    return std::make_shared<DefaultEnvironmentService>(
        std::make_shared<ConcurrencyGroup>("environment_service"), settings, nullptr,
        DefaultEnvironmentServiceOptions{.provider_factories = make_provider_factories(get_drovanel_folder()),
                                         .task_image_facts = [] { return TaskImageCleanupDataByTaskId{}; },
                                         .should_start_image_downloads_in_background = false});
}

}  // namespace drovanel::test
