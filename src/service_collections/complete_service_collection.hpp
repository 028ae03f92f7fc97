#pragma once

// Every service of the program, wired as it runs: built by `get_services`, started and stopped by
// `run_all`.
//
//   ConcurrencyGroup lifespan("lifespan");
//   lifespan.run([&] {
//       const CompleteServiceCollection services = get_services(lifespan, settings);
//       services.run_all([&] { serve(services); });
//   });

#include <functional>
#include <optional>

#include "config/settings.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "services/local_sync/local_sync_service.hpp"

namespace drovanel {

struct CompleteServiceCollection : LocalSyncServiceCollection {
    // Runs `body` with every service started, in the order configuration, data model, project,
    // environment, git repository, task, local sync; each in its own group, its start and stop
    // measured as "SERVICES.start.<class>" and "SERVICES.stop.<class>". The services stop in the
    // reverse order however the body ends; when a start fails, only those already started stop.
    // `on_started` hears of each service once it has started.
    void run_all(const std::function<void()>& body,
                 const std::function<void(const Service&)>& on_started = {}) const;
};

// The task-level collection and the local sync service, every service in a child group of
// `concurrency_group` named after it. Nothing is started.
CompleteServiceCollection get_services(
    ConcurrencyGroup& concurrency_group, const DrovanelSettings& settings,
    std::optional<bool> should_start_image_downloads_in_background = std::nullopt);

}  // namespace drovanel
