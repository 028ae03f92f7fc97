#pragma once

// The provider of environments in Modal sandboxes. Switched off by default and only partly built
// (see ModalEnvironment). It reports the backend's status: the backend of this program has no client
// for the service and reports itself down.
//
// The provider remembers, per sandbox, the image of its latest snapshot, in
// <data folder>/providers/modal/snapshots.json.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/concurrency/concurrency_group.hpp"
#include "core/secrets/secret.hpp"
#include "interfaces/environments/environment_types.hpp"
#include "interfaces/environments/provider.hpp"
#include "providers/modal/modal_backend.hpp"
#include "providers/modal/modal_environment.hpp"
#include "providers/modal/modal_sandbox.hpp"

namespace drovanel {

struct ModalProviderOptions {
    // The public key sandboxes authorise for root over ssh. None: no ssh server is started.
    std::function<std::string()> ssh_public_key;
    // Where captured app output may be written as a file.
    std::optional<std::filesystem::path> log_folder;
    // Back-off seams of sandbox creation.
    SandboxBuildOptions sandbox;
};

// Sandbox id -> the id of its latest snapshot image.
using ModalSnapshotRecord = std::map<std::string, std::string>;

// <data folder>/providers/modal/snapshots.json
std::filesystem::path modal_snapshots_path(const std::filesystem::path& data_folder);
// The record's JSON text; ValueError for anything but an object of texts.
ModalSnapshotRecord parse_modal_snapshots(std::string_view text);
std::string serialize_modal_snapshots(const ModalSnapshotRecord& record);
// A missing file gives an empty record; an unreadable or malformed one is logged and gives one too.
ModalSnapshotRecord load_modal_snapshots(const std::filesystem::path& path);

class ModalProvider final : public EnvironmentProvider {
  public:
    ModalProvider(std::shared_ptr<ModalBackend> backend, std::filesystem::path data_folder,
                  ModalProviderOptions options = {});

    ProviderTag get_environment_tag() const override { return ProviderTag::MODAL; }

    // A ModalImage; ImageConfigError unless `config` is a ModalImageConfig.
    ImageTypes create_image(const ImageConfigTypes& config, const ProjectID& project_id,
                            const SecretsByName& secrets,
                            const std::filesystem::path& cached_repo_tarball_parent_directory,
                            const std::string& environment_prefix,
                            const CreateImageOptions& options = {}) override;

    // Nothing is removed.
    std::vector<std::string> remove_stale_images(const TaskImageCleanupDataByTaskId& task_metadata_by_task_id,
                                                 const DrovanelSettings& settings) override;

    std::shared_ptr<Environment> create_environment(const ImageTypes& image,
                                                    const EnvironmentConfigTypes& config,
                                                    ConcurrencyGroup& concurrency_group,
                                                    const std::string& environment_prefix,
                                                    const std::optional<TaskID>& task_id,
                                                    const std::optional<std::string>& name) override;
    // A sandbox from `image`; ImageConfigError unless the image is a ModalImage.
    std::shared_ptr<ModalEnvironment> create_modal_environment(const ImageTypes& image,
                                                               const EnvironmentConfigTypes& config,
                                                               ConcurrencyGroup& concurrency_group);

    // Modal environments cannot be started again: NotImplementedError.
    std::shared_ptr<Environment> start_environment(const EnvironmentIDTypes& environment_id,
                                                   const ProjectID& project_id,
                                                   const EnvironmentConfigTypes& config,
                                                   const std::string& environment_prefix,
                                                   const std::optional<std::string>& name,
                                                   ConcurrencyGroup& concurrency_group,
                                                   const std::optional<TaskID>& task_id) override;

    EnvironmentConfigTypes get_default_environment_config() const override {
        return ModalEnvironmentConfig{};
    }

    void cleanup(const std::string& /*environment_prefix*/) override {}

    // Records the snapshot's image as the latest of the sandbox and saves the record.
    void on_snapshot(const std::string& sandbox_id, const ImageTypes& snapshot, bool is_persisted);

    // "Modal is available" when the backend is usable, else the backend's down status.
    ProviderStatusTypes get_status() override;

    ModalSnapshotRecord snapshots() const;
    const std::filesystem::path& snapshots_path() const { return snapshots_path_; }

  private:
    void save_snapshots_locked() const;

    std::shared_ptr<ModalBackend> backend_;
    ModalProviderOptions options_;
    std::filesystem::path snapshots_path_;
    mutable std::mutex snapshots_mutex_;
    ModalSnapshotRecord snapshots_;
};

// The public key of the host's task key pair (made when missing), for `ssh_public_key`.
std::string read_task_public_key(const std::filesystem::path& data_folder);

// A sandbox environment from `modal_image` without health check or snapshot callback.
std::shared_ptr<ModalEnvironment> build_modal_environment(std::shared_ptr<ModalBackend> backend,
                                                          const ModalImage& modal_image,
                                                          const ProjectID& project_id,
                                                          ConcurrencyGroup& concurrency_group,
                                                          const ModalEnvironmentConfig& config = {},
                                                          const SandboxBuildOptions& options = {});

}  // namespace drovanel
