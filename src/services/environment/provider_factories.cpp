#include "services/environment/provider_factories.hpp"

#include <memory>
#include <utility>

#include "providers/docker/docker_provider.hpp"
#include "providers/docker/image_build.hpp"
#include "providers/local/local_provider.hpp"
#include "providers/modal/modal_backend.hpp"
#include "providers/modal/modal_provider.hpp"

namespace drovanel {

ProviderFactory make_docker_provider_factory(std::filesystem::path data_folder) {
    return [data_folder = std::move(data_folder)](
               const ProviderContext& context) -> std::shared_ptr<EnvironmentProvider> {
        auto provider = std::make_shared<DockerProvider>(context.concurrency_group, data_folder);
        if (context.should_start_image_downloads_in_background)
            start_control_plane_background_setup("EnvServiceInit", context.concurrency_group);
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
