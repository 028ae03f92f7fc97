#pragma once

// Task images from development-container definitions. A build has two stages: the user's image (the
// definition's Dockerfile, or its `image`) and the product's wrapper around it, which bakes in the
// repository and trusts the task key. When either stage fails the build falls back to the default
// image, warns the task and goes on; only a wrapper that fails on the default image too fails it.
//
//   const LocalDockerImage image = build_local_devcontainer_image(
//       config, cached_repo_folder, project_id, tag, group, {.task_id = task_id});

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/concurrency/background_setup.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "interfaces/environments/environment_prefix.hpp"
#include "interfaces/environments/environment_types.hpp"
#include "interfaces/environments/provider.hpp"
#include "providers/docker/devcontainer.hpp"

namespace drovanel {

// Docker's own fragment for a build whose steps failed (as opposed to Docker itself failing).
inline constexpr std::string_view kFailedToSolveMarker = "ERROR: failed to solve";

// The wrapper Dockerfile shipped with the program; its folder is the wrapper's build folder.
std::filesystem::path get_wrapper_dockerfile_path();

struct BuildDockerImageOptions {
    // Given to the build as the `telvo_user_repo` context.
    std::optional<std::filesystem::path> cached_repo_tarball_parent_directory;
    // None: "drovanel-image:" and 8 random hexadecimal digits.
    std::optional<std::string> tag;
    bool disable_cache = false;
    // Set in the build's environment.
    SecretsByName secrets;
    // None: the Dockerfile's own folder.
    std::optional<std::filesystem::path> build_path;
    std::optional<std::string> base_image_tag;
    // Empty counts as none.
    std::optional<std::string> container_user;
};

// The buildx command for one Dockerfile, in its fixed order.
std::vector<std::string> build_docker_image_command(const std::filesystem::path& dockerfile_path,
                                                    const std::string& tag,
                                                    const std::filesystem::path& build_path,
                                                    const std::filesystem::path& public_key_folder,
                                                    const BuildDockerImageOptions& options);

// Builds one Dockerfile and returns the image Docker made for the tag. A missing Dockerfile is a
// FileNotFoundError; a failed build is ImageConfigError when Docker says its steps failed ("ERROR:
// failed to solve"), else ProviderError.
LocalDockerImage build_docker_image(const std::filesystem::path& dockerfile_path, const ProjectID& project_id,
                                    ConcurrencyGroup& concurrency_group,
                                    const BuildDockerImageOptions& options = {});

// Runs a definition's hooks at once in the repository's root, with the program's environment less
// its secrets; they have the group's exit time-out (4 s) together. ImageConfigError for a hook that
// failed, the group's failure for one that overran.
void run_initialize_command(const json::Json& initialize_command,
                            const std::filesystem::path& devcontainer_path,
                            ConcurrencyGroup& concurrency_group);

struct DevcontainerBuildOptions {
    std::optional<TaskID> task_id;
    SecretsByName secrets;
    // Never null; receives the fallback warnings.
    TaskSpecificContext* task_specific_context = &default_task_specific_context();
};

// The task image for a definition, tagged `tag`. A missing definition file is a FileNotFoundError;
// everything else in the user's stage falls back to the default image. Waits for the control-plane
// volume before it returns.
LocalDockerImage build_local_devcontainer_image(
    const LocalDevcontainerImageConfig& config,
    const std::filesystem::path& cached_repo_tarball_parent_directory, const ProjectID& project_id,
    const std::string& tag, ConcurrencyGroup& concurrency_group,
    const DevcontainerBuildOptions& options = {});

// Makes the default image available to Docker (from the download host).
void docker_pull_default_devcontainer(ConcurrencyGroup& concurrency_group);
// Runs `docker_pull_default_devcontainer` once per process.
extern BackgroundSetup PULL_DEFAULT_DEVCONTAINER_BACKGROUND_SETUP;

// Starts the default-image pull and the control-plane fill in the background, in that order, and
// returns their threads without waiting.
std::vector<std::shared_ptr<ObservableThread>> start_control_plane_background_setup(
    const std::string& thread_suffix, ConcurrencyGroup& concurrency_group);

}  // namespace drovanel
