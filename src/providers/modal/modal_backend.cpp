#include "providers/modal/modal_backend.hpp"

namespace drovanel {

namespace {

[[noreturn]] void refuse() {
    throw ProviderError(std::string(kModalClientNotBuilt));
}

}  // namespace

ProviderStatusTypes UnbuiltModalBackend::get_status() {
    DownStatus status;
    status.message = std::string(kModalClientNotBuilt);
    return status;
}

ModalAppRun UnbuiltModalBackend::run_app(const std::string& /*name*/, bool /*is_detached*/,
                                         ModalOutputManager* /*output*/) {
    refuse();
}

void UnbuiltModalBackend::stop_app(const std::string& /*app_id*/) {
    refuse();
}

std::shared_ptr<ModalSandbox> UnbuiltModalBackend::create_sandbox(const std::string& /*app_id*/,
                                                                  const ModalImageDefinition& /*image*/,
                                                                  const ModalSandboxOptions& /*options*/) {
    refuse();
}

std::string UnbuiltModalBackend::image_id_of(const ModalSandbox& /*sandbox*/) {
    refuse();
}

std::shared_ptr<ModalSandbox> UnbuiltModalBackend::lookup_sandbox(const std::string& /*sandbox_id*/) {
    refuse();
}

}  // namespace drovanel
