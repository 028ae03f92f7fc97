#pragma once

// The isolated place in which one task's agent works (a Docker container, a folder on the host, a
// sandbox), as the rest of the system sees it: the folder layout inside it, process execution, file
// access, snapshots into new images, URLs of its servers and health checks.
//
// Every process started in an environment is a strand of the environment's concurrency group,
// which the creator owns: the group refuses new processes once it, or an ancestor, has failed or is
// shutting down, and stops them when it shuts down.
//
// An environment is used from several threads at once (the task runner, check runs, local sync,
// web requests); implementations guard their own state.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/concurrency/concurrency_group.hpp"
#include "core/ids/object_ids.hpp"
#include "core/log/log.hpp"
#include "core/processes/process_errors.hpp"
#include "core/processes/running_process.hpp"
#include "core/secrets/secret.hpp"
#include "core/user_config/user_config.hpp"
#include "interfaces/environments/environment_errors.hpp"
#include "interfaces/environments/environment_types.hpp"

namespace drovanel {

// A writable handle on the user's repository (made by the git repository service).
class WritableGitRepo;

// Options of `run_process_in_background`. The fields shared with the local runners come first, in
// the order of LocalCommandOptions, so that one designated initialiser fits both.
struct EnvironmentProcessOptions {
    // The group reports a non-zero exit as a failure.
    bool is_checked = false;
    std::optional<Seconds> timeout;
    // Inside the environment. None: the implementation's default.
    std::optional<std::string> cwd;
    // Setting it stops the process (as does the shutdown of the environment's group).
    std::shared_ptr<MutableEvent> shutdown_event;
    // Reach the process as environment variables (unwrapped only there).
    std::map<std::string, Secret> secrets;
    bool is_interactive = false;
    bool run_with_sudo_privileges = false;
    bool run_as_root = false;
};

// Options of `run_process_to_completion`. (Two structs, because the default of `is_checked` differs.)
struct EnvironmentCompletedProcessOptions {
    // A non-zero exit code throws ProcessError (ProcessTimeoutError after the time-out).
    bool is_checked = true;
    std::optional<Seconds> timeout;
    std::optional<std::string> cwd;
    std::map<std::string, Secret> secrets;
    bool is_interactive = false;
    bool run_with_sudo_privileges = false;
    bool run_as_root = false;
};

// How `write_file` treats an existing file.
enum class FileWriteMode {
    REPLACE,  // "w"
    APPEND,   // "a"
};

// Returns absent when healthy, else a text naming the problem.
using HealthCheck = std::function<std::optional<std::string>()>;
// The provider's own status check, handed over by the provider.
using ProviderHealthCheck = std::function<ProviderStatusTypes()>;
// Told of every new snapshot image and whether it is already persisted.
using SnapshotCallback = std::function<void(const ImageTypes& image, bool is_persisted)>;

// What every environment is made of.
struct EnvironmentFields {
    // The provider's id of the environment (the container id for Docker).
    std::string environment_id;
    ProjectID project_id;
    // Owns every process started in the environment. Given by the creator, who keeps it alive
    // longer than the environment.
    ConcurrencyGroup& concurrency_group;
    // Server name -> the port at which the caller reaches it.
    std::optional<ServerPortByName> server_port_by_name;
    ProviderHealthCheck provider_health_check;
    SnapshotCallback snapshot_callback;
};

class Environment {
  public:
    virtual ~Environment();
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    const std::string& environment_id() const { return environment_id_; }
    const ProjectID& project_id() const { return project_id_; }
    ConcurrencyGroup& concurrency_group() const { return concurrency_group_; }
    const std::optional<ServerPortByName>& server_port_by_name() const { return server_port_by_name_; }
    const ProviderHealthCheck& provider_health_check() const { return provider_health_check_; }
    const SnapshotCallback& snapshot_callback() const { return snapshot_callback_; }

    // What a record keeps of this environment: its tag, ids, ports and provider fields.
    virtual EnvironmentTypes describe() const = 0;

    // The user processes run as, and that user's home folder inside the environment.
    virtual std::string get_container_user() const = 0;
    virtual std::string get_container_user_home_directory() const = 0;

    // Fixed folders inside the environment.
    std::string get_root_path() const;
    std::string get_state_path() const;
    std::string get_workspace_path() const;
    std::string get_artifacts_path() const;
    // Where Claude Code keeps the session logs of the workspace: <home>/.claude/projects/-code.
    std::string get_claude_jsonl_path() const;
    std::string get_images_path() const;

    // The environment's repository. NotImplementedError unless the implementation offers them.
    virtual std::string get_repo_url() const;
    virtual void push_into_environment_repo(WritableGitRepo& user_repo, const std::string& src_branch_name,
                                            const std::string& dst_branch_name);
    virtual std::string get_repo_url_for_mutagen() const;

