#include "service_collections/complete_service_collection.hpp"

#include <vector>

#include "service_collections/task_service_collection.hpp"
#include "services/config_service/config_service.hpp"
#include "services/environment/environment_service.hpp"
#include "services/git_repo/git_repo_service.hpp"
#include "services/local_sync/default_local_sync_service.hpp"
#include "services/project/project_service.hpp"

namespace drovanel {

void CompleteServiceCollection::run_all(const std::function<void()>& body,
                                        const std::function<void(const Service&)>& on_started) const {
    const std::vector<Service*> in_order = {
        config_service.get(),   data_model_service.get(), project_service.get(),   environment_service.get(),
        git_repo_service.get(), task_service.get(),       local_sync_service.get()};
    // Each service runs inside the one started before it, so the stops come in the reverse order.
    const std::function<void(std::size_t)> run_from = [&](std::size_t index) {
        if (index == in_order.size()) {
            body();
            return;
        }
        Service& service = *in_order[index];
        service.run({.log_runtimes = true}, [&] {
            if (on_started) on_started(service);
            run_from(index + 1);
        });
    };
    run_from(0);
}

CompleteServiceCollection get_services(ConcurrencyGroup& concurrency_group, const DrovanelSettings& settings,
                                       std::optional<bool> should_start_image_downloads_in_background) {
    CompleteServiceCollection services;
    static_cast<TaskServiceCollection&>(services) =
        get_task_service_collection(concurrency_group, settings, should_start_image_downloads_in_background);
    services.local_sync_service = std::make_shared<DefaultLocalSyncService>(
        concurrency_group.make_concurrency_group("local_sync_service"), services.git_repo_service,
        services.task_service, services.data_model_service,
        [environments = services.environment_service](const EnvironmentTypes& descriptor) {
            return environments->find_live_environment(descriptor);
        });
    return services;
}

}  // namespace drovanel
