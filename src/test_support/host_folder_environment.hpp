#pragma once

// An environment over a host folder, for tests of whatever runs in environments (git in an
// environment, agents, checks) until the real providers exist, and for tests of the environment
// interface itself. Absolute paths inside the environment map below the root folder ("/code" is
// <root>/code); commands run as host processes of the environment's concurrency group, in the
// host's own file system, so command lines name files through `to_host_path`. The processes run as
// the current user (sudo and root requests change nothing) with HOME at the environment's home
// folder. It describes itself as a local environment whose id is the root folder. Its repository is
// the workspace folder, reached by a "file://" URL.
//
// Link drovanel_interfaces into a test that uses it.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/environments/environment.hpp"

namespace drovanel::test {

struct HostFolderEnvironmentOptions {
    ProjectID project_id;
    std::optional<ServerPortByName> server_port_by_name;
    ProviderHealthCheck provider_health_check;
    SnapshotCallback snapshot_callback;
    // Snapshots are copies of the root folder below this host folder. None: snapshots are refused.
    std::optional<std::filesystem::path> snapshot_directory;
};

class HostFolderEnvironment final : public Environment {
  public:
    // `root` must exist; it is the environment's "/". The group outlives the environment.
    HostFolderEnvironment(std::filesystem::path root, ConcurrencyGroup& concurrency_group,
                          HostFolderEnvironmentOptions options = {});
    ~HostFolderEnvironment() override;

    const std::filesystem::path& root() const { return root_; }

    EnvironmentTypes describe() const override;
    std::string get_container_user() const override;
    std::string get_container_user_home_directory() const override;
    double get_file_mtime(const std::string& path) const override;
    // "file://" and the host path of the workspace.
    std::string get_repo_url() const override;
    // The user's repository pushes refs/heads/<src> to refs/heads/<dst> of the workspace, not forced:
    // git refuses a destination that is not an ancestor, and its error propagates.
    void push_into_environment_repo(WritableGitRepo& user_repo, const std::string& src_branch_name,
                                    const std::string& dst_branch_name) override;
    std::string to_host_path(const std::string& path) const override;
    std::string to_environment_path(const std::string& path) const override;
    EnvironmentConfigTypes get_config() const override;
    log::FieldList get_extra_logger_context() const override;
    ImageTypes snapshot(const UserConfig& user_config) override;
    void persist(const UserConfig& user_config) override;
    bool is_alive() const override;
    bool exists(const std::string& path) const override;
    std::string read_file(const std::string& path) const override;
    void write_file(const std::string& path, std::string_view content,
                    FileWriteMode mode = FileWriteMode::REPLACE) override;
    void move_file(const std::string& original_path, const std::string& new_path) override;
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
    std::filesystem::path host(const std::string& path) const;

    std::filesystem::path root_;
    std::string user_;
    std::optional<std::filesystem::path> snapshot_directory_;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<RunningProcess>> processes_;
    bool is_closed_ = false;
};

}  // namespace drovanel::test