    // Modification time in seconds. FileNotFoundEnvironmentError for a missing file.
    virtual double get_file_mtime(const std::string& path) const = 0;

    // The path to put into a command line run in the environment, and back. Identity by default.
    virtual std::string to_host_path(const std::string& path) const;
    virtual std::string to_environment_path(const std::string& path) const;

    virtual EnvironmentConfigTypes get_config() const = 0;
    // Added to the log records of the task.
    virtual log::FieldList get_extra_logger_context() const = 0;

    // Starts `command` as a process of the environment's concurrency group and returns at once.
    // The group refuses it when the group or an ancestor has failed or is shutting down.
    std::shared_ptr<RunningProcess> run_process_in_background(const std::vector<std::string>& command,
                                                              const EnvironmentProcessOptions& options = {});

    // Runs `command` (unchecked in the group, without a stop event) and waits for it. When checked,
    // a non-zero exit code throws ProcessError; otherwise the result carries it.
    FinishedProcess run_process_to_completion(const std::vector<std::string>& command,
                                              const EnvironmentCompletedProcessOptions& options = {});

    // A new image holding the environment's current state; the user configuration gives the size
    // limit. EnvironmentRestartRequired when the environment must be recreated from that image.
    virtual ImageTypes snapshot(const UserConfig& user_config) = 0;
    // Makes sure all data is saved.
    virtual void persist(const UserConfig& user_config) = 0;
    virtual bool is_alive() const = 0;

    virtual bool exists(const std::string& path) const = 0;
    // The file's bytes. FileNotFoundEnvironmentError for a missing file and for anything else that
    // is no regular file (a FIFO, socket or device, whose read could wait for ever);
    // IsADirectoryEnvironmentError for a folder.
    virtual std::string read_file(const std::string& path) const = 0;
    // EnvironmentFailure when it cannot be written.
    virtual void write_file(const std::string& path, std::string_view content,
                            FileWriteMode mode = FileWriteMode::REPLACE) = 0;
    // EnvironmentFailure when it cannot be moved.
    virtual void move_file(const std::string& original_path, const std::string& new_path) = 0;

    // The full URL of a named server inside the environment. Nothing authenticates its callers: the
    // server behind it must.
    virtual std::string get_server_url(const std::string& name) const = 0;

    // Stops every process and removes ephemeral data; volumes and images stay, so that the
    // environment can be started again.
    virtual void close() = 0;
    // Releases everything the environment holds, after or including what `close` does.
    virtual void destroy(bool is_killing = false) = 0;

    // Copies between the host and the environment. A missing source is a FileNotFoundEnvironmentError,
    // a folder without `recursive` an IsADirectoryEnvironmentError, other failures an
    // EnvironmentFailure.
    virtual void copy_from_local(const std::filesystem::path& local_path, const std::string& env_path,
                                 bool recursive = true) = 0;
    virtual void copy_to_local(const std::string& env_path, const std::filesystem::path& local_path,
                               bool recursive = true) = 0;

    // Adds a check that `raise_if_not_healthy` runs after those registered before it.
    void register_healthcheck(HealthCheck healthcheck);
    // Runs the registered checks in order; the first that names a problem throws
    // EnvironmentNotHealthy and the rest do not run. Implementations may check more after these.
    virtual void raise_if_not_healthy();

    // Writes `content` to `env_path` + `temporary_suffix` and moves that file onto `env_path`, so
    // readers see the old or the new content, never a part. The suffix must be the caller's own.
    virtual void write_atomically(const std::string& env_path, std::string_view temporary_suffix,
                                  std::string_view content);

  protected:
    explicit Environment(EnvironmentFields fields);

    // The provider's start of a process: same arguments and result as `run_process_in_background`,
    // whose group calls it.
    virtual std::shared_ptr<RunningProcess> run_process_in_background_impl(
        const std::vector<std::string>& command, const EnvironmentProcessOptions& options) = 0;

  private:
    std::string environment_id_;
    ProjectID project_id_;
    ConcurrencyGroup& concurrency_group_;
    std::optional<ServerPortByName> server_port_by_name_;
    ProviderHealthCheck provider_health_check_;
    SnapshotCallback snapshot_callback_;

    // Registering replaces the list by a longer copy, so a check run already under way goes on over
    // the list it started with.
    mutable std::mutex healthchecks_mutex_;
    std::shared_ptr<const std::vector<HealthCheck>> healthchecks_ =
        std::make_shared<std::vector<HealthCheck>>();
};

}  // namespace drovanel
