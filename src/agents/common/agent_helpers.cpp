#include "agents/common/agent_helpers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agents/common/agent_constants.hpp"
#include "core/analytics/posthog.hpp"
#include "core/log/log.hpp"
#include "core/text/utf8.hpp"
#include "core/utils/text.hpp"
#include "interfaces/environments/environment_errors.hpp"

namespace drovanel {

std::optional<std::string> get_state_file_contents(Environment& environment, std::string_view name) {
    const std::string path = environment.get_state_path() + "/" + std::string(name);
    std::string bytes;
    try {
        bytes = environment.read_file(path);
    } catch (const FileNotFoundEnvironmentError&) {
        return std::nullopt;
    }
    return strip_whitespace(decode_utf8_lossy(bytes));
}

StopBudget split_stop_timeout(double timeout_seconds) {
    const double thread_wait = std::max(timeout_seconds - 5.0, timeout_seconds / 2.0);
    return {.thread_wait = Seconds(thread_wait), .process_wait = Seconds(timeout_seconds - thread_wait)};
}

std::string get_combined_system_prompt(std::string_view task_system_prompt) {
    std::string prompt(HIDDEN_SYSTEM_PROMPT);
    if (!task_system_prompt.empty()) {
        prompt += fmt::format("\n <User instructions>\n{}\n </User instructions>", task_system_prompt);
    }
    return prompt;
}

std::string join_command_line(const std::vector<std::string>& command) {
    std::string joined;
    for (const std::string& part : command) joined += (joined.empty() ? "" : " ") + part;
    return joined;
}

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

void write_private_file(Environment& environment, const std::string& path, std::string_view content) {
    const std::string temporary = path + ".tmp";
    environment.run_process_to_completion(
        {"sh", "-c", "umask 077 && mkdir -p -- \"$(dirname -- \"$1\")\" && rm -f -- \"$1\" && : >\"$1\"",
         "sh", environment.to_host_path(temporary)});
    environment.write_atomically(path, ".tmp", content);
}

}  // namespace drovanel
