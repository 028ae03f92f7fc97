#include "services/data_model_service/data_model_service.hpp"

#include <fmt/format.h>

namespace drovanel {

PostCommitCallbacksError::PostCommitCallbacksError(std::vector<std::exception_ptr> failures)
    : Error(fmt::format("The transaction was committed, but {} of its post-commit callbacks failed",
                        failures.size()),
            failures.empty() ? nullptr : failures.front()),
      failures_(std::move(failures)) {}

std::unordered_map<TaskID, std::vector<SavedAgentMessage>>
TaskAndDataModelTransaction::get_messages_for_tasks(const std::vector<TaskID>& task_ids) {
    std::unordered_map<TaskID, std::vector<SavedAgentMessage>> messages;
    for (const TaskID& task_id : task_ids) {
        auto saved = get_messages_for_task(task_id);
        if (!saved.empty()) messages.insert_or_assign(task_id, std::move(saved));
    }
    return messages;
}

std::vector<std::exception_ptr> BaseDataModelTransaction::run_post_commit_hooks() {
    std::vector<std::exception_ptr> failures;
    for (const auto& callback : callbacks_) {
        try {
            callback();
        } catch (...) {  // whatever it is: the callbacks after it still run
            failures.push_back(std::current_exception());
        }
    }
    return failures;
}

}  // namespace drovanel
