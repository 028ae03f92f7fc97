#include "interfaces/environments/environment.hpp"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "core/errors/platform_errors.hpp"

namespace drovanel {

Environment::Environment(EnvironmentFields fields)
    : environment_id_(std::move(fields.environment_id)),
      project_id_(std::move(fields.project_id)),
      concurrency_group_(fields.concurrency_group),
      server_port_by_name_(std::move(fields.server_port_by_name)),
      provider_health_check_(std::move(fields.provider_health_check)),
      snapshot_callback_(std::move(fields.snapshot_callback)) {}

Environment::~Environment() = default;

std::string Environment::get_root_path() const {
    return std::string(ROOT_PATH);
}

std::string Environment::get_state_path() const {
    return (std::filesystem::path(get_root_path()) / STATE_DIRECTORY).string();
}

std::string Environment::get_workspace_path() const {
    return std::string(ENVIRONMENT_WORKSPACE_DIRECTORY);
}

std::string Environment::get_artifacts_path() const {
    return (std::filesystem::path(get_root_path()) / ARTIFACTS_DIRECTORY).string();
}

std::string Environment::get_claude_jsonl_path() const {
    // Without the "." component: Claude Code names the folder after the workspace path "/code".
    std::filesystem::path path(get_container_user_home_directory());
    for (const auto& part : std::filesystem::path(CLAUDE_JSONL_DIRECTORY)) {
        if (part != ".") path /= part;
    }
    return path.string();
}

std::string Environment::get_images_path() const {
    return (std::filesystem::path(get_root_path()) / IMAGES_DIRECTORY).string();
}

std::string Environment::get_repo_url() const {
    throw NotImplementedError("get_repo_url is not implemented for this environment");
}

void Environment::push_into_environment_repo(WritableGitRepo& /*user_repo*/,
                                             const std::string& /*src_branch_name*/,
                                             const std::string& /*dst_branch_name*/) {
    throw NotImplementedError("push_to_repo is not implemented for this environment");
}

std::string Environment::get_repo_url_for_mutagen() const {
    throw NotImplementedError("get_repo_url_for_mutagen is not implemented for this environment");
}

std::string Environment::to_host_path(const std::string& path) const {
    return path;
}

std::string Environment::to_environment_path(const std::string& path) const {
    return path;
}

std::shared_ptr<RunningProcess> Environment::run_process_in_background(
    const std::vector<std::string>& command, const EnvironmentProcessOptions& options) {
    return concurrency_group_.start_background_process_from_factory(
        [&] { return run_process_in_background_impl(command, options); });
}

FinishedProcess Environment::run_process_to_completion(const std::vector<std::string>& command,
                                                       const EnvironmentCompletedProcessOptions& options) {
    const auto process =
        run_process_in_background(command, {
                                               .is_checked = false,
                                               .timeout = options.timeout,
                                               .cwd = options.cwd,
                                               .shutdown_event = nullptr,
                                               .secrets = options.secrets,
                                               .is_interactive = options.is_interactive,
                                               .run_with_sudo_privileges = options.run_with_sudo_privileges,
                                               .run_as_root = options.run_as_root,
                                           });
    process->wait();
    FinishedProcess finished{
        .returncode = process->poll(),
        .stdout = process->read_stdout(),
        .stderr = process->read_stderr(),
        .command = process->command(),
        .is_timed_out = process->get_timed_out(),
        .is_output_already_logged = false,
    };
    if (options.is_checked) finished.check();
    return finished;
}

void Environment::register_healthcheck(HealthCheck healthcheck) {
    std::lock_guard lock(healthchecks_mutex_);
    auto longer = std::make_shared<std::vector<HealthCheck>>(*healthchecks_);
    longer->push_back(std::move(healthcheck));
    healthchecks_ = std::move(longer);
}

void Environment::raise_if_not_healthy() {
    std::shared_ptr<const std::vector<HealthCheck>> healthchecks;
    {
        std::lock_guard lock(healthchecks_mutex_);
        healthchecks = healthchecks_;
    }
    for (const auto& healthcheck : *healthchecks) {
        if (auto problem = healthcheck()) {
            throw EnvironmentNotHealthy(
                fmt::format("Environment {} is not healthy: {}", environment_id_, *problem));
        }
    }
}

void Environment::write_atomically(const std::string& env_path, std::string_view temporary_suffix,
                                   std::string_view content) {
    const std::string temporary_path = env_path + std::string(temporary_suffix);
    write_file(temporary_path, content, FileWriteMode::REPLACE);
    move_file(temporary_path, env_path);
}

}  // namespace drovanel
