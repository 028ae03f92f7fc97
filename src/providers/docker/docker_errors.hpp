#pragma once

// Docker's failures, told apart so that callers can restart or recreate a container, or ignore a
// machine without a working Docker.

#include "core/errors/errors.hpp"
#include "interfaces/environments/environment_errors.hpp"

namespace drovanel {

// Docker could not list containers while cleaning up.
class DockerError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
    ~DockerError() override;
};

// The `docker` executable does not exist.
class DockerNotInstalledError : public DockerError {
  public:
    using DockerError::DockerError;
    ~DockerNotInstalledError() override;
};

// Docker published no host port for a server's in-container port.
class NoServerPortBoundError : public DockerError {
  public:
    using DockerError::DockerError;
    ~NoServerPortBoundError() override;
};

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
