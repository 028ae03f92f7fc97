#include "web/routes/task_answer.hpp"

#include <utility>

#include <fmt/format.h>

#include "interfaces/messages/message_mixins.hpp"
#include "interfaces/messages/runner_messages.hpp"
#include "web/http_records.hpp"

namespace drovanel::web {

std::optional<std::optional<SerializedException>> completion_of(const AnyMessage& message,
                                                                const AgentMessageID& message_id) {
    return message.visit(
        [&]<class T>(const T& concrete) -> std::optional<std::optional<SerializedException>> {
            if constexpr (RequestCompleteAgentMessage<T>) {
                if (concrete.request_id == message_id) return concrete.error;
            }
            return std::nullopt;
        });
}

bool is_outcome_final(TaskState outcome) {
    return outcome != TaskState::QUEUED && outcome != TaskState::RUNNING;
}

AnyMessage wait_for_task_answer(const TaskSubscription& subscription, const AgentMessageID& message_id,
                                const TaskID& task_id, const ReadOnlyEvent& shutdown,
                                const TaskAnswerWait& wait) {
    bool is_ended = wait.is_ended;
    while (true) {
        const Seconds elapsed = std::chrono::steady_clock::now() - wait.start;
        if (wait.timeout_seconds && elapsed.count() > *wait.timeout_seconds) {
            throw TaskAnswerTimeout(fmt::format("Timed out waiting for response to message {} in task {}",
                                                message_id.str(), task_id.str()));
        }
        if (shutdown.is_set()) throw HttpException(503, "The server is shutting down");
        if (!wait.timeout_seconds && elapsed > wait.bound) {
            if (!wait.bound_detail.empty()) throw HttpException(504, wait.bound_detail);
            throw HttpException(504, fmt::format("Task {} did not answer in time", task_id.str()));
        }
        std::optional<AnyMessage> next =
            subscription.queue().get(std::chrono::duration_cast<std::chrono::milliseconds>(wait.poll));
        if (!next) {
            if (is_ended)
                throw HttpException(409, fmt::format("Task {} ended before answering", task_id.str()));
            continue;
        }
        if (completion_of(*next, message_id)) return std::move(*next);
        if (const auto* status = next->get_if<TaskStatusRunnerMessage>())
            is_ended = is_outcome_final(status->outcome);
    }
}

}  // namespace drovanel::web
