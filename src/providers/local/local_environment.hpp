#pragma once

// An environment without a container: a sandbox folder on the host whose sub-folders stand for the
// environment's absolute paths ("/code" is <sandbox>/code). Processes run directly on the host, as
// the user running the program, with the host's environment variables and the secrets; command
// lines name files through `to_host_path`. Nothing is isolated: it serves development and tests.
//
// Every environment path is normalised and must stay inside the sandbox: one that climbs above "/"
// or reaches outside through a symbolic link is refused, never followed.
//
// Folders in the data folder: images under "local_env/images", sandboxes under
// "local_env/sandboxes/<environment prefix>", snapshots under "local_environment_snapshots".

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/environments/environment.hpp"

namespace drovanel {

inline constexpr std::string_view LOCAL_IMAGE_DIR = "local_env/images";
inline constexpr std::string_view LOCAL_SANDBOX_DIR = "local_env/sandboxes";
inline constexpr std::string_view kLocalSnapshotDir = "local_environment_snapshots";

// The data folder's LOCAL_SANDBOX_DIR, which holds every sandbox.
std::filesystem::path get_local_sandbox_root();
// Where the sandboxes of one environment prefix lie (the root itself for an empty prefix).
std::filesystem::path get_local_environment_sandbox_directory(std::string_view environment_prefix);

class LocalEnvironment final : public Environment {
  public:
    // Over an existing sandbox folder (nothing is checked on disk). The group outlives the
    // environment.
    LocalEnvironment(LocalEnvironmentID environment_id, ProjectID project_id, LocalEnvironmentConfig config,
                     ConcurrencyGroup& concurrency_group, ProviderHealthCheck provider_health_check = {},
                     SnapshotCallback snapshot_callback = {});
    // Closes: no process outlives its environment object.
    ~LocalEnvironment() override;

    // The sandbox folder's absolute host path, as text and as a path.
    const std::string& sandbox_path() const { return environment_id(); }
    std::filesystem::path get_sandbox_path() const { return sandbox_; }
    // The data folder's snapshot folder, created when missing.
    static std::filesystem::path get_base_snapshot_folder();

    EnvironmentTypes describe() const override;
    // $USER, or "root" when it is not set.
    std::string get_container_user() const override;
    // The home folder of the user running the program (a host path).
    std::string get_container_user_home_directory() const override;
    // "file://" and the workspace's host path.
    std::string get_repo_url() const override;
    // Pushes the user's branch into the workspace repository, never forced: git refuses a
    // destination branch that is not an ancestor of the pushed commit, and its error propagates.
    void push_into_environment_repo(WritableGitRepo& user_repo, const std::string& src_branch_name,
                                    const std::string& dst_branch_name) override;
    double get_file_mtime(const std::string& path) const override;
    std::string to_host_path(const std::string& path) const override;
    std::string to_environment_path(const std::string& path) const override;
    EnvironmentConfigTypes get_config() const override;
    log::FieldList get_extra_logger_context() const override;
    ImageTypes snapshot(const UserConfig& user_config) override;
    void persist(const UserConfig& user_config) override;
    // Whether the sandbox folder exists.
    bool is_alive() const override;
    bool exists(const std::string& path) const override;
    std::string read_file(const std::string& path) const override;
    // Creates the missing parent folders.
    void write_file(const std::string& path, std::string_view content,
                    FileWriteMode mode = FileWriteMode::REPLACE) override;
    void move_file(const std::string& original_path, const std::string& new_path) override;
    std::string get_server_url(const std::string& name) const override;
    // Stops every process started so far, with the children each started, and waits for them.
    // Idempotent; a failure is logged, never thrown.
    void close() override;
    // `close`, then removes the sandbox folder.
    void destroy(bool is_killing = false) override;
    // A file goes onto the destination. A folder goes into an existing destination under its own
    // name (merging with what is there), or becomes a missing destination. Modes and times are kept;
    // a link inside the copied tree is followed, one leading out of it stays a link.
    void copy_from_local(const std::filesystem::path& local_path, const std::string& env_path,
                         bool recursive = true) override;
    void copy_to_local(const std::string& env_path, const std::filesystem::path& local_path,
                       bool recursive = true) override;

  protected:
    // The command runs in the host path of `cwd` (of the workspace when absent) as the leader of a
    // process group of its own. Sudo and root are refused (NotImplementedError).
    std::shared_ptr<RunningProcess> run_process_in_background_impl(
        const std::vector<std::string>& command, const EnvironmentProcessOptions& options) override;

  private:
    std::filesystem::path host(const std::string& path) const;

    std::filesystem::path sandbox_;
    LocalEnvironmentConfig config_;

    // Held by `close` and by the removal of `destroy`, so they run one at a time.
    std::mutex closing_mutex_;
    std::mutex processes_mutex_;
    std::vector<std::shared_ptr<RunningProcess>> processes_;
    bool is_closed_ = false;
};

// A new image: a copy of `code_directory` (a folder, or one file) in a fresh folder below the data
// folder's LOCAL_IMAGE_DIR, named by the image id's suffix. AssertionError for a missing code folder.
LocalImage build_local_image(const std::filesystem::path& code_directory, const ProjectID& project_id);

// A new sandbox below the prefix's sandbox directory, named by a fresh random id, with the image's
// folder copied into its workspace (a snapshot's folder, which holds a whole sandbox, into the
// sandbox itself) and the state and artifacts folders made.
std::unique_ptr<LocalEnvironment> build_local_environment(const LocalImage& local_image,
                                                          const LocalEnvironmentConfig& config,
                                                          ConcurrencyGroup& concurrency_group,
                                                          std::string_view environment_prefix = "",
                                                          ProviderHealthCheck provider_health_check = {});

// Removes every sandbox of the prefix whose name does not begin with "." (errors ignored).
void cleanup_outdated_local_sandboxes(std::string_view environment_prefix);
// Removes a sandbox folder. Refuses (Error, nothing deleted) a path that does not resolve to a
// folder inside the sandboxes root.
void remove_local_environment(const std::filesystem::path& sandbox_path);
// Nothing to stop: the processes of a sandbox belong to its environment object.
void stop_local_environment(const std::filesystem::path& sandbox_path);
void destroy_outdated_local_environments(std::string_view environment_prefix);
void stop_outdated_local_environments(std::string_view environment_prefix);

}  // namespace drovanel
