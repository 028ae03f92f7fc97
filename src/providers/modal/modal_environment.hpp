#pragma once

// An environment in a Modal sandbox. Only part of the environment interface is offered: snapshots,
// file writes, liveness, server URLs and stopping; processes, reads, copies and moves raise
// NotImplementedError. The environment keeps no state besides its record: every operation looks the
// sandbox up again. Processes, snapshots, liveness, file access and copies wear the provider health
// guard: their failure while the provider is down becomes ProviderIsDownError.

#include <memory>
#include <string>

#include "interfaces/environments/environment.hpp"
#include "providers/modal/modal_backend.hpp"

namespace drovanel {

struct ModalEnvironmentFields {
    ModalSandboxObjectID sandbox_id;
    ProjectID project_id;
    // The app the sandbox belongs to; names the snapshot images' app.
    std::string app_name;
    ModalEnvironmentConfig config;
    ProviderHealthCheck provider_health_check;
    SnapshotCallback snapshot_callback;
};

class ModalEnvironment final : public Environment {
  public:
    ModalEnvironment(std::shared_ptr<ModalBackend> backend, ConcurrencyGroup& concurrency_group,
                     ModalEnvironmentFields fields);
    ~ModalEnvironment() override;

    const ModalSandboxObjectID& sandbox_id() const { return sandbox_id_; }
    const std::string& app_name() const { return app_name_; }
    // None when the service no longer knows the sandbox.
    std::shared_ptr<ModalSandbox> sandbox() const;

    EnvironmentTypes describe() const override;
    std::string get_container_user() const override;
    std::string get_container_user_home_directory() const override;
    double get_file_mtime(const std::string& path) const override;
    EnvironmentConfigTypes get_config() const override;
    log::FieldList get_extra_logger_context() const override;
    // The sandbox's file system as a new image, told to the snapshot callback as not persisted.
    ImageTypes snapshot(const UserConfig& user_config) override;
    // A snapshot, told to the callback a second time as persisted.
    void persist(const UserConfig& user_config) override;
    bool is_alive() const override;
    bool exists(const std::string& path) const override;
    std::string read_file(const std::string& path) const override;
    // Creates the parent folders. ModalExecutionInvalidError when the sandbox is not alive.
    void write_file(const std::string& path, std::string_view content,
                    FileWriteMode mode = FileWriteMode::REPLACE) override;
    void move_file(const std::string& original_path, const std::string& new_path) override;
    // "https://host:port" of the encrypted tunnel of the server's port. EnvironmentFailure for an
    // unknown server or a port reached only unencrypted.
    std::string get_server_url(const std::string& name) const override;
    void close() override;
    void destroy(bool is_killing = false) override;
    void copy_from_local(const std::filesystem::path& local_path, const std::string& env_path,
                         bool recursive = true) override;
    void copy_to_local(const std::string& env_path, const std::filesystem::path& local_path,
                       bool recursive = true) override;

  protected:
    std::shared_ptr<RunningProcess> run_process_in_background_impl(
        const std::vector<std::string>& command, const EnvironmentProcessOptions& options) override;

  private:
    // The operations without the provider health guard, for use inside guarded ones.
    ImageTypes snapshot_unguarded();
    bool is_alive_unguarded() const;
    void write_file_unguarded(const std::string& path, std::string_view content, FileWriteMode mode);
    void raise_unless_alive() const;

    std::shared_ptr<ModalBackend> backend_;
    ModalSandboxObjectID sandbox_id_;
    std::string app_name_;
    ModalEnvironmentConfig config_;
};

}  // namespace drovanel
