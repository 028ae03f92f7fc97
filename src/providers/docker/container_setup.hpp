#pragma once

// Turning a task image into a running, reachable container, and bringing an earlier container back
// into service: the exact `docker run` arguments (whose record decides whether a container may be
// reused), the host ports Docker chose, and the in-container steps after every creation or restart
// (upgrade script, post-build script, sshd and the SSH check).
//
//   auto built = build_docker_environment(image, config, group, {.task_id = task_id, .name = name,
//                                                                 .environment_prefix = prefix});
//   records[built.environment->container_id()] = built.create_args;

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/concurrency/concurrency_group.hpp"
#include "core/ids/external_ids.hpp"
#include "core/ids/object_ids.hpp"
#include "interfaces/environments/environment.hpp"
#include "interfaces/environments/environment_types.hpp"
#include "providers/docker/docker_environment.hpp"

namespace drovanel {

// Where the container's own files of the program live.
inline constexpr std::string_view kContainerAddonsPath = "/telvo_addons";
inline constexpr std::string_view kContainerUpgradeScriptPath = "/telvo_addons/telvo_upgrade_container.sh";
inline constexpr std::string_view kContainerPostBuildScriptPath =
    "/telvo_addons/telvo_post_container_build.sh";
inline constexpr std::string_view kContainerUserFilePath = "/telvo_addons/container_user.txt";
inline constexpr std::string_view kContainerUserHomeFilePath = "/telvo_addons/container_user_home.txt";
// The upgrade script prints this line when the image has its optional pack-mtime restore script.
inline constexpr std::string_view kPackMtimeRestoreLine = "drovanel: the image restores pack mtimes";
inline constexpr std::string_view kDefaultContainerUser = "drovaneluser";
inline constexpr std::string_view kDefaultContainerUserHome = "/home/drovaneluser";

// "docker" "run" "-td" "--name" <name>, the checks volume, the fixed environment variables, one
// "-p" "<docker host>::<port>" per server in the map's order (by name: "sshd" before "terminal"; an
// IPv6 host in brackets), then the control-plane volume. The image id goes after these at creation;
// the record holds the list without it.
std::vector<std::string> get_base_docker_create_args(const std::string& name,
                                                     const ServerPortByName& internal_port_by_server_name,
                                                     ConcurrencyGroup& concurrency_group);

struct DockerEnvironmentBuildOptions {
    std::optional<TaskID> task_id;
    // Appended to the prefix to name the container; a fresh id when absent.
    std::optional<std::string> name;
    std::string environment_prefix;
    ProviderHealthCheck provider_health_check;
};

struct BuiltDockerEnvironment {
    std::shared_ptr<DockerEnvironment> environment;
    // The base creation arguments, without the image id.
    std::vector<std::string> create_args;
};

// Waits for the control-plane volume, creates and starts the container, upgrades it and sets it up.
// ImageNotFoundError, EnvironmentAlreadyExistsError, ProviderError or SetupError; a failed set-up
// closes the environment first.
BuiltDockerEnvironment build_docker_environment(const LocalDockerImage& docker_image,
                                                const LocalDockerEnvironmentConfig& config,
                                                ConcurrencyGroup& concurrency_group,
                                                const DockerEnvironmentBuildOptions& options = {});

// The environment of a created or restarted container: upgraded, its host ports read, set up. A
// failed set-up closes it and raises SetupError. The options' name is not used.
std::shared_ptr<DockerEnvironment> bring_container_into_service(const DockerContainerID& container_id,
                                                                const ProjectID& project_id,
                                                                const LocalDockerEnvironmentConfig& config,
                                                                ConcurrencyGroup& concurrency_group,
                                                                const DockerEnvironmentBuildOptions& options);

// Runs `create_command` (ending in the image id); a name conflict removes the other container and
// tries once more. The new container's id.
DockerContainerID create_docker_container(const std::vector<std::string>& create_command,
                                          const LocalDockerImage& docker_image, const std::string& name,
                                          ConcurrencyGroup& concurrency_group);

// "docker start". EnvironmentNotFoundError for a container that is gone, else ProviderError.
void start_docker_container(const DockerContainerID& container_id, ConcurrencyGroup& concurrency_group);

struct ContainerUserAndHome {
    // Checked to be a plain user name: it reaches the host's ssh and rsync command lines.
    std::string user;
    std::filesystem::path home;
    // The image has /telvo_addons/restore_pack_mtimes.sh (the upgrade script says so).
    bool has_pack_mtime_restore = false;
    bool operator==(const ContainerUserAndHome&) const = default;
};

// Copies the packaged upgrade script in and runs it as root, then reads the user files (defaults
// with a warning when missing). SetupError when a step fails or the user name is not plain. Whether
// the image restores pack mtimes comes from the upgrade script's output.
ContainerUserAndHome upgrade_container_and_read_user_and_home(const DockerContainerID& container_id,
                                                              ConcurrencyGroup& concurrency_group);

// Server name -> the host port Docker published; a server without one is logged and left out.
ServerPortByName get_external_port_by_name_mapping(const DockerContainerID& container_id,
                                                   const ServerPortByName& internal_port_by_server_name,
                                                   ConcurrencyGroup& concurrency_group);

// The post-build script, sshd with its log and health check, then SSH through the published port.
// The wait for sshd's "Server listening on" in its log also ends when sshd ends, and after 30 s at
// most; anything sshd wrote to standard error by then fails the set-up too. SetupError when any of it
// fails.
void setup_docker_environment(DockerEnvironment& environment);

// "docker exec --user root <container> bash -c <script>", output logged. SetupError on failure;
// else the script's standard output.
std::string run_script_in_container(const DockerContainerID& container_id,
                                    ConcurrencyGroup& concurrency_group, const std::string& script_command);

// The file's content, stripped, read as the image's default user; `default_value` with a warning when
// it cannot be read.
std::string read_container_file(ConcurrencyGroup& concurrency_group, const DockerContainerID& container_id,
                                const std::string& file_path, const std::string& default_value);

}  // namespace drovanel
