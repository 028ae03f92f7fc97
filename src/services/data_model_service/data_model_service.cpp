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

UserSettings DataModelService::get_or_create_user_settings(const UserReference& user_reference) {
    std::uint64_t forgotten = 0;
    {
        const std::lock_guard lock(user_settings_mutex_);
        if (const auto kept = user_settings_.find(user_reference); kept != user_settings_.end())
            return kept->second;
        forgotten = user_settings_forgotten_;
    }
    UserSettings read = run_transaction(RequestID(), [&](DataModelTransaction& transaction) {
        return transaction.get_or_create_user_settings(user_reference);
    });
    const std::lock_guard lock(user_settings_mutex_);
    // A write committed since the read began may be newer than what was read: not kept.
    if (forgotten == user_settings_forgotten_) user_settings_.insert_or_assign(user_reference, read);
    return read;
}

void DataModelService::forget_user_settings(const UserReference& user_reference) {
    const std::lock_guard lock(user_settings_mutex_);
    user_settings_.erase(user_reference);
    ++user_settings_forgotten_;
}

}  // namespace drovanel
