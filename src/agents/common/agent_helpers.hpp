#pragma once

// Small helpers the agents and their artifact code share: reading an agent's state files and
// making the warning messages the user sees in the chat.
//
//   auto session_id = get_state_file_contents(environment, SESSION_ID_STATE_FILE);
//   output_queue.put(AnyMessage(get_warning_message("Failed to ...", std::current_exception(), task_id)));

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analytics/consent.hpp"
#include "core/ids/object_ids.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "core/threads/events.hpp"
#include "interfaces/environments/environment.hpp"
#include "interfaces/messages/agent_messages.hpp"
#include "interfaces/messages/message_unions.hpp"

namespace drovanel {

// The analytics data of a warning; all of it needs error-reporting consent.
struct PosthogWarningPayload {
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::with_consent("warning_message", analytics::ConsentLevel::ERROR_REPORTING,
                                "the warning shown to the user"),
        analytics::with_consent("exception_name", analytics::ConsentLevel::ERROR_REPORTING,
                                "the type name of the warning's exception"),
        analytics::with_consent("exception_value", analytics::ConsentLevel::ERROR_REPORTING,
                                "the text of the warning's exception"),
        analytics::with_consent("exception_traceback", analytics::ConsentLevel::ERROR_REPORTING,
                                "the formatted traceback of the warning's exception"),
    };
    std::string warning_message;
    std::optional<std::string> exception_name;
    std::optional<std::string> exception_value;
    std::optional<std::string> exception_traceback;
    bool operator==(const PosthogWarningPayload&) const = default;
};
BOOST_DESCRIBE_STRUCT(PosthogWarningPayload, (),
                      (warning_message, exception_name, exception_value, exception_traceback))
DROVANEL_POSTHOG_PAYLOAD(PosthogWarningPayload);

// `<state folder>/<name>` with surrounding white space removed, or absent when there is no such
// file. Other failures of the environment propagate.
std::optional<std::string> get_state_file_contents(Environment& environment, std::string_view name);

// Logs `message` as a warning (with `error` attached when there is one), sends the warning to
// analytics and returns the message for the caller to queue. Any exception serialises, also one
// thrown by a library or one that is no std::exception.
WarningAgentMessage get_warning_message(const std::string& message, const std::exception_ptr& error,
                                        const TaskID& task_id);

// Writes `content` to `path` in the environment through `path`.tmp, created empty with mode 0600
// first: the write truncates it and keeps its mode, and the rename carries the mode over, so the
// content is never readable by anyone else, not even for a moment. Creates the folder.
void write_private_file(Environment& environment, const std::string& path, std::string_view content);

// How long a process may go on after its output ended, and how long an interrupt waits for one.
inline constexpr Seconds kProcessEndAfterStreamSeconds{5.0};
inline constexpr Seconds kInterruptProcessStartSeconds{5.0};
inline constexpr Seconds kInterruptThreadJoinSeconds{30.0};
inline constexpr Seconds kInterruptForceKillSeconds{10.0};

// Runs a request's body inside the agent's request lifecycle (started, then one completion).
using RequestLifecycle = std::function<void(const AnyMessage& message, const std::function<void()>& body)>;

// How a stop shares its time between an agent's message thread and its process: the thread gets all
// but five seconds or half, whichever is more, the process the rest.
struct StopBudget {
    Seconds thread_wait;
    Seconds process_wait;
};
StopBudget split_stop_timeout(double timeout_seconds);

// HIDDEN_SYSTEM_PROMPT, then the task's prompt wrapped in user-instruction tags when it has one.
std::string get_combined_system_prompt(std::string_view task_system_prompt);

// The command's words joined by blanks, as the logs and error metadata show a command.
std::string join_command_line(const std::vector<std::string>& command);

// `error` as a message carries it: with its own stack when it has one, else with an empty one.
SerializedException serialize_exception_for_message(const std::exception_ptr& error);

}  // namespace drovanel
