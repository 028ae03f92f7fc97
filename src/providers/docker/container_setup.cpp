#include "providers/docker/container_setup.hpp"

#include <chrono>
#include <sstream>

#include <fmt/format.h>

#include "config/resources.hpp"
#include "config/settings.hpp"
#include "core/analytics/posthog.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/primitives/log_runtime.hpp"
#include "core/processes/process_errors.hpp"
#include "core/utils/constants.hpp"
#include "core/utils/text.hpp"
#include "interfaces/environments/environment_errors.hpp"
#include "interfaces/environments/provider.hpp"
#include "providers/common/host_ssh.hpp"
#include "providers/docker/control_plane.hpp"
#include "providers/docker/devcontainer.hpp"
#include "providers/docker/docker_errors.hpp"
#include "providers/docker/docker_output.hpp"

namespace drovanel {

namespace {

using analytics::DrovanelPosthogEvent;
using analytics::ProductComponent;
using Clock = std::chrono::steady_clock;

constexpr int kPortLookupTries = 10;
constexpr Seconds kPortLookupInterval{0.1};
// sshd writes its log line within a second; this only bounds a container that never gets there.
constexpr auto kSshdStartLimit = std::chrono::seconds(30);
constexpr Seconds kSshdPollInterval{0.1};
constexpr auto kSshConnectivityTimeout = std::chrono::seconds(10);
constexpr Seconds kSshAttemptInterval{1.0};
constexpr Seconds kSshAttemptTimeout{4.0};

constexpr std::string_view kChecksVolumeMount = "checks_volume:/agent/data";
constexpr std::string_view kSshdPath = "/telvo/nix_bin/sshd";
constexpr std::string_view kSshdConfigPath = "/sshd_config/sshd_config";
constexpr std::string_view kSshdLogPath = "/tmp/sshd_log.txt";
constexpr std::string_view kSshdListeningLine = "Server listening on";

log::FieldList user_facing_context() {
    return {{"log_type", std::string(USER_FACING_LOG_TYPE)}};
}

// "<exit code>: <stderr> <stdout>", the tail of every typed docker failure.
std::string exit_code_and_output(const FinishedProcess& finished) {
    return fmt::format("{}: {} {}", finished.returncode.value_or(-1), finished.stderr, finished.stdout);
}

std::string output_lines(const std::string& headline, const std::string& stderr, const std::string& stdout) {
    return fmt::format("{}\nstderr:\n{}\nstdout:\n{}", headline, stderr, stdout);
}

// The typed error of a failed `docker run`, told from Docker's own words.
[[noreturn]] void raise_docker_run_failure(const FinishedProcess& failed,
                                           const LocalDockerImage& docker_image, const std::string& name) {
    if (failed.stderr.find("Unable to find image") != std::string::npos) {
        throw ImageNotFoundError(fmt::format("Docker image {} not found - exit code {}",
                                             docker_image.image_id, exit_code_and_output(failed)));
    }
    if (failed.stderr.find("Error response from daemon: Conflict. The container name ") !=
        std::string::npos) {
        throw EnvironmentAlreadyExistsError(fmt::format("Docker container {} already exists - exit code {}",
                                                        name, exit_code_and_output(failed)));
    }
    throw ProviderError(fmt::format("Docker run failed with exit code {}", exit_code_and_output(failed)));
}

// The host port Docker published for one in-container port; NoServerPortBoundError after the last try.
int attempt_to_get_mapped_port(const DockerContainerID& container_id, const std::string& server_name,
                               int port, ConcurrencyGroup& concurrency_group) {
    // Prints nothing (instead of failing) when the port has no binding.
    const std::string format = fmt::format(
        R"({{{{with index .NetworkSettings.Ports "{}/tcp"}}}}{{{{(index . 0).HostPort}}}}{{{{end}}}})", port);
    for (int attempt = 1; attempt <= kPortLookupTries; ++attempt) {
        const FinishedProcess inspect = concurrency_group.run_process_to_completion(
            {"docker", "inspect", "-f", format, container_id.str()}, {.is_checked = false});
        if (inspect.returncode == 0) {
            if (const auto host_port = parse_published_port(inspect.stdout)) {
                log::info("{} port for container {} is {}", server_name, container_id, *host_port);
                return *host_port;
            }
        }
        if (attempt < kPortLookupTries) concurrency_group.shutdown_event()->wait(kPortLookupInterval);
    }
    throw NoServerPortBoundError(
        fmt::format("Failed to get mapped port for {}, port {}, container ID {} after {} retries",
                    server_name, port, container_id, kPortLookupTries));
}

// Polls sshd's log until it says it listens, sshd has ended, or the limit has passed; the log as
// last read (empty while it does not exist).
std::string wait_for_sshd_log(DockerEnvironment& environment, RunningProcess& sshd) {
    ConcurrencyGroup& group = environment.concurrency_group();
    const std::vector<std::string> read_log{"docker",
                                            "exec",
                                            "--user",
                                            "root",
                                            environment.container_id().str(),
                                            "cat",
                                            std::string(kSshdLogPath)};
    const auto deadline = Clock::now() + kSshdStartLimit;
    while (true) {
        // Read before the log so that a line sshd wrote just before it ended is still seen.
        const bool has_ended = sshd.is_finished();
        const FinishedProcess log = group.run_process_to_completion(read_log, {.is_checked = false});
        const std::string text = log.returncode == 0 ? log.stdout : "";
        if (text.find(kSshdListeningLine) != std::string::npos || has_ended || Clock::now() >= deadline) {
            return text;
        }
        group.shutdown_event()->wait(kSshdPollInterval);
    }
}

// Whether the host's ssh client reaches the container's sshd through its published port; some
// Docker set-ups forward a published port only after a delay.
bool wait_for_ssh_connectivity(DockerEnvironment& environment) {
    const auto ports = environment.server_port_by_name();
    if (!ports || !ports->contains("sshd")) {
        log::info("No SSH port found in server_port_by_name.");
        return false;
    }
    ConcurrencyGroup& group = environment.concurrency_group();
    const std::string ssh = (get_drovanel_folder() / kSshFolderName / "ssh").string();
    const std::string target = environment.get_container_user() + "@" + get_docker_host();
    const auto start = Clock::now();
    int attempts = 0;
    while (Clock::now() - start < kSshConnectivityTimeout && !group.is_shutting_down()) {
        ++attempts;
        log::info("Verifying that SSH port forwarding is ready (attempt {})...", attempts);
        FinishedProcess probe;
        try {
            probe = group.run_process_to_completion(
                {ssh, "-p", std::to_string(ports->at("sshd")), "-o", "ConnectTimeout=2", "-o",
                 "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                 target, "true"},
                {.is_checked = false, .timeout = kSshAttemptTimeout});
        } catch (const ProcessSetupError&) {
            log_exception(std::current_exception(), ExceptionPriority::MEDIUM_PRIORITY,
                          "The host's ssh client {ssh} could not be started", fmt::arg("ssh", ssh));
            return false;
        }
        if (probe.returncode == 0) {
            log::info("SSH connectivity verified.");
            return true;
        }
        group.shutdown_event()->wait(kSshAttemptInterval);
    }
    log::info("Failed to establish SSH connectivity after {} attempts.", attempts);
    return false;
}

}  // namespace

std::vector<std::string> get_base_docker_create_args(const std::string& name,
                                                     const ServerPortByName& internal_port_by_server_name,
                                                     ConcurrencyGroup& concurrency_group) {
    std::vector<std::string> args{"docker",
                                  "run",
                                  "-td",
                                  "--name",
                                  name,
                                  "-v",
                                  std::string(kChecksVolumeMount),
                                  "-e",
                                  "NODE_OPTIONS=--max-old-space-size=4096",
                                  "-e",
                                  "POWERLEVEL9K_DISABLE_GITSTATUS=true"};
    const std::string host = host_for_port_suffix(get_docker_host());
    for (const auto& [server_name, port] : internal_port_by_server_name) {
        args.insert(args.end(), {"-p", fmt::format("{}::{}", host, port)});
    }
    const auto control_plane = get_control_plane_volume_docker_args(concurrency_group);
    args.insert(args.end(), control_plane.begin(), control_plane.end());
    return args;
}

BuiltDockerEnvironment build_docker_environment(const LocalDockerImage& docker_image,
                                                const LocalDockerEnvironmentConfig& config,
                                                ConcurrencyGroup& concurrency_group,
                                                const DockerEnvironmentBuildOptions& options) {
    return log_runtime("build_docker_environment", [&] {
        const bool was_control_plane_ready = CONTROL_PLANE_FETCH_BACKGROUND_SETUP.is_finished();
        if (!was_control_plane_ready) CONTROL_PLANE_FETCH_BACKGROUND_SETUP.ensure_finished(concurrency_group);
        emit_environment_setup_event(
            was_control_plane_ready
                ? DrovanelPosthogEvent::ENVIRONMENT_SETUP_DOCKER_CONTROL_PLANE_ALREADY_DOWNLOADED
                : DrovanelPosthogEvent::ENVIRONMENT_SETUP_DOCKER_CONTROL_PLANE_DOWNLOAD_FINISHED,
            options.task_id);

        const std::string name = options.environment_prefix + options.name.value_or(generate_id());
        auto create_args = get_base_docker_create_args(name, config.server_port_by_name, concurrency_group);
        std::vector<std::string> create_command = create_args;
        create_command.push_back(docker_image.image_id.str());
        const DockerContainerID container_id =
            create_docker_container(create_command, docker_image, name, concurrency_group);
        emit_environment_setup_event(DrovanelPosthogEvent::ENVIRONMENT_SETUP_DOCKER_CONTAINER_CREATED,
                                     options.task_id);

        auto environment =
            bring_container_into_service(container_id, docker_image.project_id, config, concurrency_group,
                                         {.task_id = options.task_id,
                                          .environment_prefix = options.environment_prefix,
                                          .provider_health_check = options.provider_health_check});
        return BuiltDockerEnvironment{.environment = std::move(environment),
                                      .create_args = std::move(create_args)};
    });
}

std::shared_ptr<DockerEnvironment> bring_container_into_service(
    const DockerContainerID& container_id, const ProjectID& project_id,
    const LocalDockerEnvironmentConfig& config, ConcurrencyGroup& concurrency_group,
    const DockerEnvironmentBuildOptions& options) {
    const auto [user, home, has_pack_mtime_restore] =
        upgrade_container_and_read_user_and_home(container_id, concurrency_group);
    auto ports =
        get_external_port_by_name_mapping(container_id, config.server_port_by_name, concurrency_group);
    auto environment = std::make_shared<DockerEnvironment>(
        DockerEnvironmentFields{
            .container_id = container_id,
            .project_id = project_id,
            .config = config,
            .server_port_by_name = std::move(ports),
            .environment_prefix = options.environment_prefix,
            .container_user = user,
            .container_user_home = home.string(),
            .has_pack_mtime_restore = has_pack_mtime_restore,
            .provider_health_check = options.provider_health_check,
        },
        concurrency_group);
    try {
        setup_docker_environment(*environment);
    } catch (const SetupError&) {
        environment->close();
        throw;
    }
    emit_environment_setup_event(DrovanelPosthogEvent::ENVIRONMENT_SETUP_DOCKER_CONTAINER_FINISHED_SETUP,
                                 options.task_id);
    return environment;
}

DockerContainerID create_docker_container(const std::vector<std::string>& create_command,
                                          const LocalDockerImage& docker_image, const std::string& name,
                                          ConcurrencyGroup& concurrency_group) {
    const log::BindContext user_facing(user_facing_context());
    log::info("Creating Docker container {}", name);
    log::info("create_command: {}", format_argument_list(create_command));
    FinishedProcess run = concurrency_group.run_process_to_completion(create_command, {.is_checked = false});
    if (run.returncode != 0 && run.stderr.find("is already in use by container") != std::string::npos &&
        run.stderr.find(name) != std::string::npos) {
        log::debug("Container name conflict, removing existing container and retrying: {}", name);
        const FinishedProcess removal =
            concurrency_group.run_process_to_completion({"docker", "rm", "-f", name}, {.is_checked = false});
        if (removal.returncode != 0) raise_docker_run_failure(removal, docker_image, name);
        run = concurrency_group.run_process_to_completion(create_command, {.is_checked = false});
    }
    if (run.returncode != 0) raise_docker_run_failure(run, docker_image, name);
    return DockerContainerID(std::string(strip_blanks(run.stdout)));
}

void start_docker_container(const DockerContainerID& container_id, ConcurrencyGroup& concurrency_group) {
    const log::BindContext user_facing(user_facing_context());
    log::info("Starting Docker container {}", container_id);
    const FinishedProcess start = concurrency_group.run_process_to_completion(
        {"docker", "start", container_id.str()}, {.is_checked = false});
    if (start.returncode == 0) return;
    if (start.stderr.starts_with("Error response from daemon: No such container:")) {
        throw EnvironmentNotFoundError(fmt::format("Docker container {} not found - exit code {}",
                                                   container_id, exit_code_and_output(start)));
    }
    throw ProviderError(fmt::format("Docker start failed with exit code {}", exit_code_and_output(start)));
}

ContainerUserAndHome upgrade_container_and_read_user_and_home(const DockerContainerID& container_id,
                                                              ConcurrencyGroup& concurrency_group) {
    const auto script =
        resource_path(kWrapperBuildResource) / std::filesystem::path(kContainerUpgradeScriptPath).filename();
    const FinishedProcess copy = concurrency_group.run_process_to_completion(
        {"docker", "cp", script.string(),
         container_id.str() + ":" + std::string(kContainerUpgradeScriptPath)},
        {.is_checked = false});
    if (copy.returncode != 0) {
        throw SetupError(
            output_lines("Failed to copy upgrade script into container:", copy.stderr, copy.stdout));
    }
    const std::string upgrade_output =
        run_script_in_container(container_id, concurrency_group, std::string(kContainerUpgradeScriptPath));
    std::string user =
        read_container_file(concurrency_group, container_id, std::string(kContainerUserFilePath),
                            std::string(kDefaultContainerUser));
    if (!is_plain_user_name(user)) {
        throw SetupError(fmt::format("The container names an invalid user in {}: {}", kContainerUserFilePath,
                                     quoted_literal(user)));
    }
    const std::string home =
        read_container_file(concurrency_group, container_id, std::string(kContainerUserHomeFilePath),
                            std::string(kDefaultContainerUserHome));
    bool has_pack_mtime_restore = false;
    std::istringstream lines(upgrade_output);
    for (std::string line; std::getline(lines, line);)
        has_pack_mtime_restore |= line == kPackMtimeRestoreLine;
    return {.user = std::move(user), .home = home, .has_pack_mtime_restore = has_pack_mtime_restore};
}

ServerPortByName get_external_port_by_name_mapping(const DockerContainerID& container_id,
                                                   const ServerPortByName& internal_port_by_server_name,
                                                   ConcurrencyGroup& concurrency_group) {
    ServerPortByName external;
    for (const auto& [server_name, port] : internal_port_by_server_name) {
        try {
            external[server_name] =
                attempt_to_get_mapped_port(container_id, server_name, port, concurrency_group);
        } catch (const NoServerPortBoundError& error) {
            log_exception(
                error, ExceptionPriority::MEDIUM_PRIORITY,
                "Failed to get mapped port for server {server_name}, port {port}, container {container_id}",
                fmt::arg("server_name", server_name), fmt::arg("port", port),
                fmt::arg("container_id", container_id.str()));
        }
    }
    return external;
}

void setup_docker_environment(DockerEnvironment& environment) {
    ConcurrencyGroup& group = environment.concurrency_group();
    {
        const log::BindContext user_facing(user_facing_context());
        log::info("Created Docker sandbox {}", environment.container_id());
        run_script_in_container(environment.container_id(), group,
                                std::string(kContainerPostBuildScriptPath));
    }
    const auto sshd = environment.run_process_in_background(
        {std::string(kSshdPath), "-f", std::string(kSshdConfigPath), "-D", "-E", std::string(kSshdLogPath)},
        {.run_as_root = true});
    log::info("Waiting for sshd to start...");
    const std::string log_text = wait_for_sshd_log(environment, *sshd);
    const std::string stderr = sshd->read_stderr();
    if (log_text.find(kSshdListeningLine) == std::string::npos || !stderr.empty()) {
        throw SetupError(
            fmt::format("Immediate sshd startup check failed! log: {} stderr: {}", log_text, stderr));
    }
    environment.register_healthcheck([sshd]() -> std::optional<std::string> {
        if (!sshd->is_finished()) return std::nullopt;
        const auto code = sshd->poll();
        return "sshd process exited: " + (code ? std::to_string(*code) : std::string("None"));
    });
    if (!wait_for_ssh_connectivity(environment)) {
        throw SetupError("Could not verify SSH connectivity to Docker container after multiple attempts.");
    }
}

std::string run_script_in_container(const DockerContainerID& container_id,
                                    ConcurrencyGroup& concurrency_group, const std::string& script_command) {
    const FinishedProcess run = concurrency_group.run_process_to_completion(
        {"docker", "exec", "--user", "root", container_id.str(), "bash", "-c", script_command},
        {.is_checked = false,
         .trace_log_context = user_facing_context(),
         .on_output = [](const std::string& line, bool) { log::debug("{}", strip_whitespace(line)); }});
    if (run.returncode != 0) {
        throw SetupError(output_lines("Failed to run script in container:", run.stderr, run.stdout));
    }
    return run.stdout;
}

std::string read_container_file(ConcurrencyGroup& concurrency_group, const DockerContainerID& container_id,
                                const std::string& file_path, const std::string& default_value) {
    const FinishedProcess read = concurrency_group.run_process_to_completion(
        {"docker", "exec", container_id.str(), "cat", file_path}, {.is_checked = false});
    if (read.returncode == 0) return std::string(strip_blanks(read.stdout));
    log::warning("Could not read {} from container {}, defaulting to {}. Error: {}", file_path, container_id,
                 default_value, read.stderr);
    return default_value;
}

}  // namespace drovanel
