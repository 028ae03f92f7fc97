#pragma once

// Pieces that runner and agent messages share beside their source base: warnings, the error mark,
// and request completions.
//
//   struct WarningRunnerMessage : EphemeralRunnerMessage, WarningMessage { ... };
//   struct AgentCrashedRunnerMessage : PersistentRunnerMessage, ErrorMessage { ... };

#include <optional>
#include <string>
#include <string_view>

#include "core/serialization/serialized_exception.hpp"
#include "interfaces/messages/message.hpp"

namespace drovanel {

// A warning with an optional cause. Both fields must be given; the cause may be null.
struct WarningMessage {
    static constexpr std::string_view required_fields[] = {"error", "message"};
    std::optional<SerializedException> error;
    std::string message;
    bool operator==(const WarningMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(WarningMessage, (), (error, message))

// Marks the messages that carry an error (the members of ErrorMessageUnion).
struct ErrorMessage {
    bool operator==(const ErrorMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(ErrorMessage, (), ())

// A stored answer that closes the user request whose message_id is `request_id`. Which completions
// carry an error is fixed by their class: success and skipped never do, failure and stopped always.
struct PersistentRequestCompleteAgentMessage : PersistentAgentMessage {
    AgentMessageID request_id;
    std::optional<SerializedException> error;
    bool operator==(const PersistentRequestCompleteAgentMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(PersistentRequestCompleteAgentMessage, (PersistentAgentMessage), (request_id, error))

template <class T>
concept RequestCompleteAgentMessage = std::derived_from<T, Message> && requires(const T& message) {
    { message.request_id } -> std::convertible_to<AgentMessageID>;
    { message.error } -> std::convertible_to<std::optional<SerializedException>>;
};

namespace message_detail {

// Refuses an error where the class never carries one, or none where it always does.
void check_error_presence(std::string_view type_name, const std::optional<SerializedException>& error,
                          bool is_error_expected);

// Refuses a text that is not an absolute URL (a scheme, then what it names).
void check_url(std::string_view type_name, std::string_view field, std::string_view url);

}  // namespace message_detail
}  // namespace drovanel
