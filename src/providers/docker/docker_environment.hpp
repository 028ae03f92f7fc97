#pragma once

// A task's Docker container as an environment. Everything is a `docker` command run on the host:
// commands inside are `docker exec` processes (see docker_process.hpp), files move with docker exec
// and docker cp, and a snapshot is a `docker commit` whose own layer must stay under the user's size
// limit.
//
// The snapshot guard keeps commands and copies out of the way of a commit: every command start
// (until its tag line), file operation and copy holds its shared side, only the commit its exclusive
// side. It prefers the commit, so a waiting snapshot is not overtaken by a stream of commands. It is
// not re-entrant: a caller holding the shared side (task set-up around rsync, local sync) must not
// call an operation of this class that takes it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/primitives/shared_exclusive_lock.hpp"
#include "interfaces/environments/environment.hpp"

namespace drovanel {

class DockerRunningProcess;

// "docker stop" (or "docker kill") of the container. A container already gone is fine; Docker being
// down is ProviderIsDownError; any other failure is logged and swallowed.
void stop_docker_container(const std::string& container_id, ConcurrencyGroup& concurrency_group,
                           bool is_killing = false);
// "docker rm -f" of the container (a running one too). A removal already under way is fine;
// otherwise as for stopping.
void remove_docker_container(const std::string& container_id, ConcurrencyGroup& concurrency_group);
// The size in bytes of the image's own top layer. ProviderError when Docker does not tell it.
std::int64_t get_unique_snapshot_size_bytes(ConcurrencyGroup& concurrency_group, const std::string& image_id);

// Every snapshot reference ("<repository>:<tag>") this process has tagged. Each is noted before its
// commit starts, so that an image clean-up listing that shows one of them finds it here when read
// after the listing.
std::unordered_set<std::string> snapshot_references_tagged_by_this_process();

// The address at which containers' ports are published, from DOCKER_HOST.
std::string get_docker_host();

struct DockerEnvironmentFields {
    DockerContainerID container_id;
    ProjectID project_id;
    LocalDockerEnvironmentConfig config;
    // Server name ("terminal", "sshd") -> the host port Docker published for it.
    ServerPortByName server_port_by_name;
    // Names the snapshot images.
    std::string environment_prefix;
    // The user commands run as, and that user's home folder in the container.
    std::string container_user;
    std::string container_user_home;
    // Whether the image has the pack-mtime restore script that runs before each commit, as the
    // set-up found it. Unknown (true) runs the check in the container before each commit.
    bool has_pack_mtime_restore = true;
    ProviderHealthCheck provider_health_check;
    SnapshotCallback snapshot_callback;
};

class DockerEnvironment final : public Environment {
  public:
    // The group owns every docker command of the environment and outlives it.
    DockerEnvironment(DockerEnvironmentFields fields, ConcurrencyGroup& concurrency_group);
    ~DockerEnvironment() override;

    const DockerContainerID& container_id() const { return container_id_; }
    const std::string& environment_prefix() const { return environment_prefix_; }
    // Held on its shared side by callers that copy into the container behind its back (rsync,
    // local sync); see the file comment.
    SharedExclusiveLock& get_snapshot_guard() { return snapshot_guard_; }

