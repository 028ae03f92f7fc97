#pragma once

// Docker's refusals to run a command in a container, told apart so that callers can restart or
// recreate the container.

#include "interfaces/environments/environment_errors.hpp"

namespace drovanel {

class ContainerNotRunningError : public ProviderError {
  public:
    using ProviderError::ProviderError;
    ~ContainerNotRunningError() override;
};

class ContainerPausedError : public ProviderError {
  public:
    using ProviderError::ProviderError;
    ~ContainerPausedError() override;
};

// Registers the classes above with the serialised-exception registry; safe to call again.
void register_docker_error_types();

}  // namespace drovanel
