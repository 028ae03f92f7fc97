#include "services/environment/provider_factories.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/log/log.hpp"
#include "core/utils/process_env.hpp"
#include "providers/docker/docker_provider.hpp"
#include "providers/docker/image_build.hpp"
#include "providers/local/local_provider.hpp"
#include "providers/modal/modal_backend.hpp"
#include "providers/modal/modal_provider.hpp"

namespace drovanel {

namespace provider_factories_detail {

// Why Docker cannot run tasks now; absent when its engine answers. Quiet (absent) when the group
// stops meanwhile: a check cut short says nothing about Docker.
std::optional<std::string> docker_problem(DockerProvider& provider, ConcurrencyGroup& group) {
    if (!is_executable_on_path("docker")) return "the docker program is not installed";
    std::optional<std::string> problem;
    try {
        const ProviderStatusTypes status = provider.get_status();
        if (const auto* down = std::get_if<DownStatus>(&status)) problem = down->message;
    } catch (const std::exception& failure) {
        problem = failure.what();
    }
    if (group.is_shutting_down()) return std::nullopt;
    return problem;
}

}  // namespace provider_factories_detail

ProviderFactory make_docker_provider_factory(std::filesystem::path data_folder) {
    return [data_folder = std::move(data_folder)](
               const ProviderContext& context) -> std::shared_ptr<EnvironmentProvider> {
        auto provider = std::make_shared<DockerProvider>(context.concurrency_group, data_folder);
        if (context.should_start_image_downloads_in_background) {
            // Asked in the background, so that an engine that hangs does not hold the start. Without
            // an engine the images have nowhere to go: a task's start fetches them later.
            context.concurrency_group.start_new_thread(
                [provider, &group = context.concurrency_group] {
                    if (const auto problem = provider_factories_detail::docker_problem(*provider, group)) {
                        log::warning(
                            "Docker cannot be used ({}): tasks cannot run until Docker is installed "
                            "and running.",
                            *problem);
                        return;
                    }
                    if (!group.is_shutting_down())
                        start_control_plane_background_setup("EnvServiceInit", group);
                },
                {.name = "docker_check", .is_checked = false});
        }
        return provider;
    };
}

ProviderFactory make_modal_provider_factory(std::filesystem::path data_folder) {
    return [data_folder =
                std::move(data_folder)](const ProviderContext&) -> std::shared_ptr<EnvironmentProvider> {
        // The key pair is made on the first sandbox, not when the service starts.
        return std::make_shared<ModalProvider>(std::make_shared<UnbuiltModalBackend>(), data_folder,
                                               ModalProviderOptions{.ssh_public_key = [data_folder] {
                                                   return read_task_public_key(data_folder);
                                               }});
    };
}

ProviderFactories make_provider_factories(const std::filesystem::path& data_folder) {
    return ProviderFactories{
        .docker = make_docker_provider_factory(data_folder),
        .modal = make_modal_provider_factory(data_folder),
        .local = [](const ProviderContext&) { return std::make_shared<LocalProvider>(); },
    };
}

}  // namespace drovanel
