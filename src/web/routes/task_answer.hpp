#pragma once

// A route's wait for the agent's answer to a message it stores. Subscribe before storing, so the
// answer cannot be missed:
//
//   const auto start = std::chrono::steady_clock::now();
//   const TaskSubscription subscription = services.task_service->subscribe_to_task(task_id);
//   ...store the message...
//   const AnyMessage completion = wait_for_task_answer(subscription, message_id, task_id, shutdown,
//                                                      {.start = start, .bound = 600s, .poll = 1s});

#include <chrono>
#include <optional>
#include <string>

#include "core/errors/errors.hpp"
#include "core/ids/object_ids.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "core/threads/events.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/task_service/task_service.hpp"

namespace drovanel::web {

struct TaskAnswerWait {
    std::chrono::steady_clock::time_point start;
    // Past it the wait ends with 504, unless the request set a time-out of its own.
    Seconds bound;
    // How often the queue is looked at (and the task's end noticed).
    Seconds poll;
    std::optional<int> timeout_seconds;
    // Whether the task had already ended when the wait began.
    bool is_ended = false;
    // The 504's detail past the bound; empty: "Task <id> did not answer in time".
    std::string bound_detail;
};

// The agent never answered within the request's own time-out; ends the request as a failure.
class TaskAnswerTimeout : public Error {
  public:
    using Error::Error;
};

// The completion of `message_id` among the message's kinds, if it is one: its error, or none.
std::optional<std::optional<SerializedException>> completion_of(const AnyMessage& message,
                                                                const AgentMessageID& message_id);

bool is_outcome_final(TaskState outcome);

// Returns the completion of `message_id`. 409 when the task ends first (a final status with nothing
// after it: the history comes first), 503 at shutdown, TaskAnswerTimeout past the request's own
// time-out, 504 past the bound otherwise.
AnyMessage wait_for_task_answer(const TaskSubscription& subscription, const AgentMessageID& message_id,
                                const TaskID& task_id, const ReadOnlyEvent& shutdown,
                                const TaskAnswerWait& wait);

}  // namespace drovanel::web
