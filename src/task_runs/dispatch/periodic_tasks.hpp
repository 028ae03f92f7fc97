#pragma once

// The maintenance tasks every active project runs on a fixed period: removing stale container images
// every 10 minutes, refreshing the project's cached image once a day. A periodic task is due when no
// task of its kind is current: created less than its own interval ago, or still queued or running.
// So one runs at most once per interval, counted from the previous one's creation, and never twice
// at a time; its period is also its deadline.

#include <vector>

#include "core/models/time.hpp"
#include "database/models/records.hpp"
#include "services/data_model_service/data_model_service.hpp"

namespace drovanel {

// The project's due periodic tasks, in the kinds' order, made but not stored (the spawner stores
// each through `create_task`).
std::vector<Task> get_periodic_tasks(const Project& project, TaskAndDataModelTransaction& transaction,
                                     Timestamp now = get_current_time());

}  // namespace drovanel
