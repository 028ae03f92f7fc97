#pragma once

// The warnings an agent shows the user in the chat, logged and sent to analytics on the way.
//
//   output_queue.put(AnyMessage(get_warning_message("Failed to ...", std::current_exception(), task_id)));

#include <exception>
#include <optional>
#include <string>

#include "core/analytics/consent.hpp"
#include "core/ids/object_ids.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "interfaces/messages/agent_messages.hpp"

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

// Logs `message` as a warning (with `error` attached when there is one), sends the warning to
// analytics and returns the message for the caller to queue. Any exception serialises, also one
// thrown by a library or one that is no std::exception.
WarningAgentMessage get_warning_message(const std::string& message, const std::exception_ptr& error,
                                        const TaskID& task_id);

// `error` as a message carries it: with its own stack when it has one, else with an empty one.
SerializedException serialize_exception_for_message(const std::exception_ptr& error);

}  // namespace drovanel
