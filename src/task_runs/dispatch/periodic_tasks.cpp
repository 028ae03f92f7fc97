#include "task_runs/dispatch/periodic_tasks.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "core/utils/constants.hpp"

namespace drovanel {
namespace periodic_tasks_detail {

// The periodic kinds, in the order they are considered.
using PeriodicKinds = std::tuple<CleanupImagesInputsV1, CacheReposInputsV1>;

template <class Kind>
bool is_current(const Task& task, Timestamp now) {
    const auto* input = std::get_if<Kind>(&task.input_data);
    if (!input) return false;
    if (task.outcome == TaskState::QUEUED || task.outcome == TaskState::RUNNING) return true;
    return now - task.created_at < std::chrono::microseconds(input->interval);
}

template <class Kind>
Task new_periodic_task(const Project& project) {
    Task task;
    task.organization_reference = project.organization_reference;
    task.user_reference = ANONYMOUS_USER_REFERENCE;
    task.project_id = project.object_id;
    const Kind input;
    task.max_seconds = std::chrono::duration<double>(std::chrono::microseconds(input.interval)).count();
    task.input_data = input;
    task.outcome = TaskState::QUEUED;
    return task;
}

}  // namespace periodic_tasks_detail

std::vector<Task> get_periodic_tasks(const Project& project, TaskAndDataModelTransaction& transaction,
                                     Timestamp now) {
    using namespace periodic_tasks_detail;
    // Archived and deleted tasks never count.
    const std::vector<Task> tasks = transaction.get_tasks_for_project(project.object_id, false);
    std::vector<Task> due;
    std::apply(
        [&](auto... kinds) {
            const auto consider = [&](auto kind) {
                using Kind = decltype(kind);
                const bool has_current = std::any_of(tasks.begin(), tasks.end(), [&](const Task& task) {
                    return is_current<Kind>(task, now);
                });
                if (!has_current) due.push_back(new_periodic_task<Kind>(project));
            };
            (consider(kinds), ...);
        },
        PeriodicKinds{});
    return due;
}

}  // namespace drovanel
