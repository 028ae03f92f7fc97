#include "service_collections/task_service_collection.hpp"

#include "config/settings.hpp"
#include "service_collections/environment_wiring.hpp"
#include "services/config_service/local_config_service.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "services/git_repo/default_git_repo_service.hpp"
#include "services/project/default_project_service.hpp"
#include "task_runs/dispatch/run_task.hpp"
#include "task_runs/spawner/concurrent_task_service.hpp"

namespace drovanel {
namespace task_service_collection_detail {

struct Built {
    GitRepoServiceCollection collection;
    std::shared_ptr<SQLDataModelService> data_model;
};

Built build(ConcurrencyGroup& group, const DrovanelSettings& settings,
            std::optional<bool> should_start_image_downloads_in_background) {
    Built built;
    built.data_model = SQLDataModelService::build_from_settings(
        settings, group.make_concurrency_group("data_model_service"));
    auto config_service =
        std::make_shared<LocalConfigService>(group.make_concurrency_group("config_service"));
    auto git_repo_service =
        std::make_shared<DefaultGitRepoService>(group.make_concurrency_group("git_repo_service"));
    auto project_service =
        std::make_shared<DefaultProjectService>(group.make_concurrency_group("project_service"), settings,
                                                built.data_model, config_service, git_repo_service);
    DefaultEnvironmentServiceOptions environment_options =
        make_environment_service_options(built.data_model, get_drovanel_folder());
    environment_options.should_start_image_downloads_in_background =
        should_start_image_downloads_in_background.value_or(kShouldStartImageDownloadsInBackgroundDefault);
    auto environment_service = std::make_shared<DefaultEnvironmentService>(
        group.make_concurrency_group("environment_service"), settings, git_repo_service.get(),
        std::move(environment_options));
    built.collection = GitRepoServiceCollection{.settings = settings,
                                                .data_model_service = built.data_model,
                                                .environment_service = environment_service,
                                                .config_service = config_service,
                                                .git_repo_service = git_repo_service,
                                                .project_service = project_service};
    return built;
}

}  // namespace task_service_collection_detail

GitRepoServiceCollection get_git_repo_service_collection(
    ConcurrencyGroup& concurrency_group, const DrovanelSettings& settings,
    std::optional<bool> should_start_image_downloads_in_background) {
    return task_service_collection_detail::build(concurrency_group, settings,
                                                 should_start_image_downloads_in_background)
        .collection;
}

TaskServiceCollection get_task_service_collection(
    ConcurrencyGroup& concurrency_group, const DrovanelSettings& settings,
    std::optional<bool> should_start_image_downloads_in_background) {
    auto [collection, data_model] = task_service_collection_detail::build(
        concurrency_group, settings, should_start_image_downloads_in_background);
    TaskServiceCollection result;
    static_cast<GitRepoServiceCollection&>(result) = collection;
    result.task_service = std::make_shared<LocalThreadTaskService>(
        concurrency_group.make_concurrency_group("task_service"), settings, collection.environment_service,
        data_model, collection.config_service, collection.git_repo_service, collection.project_service,
        settings.task_sync_path(), run_task);
    return result;
}

}  // namespace drovanel
