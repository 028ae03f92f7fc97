#pragma once

// The one owner of images and environments: task set-up asks it for the task's image and for a new
// or restarted environment, the image clean-up asks it to remove stale images, the web layer for
// the health of each provider. It routes every request to the provider of the configuration's or
// image's kind and names everything it creates with one prefix.

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "config/version.hpp"
#include "core/log/log_exception.hpp"
#include "core/services/service.hpp"
#include "interfaces/environments/environment_prefix.hpp"
#include "interfaces/environments/provider.hpp"

namespace drovanel {

struct EnsureImageOptions {
    std::optional<TaskID> task_id;
    // Recreate the repository tarball even when it exists.
    bool force_tarball_refresh = false;
    // Never null.
    TaskSpecificContext* task_specific_context = &default_task_specific_context();
};

struct CreateEnvironmentOptions {
    std::optional<TaskID> task_id;
    // None: the provider's default (for a new environment). A restart needs it: it chooses the
    // provider.
    std::optional<EnvironmentConfigTypes> config;
    // Task set-up passes the task id, so a container can be found again by its name.
    std::optional<std::string> name;
};

class EnvironmentService : public Service {
  public:
    using Service::Service;

    // The image for `config`, built by its provider; the repository tarball is made first in
    // `cached_repo_path` when missing or when a refresh is forced. ProviderError, ImageConfigError,
    // ProviderNotFoundError.
    virtual ImageTypes ensure_image(const ImageConfigTypes& config, const ProjectID& project_id,
                                    const SecretsByName& secrets,
                                    const std::filesystem::path& active_repo_path,
                                    const std::filesystem::path& cached_repo_path,
                                    const EnsureImageOptions& options = {}) = 0;

    // The ids of the images deleted.
    virtual std::vector<std::string> remove_stale_images() = 0;

    // A new environment from `image`; its processes belong to `concurrency_group`.
    virtual std::shared_ptr<Environment> create_environment(const ImageTypes& image,
                                                            const ProjectID& project_id,
                                                            ConcurrencyGroup& concurrency_group,
                                                            const CreateEnvironmentOptions& options = {}) = 0;
    // The earlier environment of that id, started again; `options.config` chooses the provider.
    // Also EnvironmentNotFoundError and EnvironmentConfigurationChangedError.
    virtual std::shared_ptr<Environment> create_environment(const std::string& environment_id,
                                                            const ProjectID& project_id,
                                                            ConcurrencyGroup& concurrency_group,
                                                            const CreateEnvironmentOptions& options) = 0;

    // The environment of that descriptor that this service created and that is still held by its
    // user (a task's runner); null when there is none.
    virtual std::shared_ptr<Environment> find_live_environment(const EnvironmentTypes& /*descriptor*/) {
        return nullptr;
    }

    // Over the enabled providers; takes no service lock.
    virtual std::map<ProviderTag, ProviderStatusTypes> get_provider_statuses() = 0;

    // Runs `body` with a new environment from `image` and closes the environment when the body
    // ends, also when it fails.
    template <class Body>
    decltype(auto) generate_environment(const ImageTypes& image, const ProjectID& project_id,
                                        ConcurrencyGroup& concurrency_group, Body&& body,
                                        const CreateEnvironmentOptions& options = {});
};

namespace environment_service_detail {

// After the body failed: a failing close is logged, so that the body's failure is the one raised.
inline void close_after_failure(Environment& environment) noexcept {
    try {
        environment.close();
    } catch (...) {
        log_exception(std::current_exception(), "Failed to close the environment after a failure");
    }
}

}  // namespace environment_service_detail

template <class Body>
decltype(auto) EnvironmentService::generate_environment(const ImageTypes& image, const ProjectID& project_id,
                                                        ConcurrencyGroup& concurrency_group, Body&& body,
                                                        const CreateEnvironmentOptions& options) {
    const std::shared_ptr<Environment> environment =
        create_environment(image, project_id, concurrency_group, options);
    const auto run_body = [&]() -> decltype(auto) {
        try {
            return body(*environment);
        } catch (...) {
            environment_service_detail::close_after_failure(*environment);
            throw;
        }
    };
    using Result = std::invoke_result_t<Body&, Environment&>;
    if constexpr (std::is_void_v<Result>) {
        run_body();
        environment->close();
    } else {
        std::remove_cvref_t<Result> result = run_body();
        environment->close();
        return result;
    }
}

}  // namespace drovanel
