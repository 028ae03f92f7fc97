#pragma once

// The failures of tasks: raised by the task service, by task handlers and by the routes, and
// mapped by the runner to a task's final state.

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/errors/errors.hpp"
#include "core/ids/object_ids.hpp"
#include "services/data_model_service/data_model_service.hpp"

namespace drovanel {

// Runs inside the transaction that records a task's end, so that a handler's last writes commit
// together with the task's outcome.
using TaskTransactionCallback = std::function<void(DataModelTransaction&)>;

// The task is unknown or deleted; its text is the id followed by " not found".
class TaskNotFound : public ExpectedError {
  public:
    explicit TaskNotFound(const TaskID& task_id) : ExpectedError(task_id.str() + " not found") {}
};

// The operation does not fit the task's state.
class InvalidTaskOperation : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// A handler's failure. `is_user_notified`: the handler has told the user already, so no
// notification is added for it.
class TaskError : public ExpectedError {
  public:
    explicit TaskError(const std::string& message,
                       std::optional<TaskTransactionCallback> transaction_callback = std::nullopt,
                       bool is_user_notified = false, std::exception_ptr cause = nullptr)
        : ExpectedError(message, std::move(cause)),
          transaction_callback_(std::move(transaction_callback)),
          is_user_notified_(is_user_notified) {}

    const std::optional<TaskTransactionCallback>& transaction_callback() const {
        return transaction_callback_;
    }
    bool is_user_notified() const { return is_user_notified_; }

  private:
    std::optional<TaskTransactionCallback> transaction_callback_;
    bool is_user_notified_;
};

// The user stopped the task.
class UserStoppedTaskError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// The task was paused: it is resumed later, archived or deleted, as its flags say.
class UserPausedTaskError : public UserStoppedTaskError {
  public:
    using UserStoppedTaskError::UserStoppedTaskError;
};

}  // namespace drovanel
