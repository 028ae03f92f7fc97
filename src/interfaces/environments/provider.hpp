#pragma once

// What the environment service asks of each kind of environment (Docker containers, Modal
// sandboxes, host folders): building images, creating environments and starting earlier ones,
// removing stale images, cleaning up what earlier runs left behind, and saying whether its back end
// is usable. Also the Docker status check and the guard that environment operations wear: when an
// operation fails and the provider turns out to be down, the caller learns that instead.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "core/analytics/posthog_events.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/ids/object_ids.hpp"
#include "core/models/model.hpp"
#include "core/secrets/secret.hpp"
#include "interfaces/environments/environment.hpp"
#include "interfaces/environments/environment_errors.hpp"
#include "interfaces/environments/environment_types.hpp"

namespace drovanel {

// The provider is down, so the operation that failed could not have worked; its failure is the
// cause.
class ProviderIsDownError : public ProviderError {
  public:
    using ProviderError::ProviderError;
    ~ProviderIsDownError() override;
};

// What the stale-image rules know of one agent task.
struct TaskImageCleanupData {
    TaskID task_id;
    // The image of the task's stored state.
    std::string last_image_id;
    // The task is deleted or being deleted.
    bool is_deleted = false;
    bool is_archived = false;
    // The Docker snapshot images of the task's snapshot messages, in message order.
    std::vector<std::string> all_image_ids;
    bool operator==(const TaskImageCleanupData&) const = default;
};
BOOST_DESCRIBE_STRUCT(TaskImageCleanupData, (),
                      (task_id, last_image_id, is_deleted, is_archived, all_image_ids))

using TaskImageCleanupDataByTaskId = std::map<TaskID, TaskImageCleanupData>;

// Shows a warning to the user in the context of one task.
class TaskSpecificContext {
  public:
    virtual ~TaskSpecificContext();
    virtual void emit_warning(const std::string& message) = 0;
};

// Discards every warning: the context wherever none is given.
TaskSpecificContext& default_task_specific_context();

// Secrets handed to an image build, by name.
using SecretsByName = std::map<std::string, Secret>;

// The optional arguments of `create_image`.
struct CreateImageOptions {
    std::optional<TaskID> task_id;
    // Never null.
    TaskSpecificContext* task_specific_context = &default_task_specific_context();
};

class EnvironmentProvider {
  public:
    virtual ~EnvironmentProvider();

    // The kind of environment this provider makes.
    virtual ProviderTag get_environment_tag() const = 0;

    // An image built from `config` (of the provider's kind). The repository tarball "repo.tar" lies
    // in `cached_repo_tarball_parent_directory`. ProviderError when the provider is unusable,
    // ImageConfigError for an invalid configuration or Dockerfile.
    virtual ImageTypes create_image(const ImageConfigTypes& config, const ProjectID& project_id,
                                    const SecretsByName& secrets,
                                    const std::filesystem::path& cached_repo_tarball_parent_directory,
                                    const std::string& environment_prefix,
                                    const CreateImageOptions& options) = 0;

    // The ids of the images it deleted.
    virtual std::vector<std::string> remove_stale_images(
        const TaskImageCleanupDataByTaskId& task_metadata_by_task_id, const DrovanelSettings& settings) = 0;

    // A new environment from `image`; its processes belong to `concurrency_group`.
    // ProviderError, ImageConfigError or SetupError.
    virtual std::shared_ptr<Environment> create_environment(const ImageTypes& image,
                                                            const EnvironmentConfigTypes& config,
                                                            ConcurrencyGroup& concurrency_group,
                                                            const std::string& environment_prefix,
                                                            const std::optional<TaskID>& task_id,
                                                            const std::optional<std::string>& name) = 0;

    // Starts again an environment that an earlier `create_environment` made. As above, plus
    // EnvironmentNotFoundError and EnvironmentConfigurationChangedError.
    virtual std::shared_ptr<Environment> start_environment(const EnvironmentIDTypes& environment_id,
                                                           const ProjectID& project_id,
                                                           const EnvironmentConfigTypes& config,
                                                           const std::string& environment_prefix,
                                                           const std::optional<std::string>& name,
                                                           ConcurrencyGroup& concurrency_group,
                                                           const std::optional<TaskID>& task_id) = 0;

    // The configuration used when the caller gives none.
    virtual EnvironmentConfigTypes get_default_environment_config() const = 0;

    // Removes or stops what earlier runs left behind under the prefix.
    virtual void cleanup(const std::string& environment_prefix) = 0;
    // The clean-up when the service starts. By default `cleanup`; the Docker provider kills its
    // leftover containers instead of stopping them, and only those its own data folder's records
    // know: another instance or user on the same engine keeps its tasks.
    virtual void cleanup_at_startup(const std::string& environment_prefix);

    virtual ProviderStatusTypes get_status() = 0;

  protected:
    EnvironmentProvider() = default;
    EnvironmentProvider(const EnvironmentProvider&) = delete;
    EnvironmentProvider& operator=(const EnvironmentProvider&) = delete;
};

// ---- Docker statuses: down statuses that differ only in their default message ----

struct DockerNotAvailableStatus : DownStatus {
    explicit DockerNotAvailableStatus(std::string text = "Docker is not available");
};
struct DockerDaemonNotRunningStatus : DownStatus {
    explicit DockerDaemonNotRunningStatus(std::string text = "Docker daemon is not running");
};
struct DockerPermissionDeniedStatus : DownStatus {
    explicit DockerPermissionDeniedStatus(std::string text = "Permission denied accessing Docker");
};

inline constexpr Seconds kDockerStatusTimeout{15.0};

// Runs "docker ps" in `concurrency_group`: OkStatus when it works, else the down status its
// failure text points to. A daemon that hangs is given up on after `timeout`.
ProviderStatusTypes get_docker_status(ConcurrencyGroup& concurrency_group,
                                      Seconds timeout = kDockerStatusTimeout);

// "Provider is unavailable: " and the status's message, then " (details: <details>)" when it has
// some: the text of every failure caused by a provider that is down.
std::string provider_unavailable_message(const DownStatus& status);

namespace provider_detail {

// The failure in flight: throws the check's own failure, ProviderIsDownError (caused by the failure)
// when the provider is down, and returns when the provider is healthy or there is no check.
void check_provider_health_after(const Environment& environment, const std::type_info& environment_type,
                                 const std::exception_ptr& failure);

}  // namespace provider_detail

// Runs `operation` once. When it throws and the provider turns out to be down, throws
// ProviderIsDownError instead; when the provider's check itself fails, throws that failure; else
// rethrows the operation's failure. No retry.
template <class Operation>
decltype(auto) check_provider_health_on_failure(const Environment& environment, Operation&& operation) {
    try {
        return std::forward<Operation>(operation)();
    } catch (const std::exception&) {
        // Termination requests are no std::exception: they pass without a status check.
        provider_detail::check_provider_health_after(environment, typeid(environment),
                                                     std::current_exception());
        throw;
    }
}

// Sends the analytics event of the "environment_setup" component for the task; nothing without one.
void emit_environment_setup_event(analytics::DrovanelPosthogEvent name, const std::optional<TaskID>& task_id);

// Registers ProviderIsDownError with the serialised-exception registry; safe to call again.
void register_provider_error_types();

}  // namespace drovanel
