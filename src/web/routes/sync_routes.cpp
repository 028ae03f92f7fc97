#include "web/routes/sync_routes.hpp"

#include <fmt/format.h>

#include "core/errors/assertion_error.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "services/local_sync/local_sync_errors.hpp"
#include "services/local_sync/local_sync_service.hpp"
#include "services/task_service/task_service.hpp"
#include "web/route_answers.hpp"
#include "web/routes/task_routes.hpp"
#include "web/views/task_views.hpp"

namespace drovanel::web {
namespace sync_routes_detail {

constexpr std::string_view kFileUrlScheme = "file://";

LocalSyncStatus status_of(LocalSyncHighLevelStatus status) {
    switch (status) {
        case LocalSyncHighLevelStatus::ACTIVE:
            return LocalSyncStatus::ACTIVE;
        case LocalSyncHighLevelStatus::PAUSED:
            return LocalSyncStatus::PAUSED;
        case LocalSyncHighLevelStatus::STOPPED:
            break;
    }
    return LocalSyncStatus::INACTIVE;
}

HttpResponse global_sync_state(const UserSession& session, const CompleteServiceCollection& services) {
    const std::optional<LocalSyncSessionState> state = services.local_sync_service->get_session_state();
    if (!state) return null_answer();
    return session.open_transaction(services, [&](DataModelTransaction& transaction) -> HttpResponse {
        const std::optional<Task> task = services.task_service->get_task(state->info.task_id, transaction);
        if (!task || !task->current_state || !std::holds_alternative<AgentTaskStateV1>(*task->current_state))
            return null_answer();
        const std::optional<Project> project = transaction.get_project(state->info.project_id);
        if (!project || !project->user_git_repo_url) return null_answer();
        std::string_view project_path = *project->user_git_repo_url;
        if (project_path.starts_with(kFileUrlScheme)) project_path.remove_prefix(kFileUrlScheme.size());
        LocalSyncState sync{.status = status_of(state->high_level_status()),
                            .last_updated = state->start_time,
                            .notices = state->notices()};
        return json_answer(GlobalLocalSyncInfo{
            .synced_task = SyncedTaskView::build(*task, std::move(sync), state->start_time),
            .project_path = std::string(project_path)});
    });
}

// Runs `body` in a transaction of the session that commits even when the body fails, so that what
// Pairing Mode told the task on its way out (its error, that it is not paired) is kept; the failure
// is handed back. A refusal of the route itself (HttpException) is raised at once.
template <class Body>
std::exception_ptr committing_failure(const UserSession& session, const CompleteServiceCollection& services,
                                      Body&& body) {
    std::exception_ptr failure;
    session.open_transaction(services, [&](DataModelTransaction& transaction) {
        try {
            body(transaction);
        } catch (const HttpException&) {
            throw;
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
    });
    return failure;
}

}  // namespace sync_routes_detail

std::string not_ready_to_sync_text(const DrovanelSettings& settings) {
    return "not ready to sync - wait a bit and try again. If this error persists, please post in " +
           settings.COMMUNITY_SUPPORT_URL;
}

void check_task_ready_for_sync(const TaskID& task_id, const std::optional<Task>& task,
                               const DrovanelSettings& settings) {
    if (!task) {
        throw HttpException(
            404,
            fmt::format("Task '{}' not found in DB! URL may be incorrect or a system-wide issue occurred.",
                        task_id.str()));
    }
    if (!task->current_state) {
        throw HttpException(405,
                            fmt::format("Task '{}' {}", task_id.str(), not_ready_to_sync_text(settings)));
    }
    const auto* state = std::get_if<AgentTaskStateV1>(&*task->current_state);
    if (state == nullptr) throw AssertionError(fmt::format("Task {} is no agent task", task_id.str()));
    if (!state->task_repo_path) {
        throw HttpException(405, fmt::format("Task '{}' {}", state->title.value_or(task_id.str()),
                                             not_ready_to_sync_text(settings)));
    }
}

HttpResponse enable_task_sync(const HttpRequest& request, const UserSession& session,
                              const CompleteServiceCollection& services, const DrovanelSettings& settings) {
    typed_project_id(request);
    const TaskID task_id = typed_task_id(request);
    // Before any transaction: a second enable of the paired task must not wait for the database.
    if (services.local_sync_service->is_task_synced(task_id)) {
        throw HttpException(409, fmt::format("Task '{}' is already synced", task_id.str()));
    }
    const std::exception_ptr failure =
        sync_routes_detail::committing_failure(session, services, [&](DataModelTransaction& transaction) {
            const std::optional<Task> task = services.task_service->get_task(task_id, transaction);
            check_task_ready_for_sync(task_id, task, settings);
            services.local_sync_service->sync_to_task(task_id, transaction, task);
        });
    if (!failure) return null_answer();
    try {
        std::rethrow_exception(failure);
    } catch (const HttpException&) {
        throw;
    } catch (const ExpectedSyncStartupError& e) {
        log::trace("Pairing Mode for task {} refused: {}", task_id.str(), e.base_message());
        throw HttpException(409, e.base_message());
    } catch (const OtherSyncTransitionInProgressError& e) {
        throw HttpException(409, e.what());
    } catch (const ValueError& e) {
        throw HttpException(404, e.what());
    } catch (const std::exception& e) {
        log_exception(e, "Failed to enable sync for task {}", task_id.str());
        throw HttpException(500, e.what());
    }
}

HttpResponse disable_task_sync(const HttpRequest& request, const UserSession& session,
                               const CompleteServiceCollection& services) {
    typed_project_id(request);
    const TaskID task_id = typed_task_id(request);
    const std::exception_ptr failure =
        sync_routes_detail::committing_failure(session, services, [&](DataModelTransaction& transaction) {
            services.local_sync_service->unsync_from_task(task_id, transaction);
        });
    if (!failure) return null_answer();
    try {
        std::rethrow_exception(failure);
    } catch (const OtherSyncTransitionInProgressError& e) {
        throw HttpException(409, e.what());
    } catch (const std::exception& e) {
        log_exception(e, "Failed to disable sync for task {}", task_id.str());
        throw HttpException(500, e.what());
    }
}

HttpResponse get_global_sync_state_stopgap(const UserSession& session,
                                           const CompleteServiceCollection& services) {
    try {
        return sync_routes_detail::global_sync_state(session, services);
    } catch (const HttpException&) {
        throw;
    } catch (const std::exception& e) {
        log_exception(e, ExceptionPriority::LOW_PRIORITY, "Failed to get global sync state");
        throw HttpException(500, e.what());
    }
}

}  // namespace drovanel::web