    EnvironmentTypes describe() const override;
    std::string get_container_user() const override;
    std::string get_container_user_home_directory() const override;
    // ssh://<user>@<docker host>:<sshd port>/code (an IPv6 host in brackets, as in every URL here)
    std::string get_repo_url() const override;
    // Force-pushes the user's branch into the container's repository over its sshd.
    void push_into_environment_repo(WritableGitRepo& user_repo, const std::string& src_branch_name,
                                    const std::string& dst_branch_name) override;
    // <user>@<docker host>:<sshd port>:/code
    std::string get_repo_url_for_mutagen() const override;
    double get_file_mtime(const std::string& path) const override;
    EnvironmentConfigTypes get_config() const override;
    log::FieldList get_extra_logger_context() const override;
    // A commit of the container. EnvironmentRestartRequired (carrying the image) when its own layer
    // is larger than the user's limit.
    ImageTypes snapshot(const UserConfig& user_config) override;
    // The container keeps its data: nothing to do.
    void persist(const UserConfig& user_config) override;
    bool is_alive() const override;
    // The `docker exec` calls this environment has started in its container: each costs a turn of an
    // agent ~0.1 s, so a new one on a turn's path should show.
    std::uint64_t exec_count() const { return exec_count_.load(std::memory_order_relaxed); }
    // Raises (instead of answering false) when docker itself fails, for example for a gone container.
    bool exists(const std::string& path) const override;
    // The file's bytes, exactly.
    std::string read_file(const std::string& path) const override;
    // Creates the parent folders; the content reaches the container on standard input.
    void write_file(const std::string& path, std::string_view content,
                    FileWriteMode mode = FileWriteMode::REPLACE) override;
    // Copies onto the new path (parents created, mode rwxr-xr-x) and removes the original.
    void move_file(const std::string& original_path, const std::string& new_path) override;
    // The temporary file is renamed onto the target (`move_file` copies, which is not atomic).
    void write_atomically(const std::string& env_path, std::string_view temporary_suffix,
                          std::string_view content) override;
    // "http://<docker host>:<host port>". A server without a published port is a programming error.
    std::string get_server_url(const std::string& name) const override;
    // Sends TERM to the commands still running and stops the container, which stays for a restart.
    void close() override;
    // Kills the container when asked, then removes it.
    void destroy(bool is_killing = false) override;
    void copy_from_local(const std::filesystem::path& local_path, const std::string& env_path,
                         bool recursive = true) override;
    // A source that is a link is copied as what it leads to in the container. A copy holding a link
    // that leads outside the copied tree (on this machine it would lead into this machine's own
    // files) is refused whole: EnvironmentFailure naming the links, nothing laid down.
    void copy_to_local(const std::string& env_path, const std::filesystem::path& local_path,
                       bool recursive = true) override;
    // The registered checks, then the health of the environment's concurrency group.
    void raise_if_not_healthy() override;

  protected:
    std::shared_ptr<RunningProcess> run_process_in_background_impl(
        const std::vector<std::string>& command, const EnvironmentProcessOptions& options) override;

  private:
    ImageTypes snapshot_unguarded(const UserConfig& user_config);
    bool exists_unguarded(const std::string& path) const;
    // The bytes of a regular file of `size` bytes at `absolute_path`, copied out of the container
    // through a file of ours; `path` names it in errors.
    std::string copy_out_file(const std::string& absolute_path, const std::string& path,
                              std::int64_t size) const;
    // With `rename_to`, the written file is then renamed onto that path in the same exec.
    void write_file_unguarded(const std::string& path, std::string_view content, FileWriteMode mode,
                              bool run_as_root, const std::string* rename_to = nullptr);
    // The host port of a server; AssertionError when it has none.
    int host_port(const std::string& server_name) const;
    // "docker" and the arguments, on the environment's concurrency group.
    FinishedProcess docker(std::vector<std::string> arguments, std::optional<Seconds> timeout = std::nullopt,
                           bool is_checked = true) const;
    // "docker" "exec" "--user" <user> <container> and the command.
    FinishedProcess docker_exec(const std::string& user, std::vector<std::string> command,
                                bool is_checked = true) const;

    DockerContainerID container_id_;
    mutable std::atomic<std::uint64_t> exec_count_{0};
    LocalDockerEnvironmentConfig config_;
    std::string environment_prefix_;
    std::string container_user_;
    std::string container_user_home_;
    bool has_pack_mtime_restore_;
    mutable SharedExclusiveLock snapshot_guard_;
    // Every command started here, to send TERM to those still running at close.
    mutable std::mutex processes_mutex_;
    std::vector<std::weak_ptr<DockerRunningProcess>> processes_;
};

}  // namespace drovanel
