#pragma once

// The provider of environments without a container: an image is a copy of a code folder in the
// data folder, an environment a sandbox folder on the host (local_environment.hpp). It keeps no
// state and is always available. Off by default: it isolates nothing.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/environments/provider.hpp"
#include "providers/local/local_environment.hpp"

namespace drovanel {

class LocalProvider final : public EnvironmentProvider {
  public:
    LocalProvider() = default;

    ProviderTag get_environment_tag() const override { return ProviderTag::LOCAL; }

    // A copy of the configuration's code folder. ImageConfigError for another kind of configuration;
    // the secrets, the tarball folder, the prefix and the options are not used.
    ImageTypes create_image(const ImageConfigTypes& config, const ProjectID& project_id,
                            const SecretsByName& secrets,
                            const std::filesystem::path& cached_repo_tarball_parent_directory,
                            const std::string& environment_prefix,
                            const CreateImageOptions& options) override;
    // Images are never removed.
    std::vector<std::string> remove_stale_images(const TaskImageCleanupDataByTaskId& task_metadata_by_task_id,
                                                 const DrovanelSettings& settings) override;
    // A new sandbox of the prefix with the image copied into its workspace. ImageConfigError for
    // another kind of image or configuration.
    std::shared_ptr<Environment> create_environment(const ImageTypes& image,
                                                    const EnvironmentConfigTypes& config,
                                                    ConcurrencyGroup& concurrency_group,
                                                    const std::string& environment_prefix,
                                                    const std::optional<TaskID>& task_id,
                                                    const std::optional<std::string>& name) override;
    // An environment over an earlier sandbox of the prefix (whether it still exists shows in
    // `is_alive`). EnvironmentNotFoundError for an id that is not a sandbox of the prefix, so that
    // a stored id can never make another folder (the user's repository) an environment.
    std::shared_ptr<Environment> start_environment(const EnvironmentIDTypes& environment_id,
                                                   const ProjectID& project_id,
                                                   const EnvironmentConfigTypes& config,
                                                   const std::string& environment_prefix,
                                                   const std::optional<std::string>& name,
                                                   ConcurrencyGroup& concurrency_group,
                                                   const std::optional<TaskID>& task_id) override;
    EnvironmentConfigTypes get_default_environment_config() const override;
    // Removes the prefix's sandboxes but those whose names begin with "."; a failure is logged.
    void cleanup(const std::string& environment_prefix) override;
    // OkStatus "Local is available".
    ProviderStatusTypes get_status() override;
};

}  // namespace drovanel
