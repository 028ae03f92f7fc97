#pragma once

// The default provider: task images built from development-container definitions, one container per
// task, and an earlier container started again when the program or the task restarts, but only while
// its `docker run` arguments would be the same today (they hold the Docker host and the control-plane
// volume, so a change of either makes the caller create a new container).
//
// The creation arguments of every container it made are kept across program runs in
// <data folder>/providers/docker/container_ids.json: {"<container id>": ["docker", "run", ...], ...}.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/environments/provider.hpp"
#include "providers/docker/docker_environment.hpp"

namespace drovanel {

// Container id -> the base creation arguments it was made with (without the image id).
using DockerContainerRecord = std::map<std::string, std::vector<std::string>>;

// <data folder>/providers/docker/container_ids.json
std::filesystem::path docker_container_ids_path(const std::filesystem::path& data_folder);
// The file's text; ValueError for anything but an object of arrays of texts.
DockerContainerRecord parse_docker_container_record(std::string_view text);
// One line: ", " between items and ": " after each key.
std::string serialize_docker_container_record(const DockerContainerRecord& record);
// A missing file gives an empty record; an unreadable or malformed one is logged and gives one too.
DockerContainerRecord load_docker_container_record(const std::filesystem::path& path);

// How long "docker ps" may take before a failed clean-up is put down to a daemon that is not running.
inline constexpr Seconds kDockerRunningCheckTimeout{30.0};

class DockerProvider final : public EnvironmentProvider {
  public:
    // Image builds, clean-ups and status checks run in `concurrency_group` (the environment
    // service's), which outlives the provider. The record file lives in `data_folder`.
    DockerProvider(ConcurrencyGroup& concurrency_group, const std::filesystem::path& data_folder);

    ProviderTag get_environment_tag() const override { return ProviderTag::DOCKER; }

    // A LocalDockerImage tagged <prefix><project id>:<fresh id>. Only a LocalDevcontainerImageConfig
    // is accepted (AssertionError otherwise).
    ImageTypes create_image(const ImageConfigTypes& config, const ProjectID& project_id,
                            const SecretsByName& secrets,
                            const std::filesystem::path& cached_repo_tarball_parent_directory,
                            const std::string& environment_prefix,
                            const CreateImageOptions& options) override;

    // Deletes the stale snapshot images and forgets the containers removed with them.
    std::vector<std::string> remove_stale_images(const TaskImageCleanupDataByTaskId& task_metadata_by_task_id,
                                                 const DrovanelSettings& settings) override;

    // A new container named <prefix><name>, whose creation arguments are recorded.
    std::shared_ptr<Environment> create_environment(const ImageTypes& image,
                                                    const EnvironmentConfigTypes& config,
                                                    ConcurrencyGroup& concurrency_group,
                                                    const std::string& environment_prefix,
                                                    const std::optional<TaskID>& task_id,
                                                    const std::optional<std::string>& name) override;

    // Starts the recorded container again. EnvironmentConfigurationChangedError when today's
    // arguments for <prefix><name> differ from the recorded ones (or none are recorded),
    // EnvironmentNotFoundError when the container is gone.
    std::shared_ptr<Environment> start_environment(const EnvironmentIDTypes& environment_id,
                                                   const ProjectID& project_id,
                                                   const EnvironmentConfigTypes& config,
                                                   const std::string& environment_prefix,
                                                   const std::optional<std::string>& name,
                                                   ConcurrencyGroup& concurrency_group,
                                                   const std::optional<TaskID>& task_id) override;

    EnvironmentConfigTypes get_default_environment_config() const override {
        return LocalDockerEnvironmentConfig{};
    }

    // Stops every running container whose name begins with the prefix. Raises nothing: a failure is
    // logged only when Docker is installed and running.
    void cleanup(const std::string& environment_prefix) override;
    // Kills the running containers of the prefix that this provider's record knows.
    void cleanup_at_startup(const std::string& environment_prefix) override;
    // As `cleanup`, but kills, and only containers of the record: another instance or user with the
    // same prefix on the same engine keeps its containers.
    void kill_containers_during_startup(const std::string& environment_prefix);

    ProviderStatusTypes get_status() override;

    DockerContainerRecord container_record() const;
    const std::filesystem::path& container_ids_path() const { return container_ids_path_; }

  private:
    void save_record_locked() const;

    ConcurrencyGroup& concurrency_group_;
    std::filesystem::path container_ids_path_;
    mutable std::mutex record_mutex_;
    DockerContainerRecord record_;
};

}  // namespace drovanel
