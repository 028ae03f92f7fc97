#pragma once

// The dispatch of a stored task to the handler of its input kind. The task service's runner calls
// `run_task` and turns what it returns or raises into the task's outcome.

#include <optional>

#include "config/settings.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/models/time.hpp"
#include "database/models/records.hpp"
#include "services/task_service/task_errors.hpp"
#include "services/task_service/task_service.hpp"

namespace drovanel {

// Runs the task's handler; returns its callback for the transaction that records the task's end.
// Raises what the handler raised; a task that must be shut down raises an AssertionError.
// `concurrency_group` is the runner's: a handler stops early once it is shutting down.
std::optional<TaskTransactionCallback> run_task(const Task& task, const ServiceCollectionForTask& services,
                                                const std::optional<Timestamp>& task_deadline,
                                                const DrovanelSettings& settings,
                                                ConcurrencyGroup& concurrency_group);

// Logs the e-mail; sends nothing.
std::optional<TaskTransactionCallback> run_send_email_task_v1(const SendEmailTaskInputsV1& task_data,
                                                              const Task& task,
                                                              const ServiceCollectionForTask& services,
                                                              const std::optional<Timestamp>& task_deadline);

// Removes the stale images of every provider.
void run_cleanup_images_task_v1(const ServiceCollectionForTask& services);

// Refreshes the cached image of every stored project with a repository, in the data model's order;
// the first failure ends the run. With GITLAB_DEFAULT_TOKEN set, the GitLab values are put in the
// in-process override first. Checks `concurrency_group` between projects.
void cache_repos_task_v1(const ServiceCollectionForTask& services, ConcurrencyGroup& concurrency_group);

}  // namespace drovanel
