#include "providers/docker/docker_errors.hpp"

#include "core/serialization/exception_registry.hpp"
#include "core/serialization/serialized_exception.hpp"

namespace drovanel {

DockerError::~DockerError() = default;
DockerNotInstalledError::~DockerNotInstalledError() = default;
NoServerPortBoundError::~NoServerPortBoundError() = default;
ContainerNotRunningError::~ContainerNotRunningError() = default;
ContainerPausedError::~ContainerPausedError() = default;

namespace {

[[maybe_unused]] const bool kAreDockerErrorTypesRegistered = [] {
    register_docker_error_types();
    return true;
}();

}  // namespace

void register_docker_error_types() {
    static const bool is_done = [] {
        register_exception_type<DockerError>("drovanel.providers.docker.DockerError");
        register_exception_type<DockerNotInstalledError>("drovanel.providers.docker.DockerNotInstalledError");
        register_exception_type<NoServerPortBoundError>("drovanel.providers.docker.NoServerPortBoundError");
        register_exception_type<ContainerNotRunningError>(
            "drovanel.providers.docker.ContainerNotRunningError");
        register_exception_type<ContainerPausedError>("drovanel.providers.docker.ContainerPausedError");
        return true;
    }();
    (void)is_done;
}

}  // namespace drovanel
