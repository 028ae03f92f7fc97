#include "services/environment/provider_factories.hpp"

#include <memory>
#include <utility>

#include "providers/local/local_provider.hpp"
#include "providers/modal/modal_backend.hpp"
#include "providers/modal/modal_provider.hpp"

namespace drovanel {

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
        .modal = make_modal_provider_factory(data_folder),
        .local = [](const ProviderContext&) { return std::make_shared<LocalProvider>(); },
    };
}

}  // namespace drovanel
