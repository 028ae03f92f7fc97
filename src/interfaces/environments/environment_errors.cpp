#include "interfaces/environments/environment_errors.hpp"

#include <functional>
#include <tuple>

#include "core/serialization/exception_registry.hpp"
#include "core/serialization/serialized_exception.hpp"

namespace drovanel {

// The destructors are defined here so that every program that names one of these classes (its type
// information lives in this file) also runs the registration below.
EnvironmentFailure::~EnvironmentFailure() = default;
EnvironmentNotFoundError::~EnvironmentNotFoundError() = default;
EnvironmentConfigurationChangedError::~EnvironmentConfigurationChangedError() = default;
FileNotFoundEnvironmentError::~FileNotFoundEnvironmentError() = default;
IsADirectoryEnvironmentError::~IsADirectoryEnvironmentError() = default;
ProviderError::~ProviderError() = default;
ImageConfigError::~ImageConfigError() = default;
ImageNotFoundError::~ImageNotFoundError() = default;
EnvironmentAlreadyExistsError::~EnvironmentAlreadyExistsError() = default;
SetupError::~SetupError() = default;
ProviderNotFoundError::~ProviderNotFoundError() = default;
EnvironmentProviderCleanupError::~EnvironmentProviderCleanupError() = default;
EnvironmentNotHealthy::~EnvironmentNotHealthy() = default;
EnvironmentRestartRequired::~EnvironmentRestartRequired() = default;

EnvironmentRestartRequired::EnvironmentRestartRequired(ImageTypes image)
    : EnvironmentFailure("Environment needs to be restarted to apply changes to image " +
                         image_id_text(image)),
      image_(std::move(image)) {}

namespace {

[[maybe_unused]] const bool kAreEnvironmentErrorTypesRegistered = [] {
    register_environment_error_types();
    return true;
}();

}  // namespace

void register_environment_error_types() {
    static const bool is_done = [] {
        const std::string prefix = "drovanel.interfaces.environments.";
        register_exception_type<EnvironmentFailure>(prefix + "EnvironmentFailure");
        register_exception_type<EnvironmentNotFoundError>(prefix + "EnvironmentNotFoundError");
        register_exception_type<EnvironmentConfigurationChangedError>(prefix +
                                                                      "EnvironmentConfigurationChangedError");
        register_exception_type<FileNotFoundEnvironmentError>(prefix + "FileNotFoundEnvironmentError");
        register_exception_type<IsADirectoryEnvironmentError>(prefix + "IsADirectoryEnvironmentError");
        register_exception_type<ProviderError>(prefix + "ProviderError");
        register_exception_type<ImageConfigError>(prefix + "ImageConfigError");
        register_exception_type<ImageNotFoundError>(prefix + "ImageNotFoundError");
        register_exception_type<EnvironmentAlreadyExistsError>(prefix + "EnvironmentAlreadyExistsError");
        register_exception_type<SetupError>(prefix + "SetupError");
        register_exception_type<ProviderNotFoundError>(prefix + "ProviderNotFoundError");
        register_exception_type<EnvironmentProviderCleanupError>(prefix + "EnvironmentProviderCleanupError");
        register_exception_type<EnvironmentNotHealthy>(prefix + "EnvironmentNotHealthy");
        register_exception_type<EnvironmentRestartRequired, ImageTypes>(
            prefix + "EnvironmentRestartRequired",
            std::function<std::tuple<ImageTypes>(const EnvironmentRestartRequired&)>(
                [](const EnvironmentRestartRequired& e) { return std::tuple(e.image()); }));
        return true;
    }();
    (void)is_done;
}

}  // namespace drovanel
