#pragma once

// The routes that switch Pairing Mode on and off for a task and read its one app-wide state. They
// map the local sync service's failures to answers: a transition racing another and a refused
// start are 409s.

#include <optional>
#include <string>

#include "config/settings.hpp"
#include "core/ids/object_ids.hpp"
#include "database/models/records.hpp"
#include "service_collections/complete_service_collection.hpp"
#include "web/auth/user_session.hpp"
#include "web/http_records.hpp"

namespace drovanel::web {

// "not ready to sync - wait a bit and try again. If this error persists, please post in " and the
// settings' community support link.
std::string not_ready_to_sync_text(const DrovanelSettings& settings);

// 404 for no task, 405 with the not-ready text while the task has no state or no repository path
// yet; AssertionError for a state that is not an agent task's.
void check_task_ready_for_sync(const TaskID& task_id, const std::optional<Task>& task,
                               const DrovanelSettings& settings);

HttpResponse enable_task_sync(const HttpRequest& request, const UserSession& session,
                              const CompleteServiceCollection& services, const DrovanelSettings& settings);
HttpResponse disable_task_sync(const HttpRequest& request, const UserSession& session,
                               const CompleteServiceCollection& services);
// The paired task and the repository's path, or null when nothing is paired.
HttpResponse get_global_sync_state_stopgap(const UserSession& session,
                                           const CompleteServiceCollection& services);

}  // namespace drovanel::web
