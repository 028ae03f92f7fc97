#include "task_runs/dispatch/run_task.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/gitlab/gitlab_environment.hpp"
#include "config/gitlab/gitlab_management.hpp"
#include "core/errors/assertion_error.hpp"
#include "core/log/log.hpp"
#include "core/models/record_text.hpp"
#include "providers/docker/devcontainer.hpp"
#include "services/environment/environment_service.hpp"
#include "task_runs/run/run_agent_task.hpp"

namespace drovanel {
namespace run_task_detail {

// The path part of a URL ("file:///repo" gives "/repo"); a text without a scheme is a path already.
std::filesystem::path url_path(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::filesystem::path(url);
    const auto path_start = url.find('/', scheme_end + 3);
    if (path_start == std::string_view::npos) return {};
    const auto path_end = url.find_first_of("?#", path_start);
    return std::filesystem::path(url.substr(path_start, path_end - path_start));
}

}  // namespace run_task_detail

std::optional<TaskTransactionCallback> run_task(const Task& task, const ServiceCollectionForTask& services,
                                                const std::optional<Timestamp>& task_deadline,
                                                const DrovanelSettings& settings,
                                                ConcurrencyGroup& concurrency_group) {
    return std::visit(
        [&]<class Input>(const Input& input) -> std::optional<TaskTransactionCallback> {
            if constexpr (std::is_same_v<Input, AgentTaskInputsV1>) {
                return run_agent_task_v1(input, task, services, task_deadline, settings, concurrency_group);
            } else if constexpr (std::is_same_v<Input, SendEmailTaskInputsV1>) {
                return run_send_email_task_v1(input, task, services, task_deadline);
            } else if constexpr (std::is_same_v<Input, MustBeShutDownTaskInputsV1>) {
                throw AssertionError(
                    fmt::format("Task {} must be shut down: it has no handler", task.object_id));
            } else if constexpr (std::is_same_v<Input, CleanupImagesInputsV1>) {
                run_cleanup_images_task_v1(services);
                return std::nullopt;
            } else {
                static_assert(std::is_same_v<Input, CacheReposInputsV1>, "every task input has a handler");
                cache_repos_task_v1(services, concurrency_group);
                return std::nullopt;
            }
        },
        task.input_data);
}

std::optional<TaskTransactionCallback> run_send_email_task_v1(
    const SendEmailTaskInputsV1& task_data, const Task& /*task*/,
    const ServiceCollectionForTask& /*services*/, const std::optional<Timestamp>& /*task_deadline*/) {
    log::info("Sending email with subject: {}", task_data.subject);
    return std::nullopt;
}

void run_cleanup_images_task_v1(const ServiceCollectionForTask& services) {
    log::debug("Starting Docker image cleanup process");
    const std::vector<std::string> deleted = services.environment_service->remove_stale_images();
    log::info("Docker image cleanup completed. Deleted {} images", deleted.size());
    if (!deleted.empty()) log::trace("Deleted image IDs: {}", fmt::join(deleted, ", "));
}

void cache_repos_task_v1(const ServiceCollectionForTask& services, ConcurrencyGroup& concurrency_group) {
    const Secret& token = services.settings.GITLAB_DEFAULT_TOKEN;
    if (!token.unwrap().empty()) {
        set_gitlab_environment_override(
            GitlabEnvironmentOverride{.token = token,
                                      .project_url = std::string(kGitlabMirrorProjectUrl),
                                      .url = std::string(kGitlabDefaultUrl)});
    }
    // Read in one transaction, built after it: an image build can take minutes, and an open
    // transaction would hold every other writer of the database that long.
    const std::vector<Project> projects = services.data_model_service->run_task_transaction(
        [](TaskAndDataModelTransaction& transaction) { return transaction.get_projects(); });
    for (const Project& project : projects) {
        // A stop asked of the runner is seen between projects; an image build runs to its end.
        concurrency_group.raise_if_any_strands_or_ancestors_failed_or_is_shutting_down();
        log::info("Caching repo for project {}", project.name);
        if (!project.user_git_repo_url) continue;
        const std::filesystem::path active_repo_path = run_task_detail::url_path(*project.user_git_repo_url);
        LocalDevcontainerImageConfig image_config;
        image_config.devcontainer_json_path =
            get_devcontainer_json_path_from_repo_or_default(active_repo_path).string();
        log::info("Creating image for image_config={}", image_config);
        services.environment_service->ensure_image(image_config, project.object_id, {}, active_repo_path,
                                                   project.get_cached_repo_path(),
                                                   {.force_tarball_refresh = true});
        log::info("Finished creating image for image_config={}", image_config);
    }
}

}  // namespace drovanel
