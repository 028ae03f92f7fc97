#include "agents/common/agent_warnings.hpp"

#include "core/analytics/posthog.hpp"
#include "core/log/log.hpp"

namespace drovanel {

SerializedException serialize_exception_for_message(const std::exception_ptr& error) {
    // A library's exception (a JSON parse error, a bare std::runtime_error) carries no stack; the
    // message then goes without one rather than failing to be made.
    if (const auto* stack = exception_stack(error); stack != nullptr && !stack->is_empty()) {
        return SerializedException::build(error);
    }
    return SerializedException::build(error, FixedTraceback{});
}

WarningAgentMessage get_warning_message(const std::string& message, const std::exception_ptr& error,
                                        const TaskID& task_id) {
    std::optional<ExceptionInfo> info;
    if (error) info = describe_exception(error);
    log_detail::emit(log::kWarning, {__FILE__, __func__, __LINE__}, message, {}, info);

    PosthogWarningPayload payload{.warning_message = message};
    if (error) {
        const auto exception_payload = analytics::get_exception_payload(error);
        payload.exception_name = exception_payload.exception_name;
        payload.exception_value = exception_payload.exception_value;
        payload.exception_traceback = exception_payload.exception_traceback;
    }
    analytics::emit_posthog_event(analytics::PosthogEventModel<PosthogWarningPayload>{
        .name = analytics::DrovanelPosthogEvent::WARNING_AGENT_MESSAGE,
        .component = analytics::ProductComponent::CLAUDE_CODE,
        .task_id = task_id.str(),
        .payload = std::move(payload),
    });

    WarningAgentMessage warning;
    warning.message = message;
    if (error) warning.error = serialize_exception_for_message(error);
    return warning;
}

}  // namespace drovanel
