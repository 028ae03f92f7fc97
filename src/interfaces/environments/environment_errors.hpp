#pragma once

// Failures of environments and their providers. All are expected errors: the caller handles them
// (the runner recreates a missing environment, restarts one from a new image, reports the rest).
// Each is registered with the serialised-exception registry, so one carried inside a stored message
// rebuilds as its own class.

#include <string>

#include "core/errors/errors.hpp"
#include "core/errors/platform_errors.hpp"
#include "interfaces/environments/environment_types.hpp"

namespace drovanel {

// Root of environment failures.
class EnvironmentFailure : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
    ~EnvironmentFailure() override;
};

// An earlier environment cannot be found or started; the caller builds a new one.
class EnvironmentNotFoundError : public EnvironmentFailure {
  public:
    using EnvironmentFailure::EnvironmentFailure;
    ~EnvironmentNotFoundError() override;
};

// The configuration changed, so the earlier environment must not be started; the caller builds a
// new one.
class EnvironmentConfigurationChangedError : public EnvironmentFailure {
  public:
    using EnvironmentFailure::EnvironmentFailure;
    ~EnvironmentConfigurationChangedError() override;
};

// A path is missing. Also caught as a plain FileNotFoundError.
class FileNotFoundEnvironmentError : public EnvironmentFailure, public FileNotFoundError {
  public:
    using EnvironmentFailure::EnvironmentFailure;
    ~FileNotFoundEnvironmentError() override;
};

// A folder was given where only a file is allowed. Also caught as a plain IsADirectoryError.
class IsADirectoryEnvironmentError : public EnvironmentFailure, public IsADirectoryError {
  public:
    using EnvironmentFailure::EnvironmentFailure;
    ~IsADirectoryEnvironmentError() override;
};

// The provider is misconfigured or unavailable.
class ProviderError : public EnvironmentFailure {
  public:
    using EnvironmentFailure::EnvironmentFailure;
    ~ProviderError() override;
};

// An image configuration or Dockerfile is invalid.
class ImageConfigError : public EnvironmentFailure {
  public:
    using EnvironmentFailure::EnvironmentFailure;
    ~ImageConfigError() override;
};

class ImageNotFoundError : public EnvironmentFailure {
  public:
    using EnvironmentFailure::EnvironmentFailure;
    ~ImageNotFoundError() override;
};

class EnvironmentAlreadyExistsError : public EnvironmentFailure {
  public:
    using EnvironmentFailure::EnvironmentFailure;
    ~EnvironmentAlreadyExistsError() override;
};

// Setting an environment up failed.
class SetupError : public EnvironmentFailure {
  public:
    using EnvironmentFailure::EnvironmentFailure;
    ~SetupError() override;
};

// No enabled provider for a tag or configuration.
class ProviderNotFoundError : public EnvironmentFailure {
  public:
    using EnvironmentFailure::EnvironmentFailure;
    ~ProviderNotFoundError() override;
};

// A provider could not clean up.
class EnvironmentProviderCleanupError : public EnvironmentFailure {
  public:
    using EnvironmentFailure::EnvironmentFailure;
    ~EnvironmentProviderCleanupError() override;
};

// A health check failed. Not an EnvironmentFailure: the environment exists and may recover.
class EnvironmentNotHealthy : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
    ~EnvironmentNotHealthy() override;
};

// The environment must be recreated from `image`, the snapshot that holds its changes.
class EnvironmentRestartRequired : public EnvironmentFailure {
  public:
    explicit EnvironmentRestartRequired(ImageTypes image);
    ~EnvironmentRestartRequired() override;

    const ImageTypes& image() const { return image_; }

  private:
    ImageTypes image_;
};

// Registers the classes above with the serialised-exception registry. Runs when the program starts
// (a program that names any of these classes links their registration); safe to call again.
void register_environment_error_types();

}  // namespace drovanel
