#include "agents/wrapper/agent_wrapper_events.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>

#include <boost/mp11.hpp>

#include "core/analytics/posthog.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "interfaces/messages/message_types.hpp"

DROVANEL_DEFINE_JSON(drovanel::ClaudeCommandLog);

namespace drovanel {
namespace agent_wrapper_events_detail {

template <std::size_t N>
std::optional<analytics::DrovanelPosthogEvent> event_for(
    const std::array<std::pair<std::string_view, analytics::DrovanelPosthogEvent>, N>& map,
    std::string_view object_type) {
    const auto found =
        std::find_if(map.begin(), map.end(), [&](const auto& entry) { return entry.first == object_type; });
    if (found == map.end()) return std::nullopt;
    return found->second;
}

}  // namespace agent_wrapper_events_detail

bool is_user_message(const AnyMessage& message) {
    return is_member_of<UserMessageUnion>(message);
}

void emit_posthog_event_for_user_message(const TaskID& task_id, const AnyMessage& message) {
    const auto event =
        agent_wrapper_events_detail::event_for(USER_MESSAGE_TYPE_TO_POSTHOG_EVENT_MAP, message.object_type());
    if (!event) {
        log::error(
            "Unknown object type '{}' in _emit_posthog_event_for_user_message. If you've added a new message "
            "type to UserMessageUnion, please update USER_MESSAGE_TYPE_TO_POSTHOG_EVENT_MAP.",
            message.object_type());
        return;
    }
    message.visit([&](const auto& user_message) {
        using T = std::remove_cvref_t<decltype(user_message)>;
        if constexpr (boost::mp11::mp_contains<UserMessageUnion::Members, T>::value) {
            analytics::emit_posthog_event(analytics::PosthogEventModel<T>{
                .name = *event,
                .component = analytics::ProductComponent::CLAUDE_CODE,
                .task_id = task_id.str(),
                .payload = user_message,
            });
        }
    });
}

void emit_posthog_event_for_agent_message(const TaskID& task_id, const ParsedAgentResponseType& response) {
    std::visit(
        [&](const auto& parsed) {
            using T = std::remove_cvref_t<decltype(parsed)>;
            const auto event = agent_wrapper_events_detail::event_for(
                AGENT_RESPONSE_TYPE_TO_POSTHOG_EVENT_MAP, T::object_type);
            if (!event) {
                log::error(
                    "Unknown object type '{}' in _emit_posthog_event_for_agent_message. If you've added a "
                    "new "
                    "message type to ParsedAgentResponseType, please update "
                    "AGENT_RESPONSE_TYPE_TO_POSTHOG_EVENT_MAP.",
                    T::object_type);
                return;
            }
            analytics::emit_posthog_event(analytics::PosthogEventModel<T>{
                .name = *event,
                .component = analytics::ProductComponent::CLAUDE_CODE,
                .task_id = task_id.str(),
                .payload = parsed,
            });
        },
        response);
}

void emit_posthog_claude_command_event(const TaskID& task_id, const std::vector<std::string>& command,
                                       const std::string& system_prompt,
                                       const std::string& user_instructions) {
    analytics::emit_posthog_event(analytics::PosthogEventModel<ClaudeCommandLog>{
        .name = analytics::DrovanelPosthogEvent::CLAUDE_COMMAND,
        .component = analytics::ProductComponent::CLAUDE_CODE,
        .task_id = task_id.str(),
        .payload =
            ClaudeCommandLog{
                .command = command, .system_prompt = system_prompt, .user_instructions = user_instructions},
    });
}

}  // namespace drovanel
