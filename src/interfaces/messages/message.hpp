#pragma once

// The common shape of every message of a task: who made it, when, and whether it is stored.
//
// A concrete message derives from exactly one source base below (which fixes `source` and, through
// PersistentMessage or EphemeralMessage, whether it is stored) and declares its tag:
//
//   struct StopAgentUserMessage : EphemeralUserMessage {
//       static constexpr std::string_view object_type = "StopAgentUserMessage";
//       bool operator==(const StopAgentUserMessage&) const = default;
//   };
//   BOOST_DESCRIBE_STRUCT(StopAgentUserMessage, (EphemeralUserMessage), ())
//
// Its JSON always carries `object_type`. Loading refuses another class's tag and another source.
// The unions through which JSON becomes a message are in message_types.hpp.

#include <array>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/analytics/consent.hpp"
#include "core/ids/object_ids.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "core/models/time.hpp"
#include "core/models/valued_enum.hpp"
#include "interfaces/messages/message_source.hpp"

namespace drovanel {

// The model the user chose for a request. Travels as the hyphenated text, never the member name.
enum class LLMModel { CLAUDE_4_OPUS, CLAUDE_4_SONNET, CLAUDE_4_HAIKU, CODEX };

template <>
struct EnumValues<LLMModel> {
    static constexpr std::pair<LLMModel, std::string_view> values[] = {
        {LLMModel::CLAUDE_4_OPUS, "CLAUDE-4-OPUS"},
        {LLMModel::CLAUDE_4_SONNET, "CLAUDE-4-SONNET"},
        {LLMModel::CLAUDE_4_HAIKU, "CLAUDE-4-HAIKU"},
        {LLMModel::CODEX, "CODEX"},
    };
};

// Base of every message; never a message of its own.
struct Message {
    AgentMessageID message_id;
    AgentMessageSource source = AgentMessageSource::AGENT;  // fixed by the source base
    Timestamp approximate_creation_time = get_current_time();

    bool operator==(const Message&) const = default;
};
BOOST_DESCRIBE_STRUCT(Message, (), (message_id, source, approximate_creation_time))

// Stored and published.
struct PersistentMessage : Message {
    static constexpr bool is_ephemeral = false;
    bool operator==(const PersistentMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(PersistentMessage, (Message), ())

// Published only, never stored.
struct EphemeralMessage : Message {
    static constexpr bool is_ephemeral = true;
    bool operator==(const EphemeralMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(EphemeralMessage, (Message), ())

namespace message_detail {

// Refuses a message whose `source` is not the one its class fixes.
void check_source(AgentMessageSource source, AgentMessageSource fixed_source);

}  // namespace message_detail

namespace analytics {

// A payload's consent table: its base's entries followed by its own.
template <std::size_t N, class... Own>
constexpr std::array<FieldConsent, N + sizeof...(Own)> extend_consent(const std::array<FieldConsent, N>& base,
                                                                      Own... own) {
    std::array<FieldConsent, N + sizeof...(Own)> joined{};
    std::size_t index = 0;
    for (const FieldConsent& entry : base) joined[index++] = entry;
    ((joined[index++] = own), ...);
    return joined;
}

// The base fields of a message may always be sent.
inline constexpr std::array<FieldConsent, 3> kMessageConsent = {
    without_consent("message_id"),
    without_consent("source"),
    without_consent("approximate_creation_time"),
};

}  // namespace analytics

// The source bases. Each fixes `source`; the user and system ones are analytics payloads, so every
// field of their messages declares the consent it needs.
#define DROVANEL_MESSAGE_SOURCE_BASE(Name, Kind, fixed)                               \
    struct Name : Kind {                                                              \
        static constexpr AgentMessageSource fixed_source = AgentMessageSource::fixed; \
        Name() { source = fixed_source; }                                             \
        void validate() const { message_detail::check_source(source, fixed_source); } \
        bool operator==(const Name&) const = default;                                 \
    };                                                                                \
    BOOST_DESCRIBE_STRUCT(Name, (Kind), ())

#define DROVANEL_MESSAGE_PAYLOAD_SOURCE_BASE(Name, Kind, fixed)                       \
    struct Name : Kind {                                                              \
        static constexpr AgentMessageSource fixed_source = AgentMessageSource::fixed; \
        static constexpr auto consent_fields = analytics::kMessageConsent;            \
        Name() { source = fixed_source; }                                             \
        void validate() const { message_detail::check_source(source, fixed_source); } \
        bool operator==(const Name&) const = default;                                 \
    };                                                                                \
    BOOST_DESCRIBE_STRUCT(Name, (Kind), ())

// The user's messages: persistent ones are queued and handed to the agent one at a time; ephemeral
// ones reach the agent (or the check controller) at once.
DROVANEL_MESSAGE_PAYLOAD_SOURCE_BASE(PersistentUserMessage, PersistentMessage, USER)
DROVANEL_MESSAGE_PAYLOAD_SOURCE_BASE(EphemeralUserMessage, EphemeralMessage, USER)
DROVANEL_MESSAGE_SOURCE_BASE(PersistentAgentMessage, PersistentMessage, AGENT)
DROVANEL_MESSAGE_SOURCE_BASE(EphemeralAgentMessage, EphemeralMessage, AGENT)
DROVANEL_MESSAGE_SOURCE_BASE(PersistentRunnerMessage, PersistentMessage, RUNNER)
DROVANEL_MESSAGE_SOURCE_BASE(EphemeralRunnerMessage, EphemeralMessage, RUNNER)
DROVANEL_MESSAGE_PAYLOAD_SOURCE_BASE(DrovanelSystemPersistentMessage, PersistentMessage, DROVANEL_SYSTEM)
DROVANEL_MESSAGE_PAYLOAD_SOURCE_BASE(DrovanelSystemEphemeralMessage, EphemeralMessage, DROVANEL_SYSTEM)

#undef DROVANEL_MESSAGE_SOURCE_BASE
#undef DROVANEL_MESSAGE_PAYLOAD_SOURCE_BASE

// Parameter types that take any message of one producer.
template <class T>
concept UserMessage =
    std::derived_from<T, PersistentUserMessage> || std::derived_from<T, EphemeralUserMessage>;
template <class T>
concept AgentMessage =
    std::derived_from<T, PersistentAgentMessage> || std::derived_from<T, EphemeralAgentMessage>;
template <class T>
concept RunnerMessage =
    std::derived_from<T, PersistentRunnerMessage> || std::derived_from<T, EphemeralRunnerMessage>;

// A concrete message: tagged, and stored or not by its class alone.
template <class T>
concept ConcreteMessage = TaggedRecord<T> && std::derived_from<T, Message> &&
    (std::derived_from<T, PersistentMessage> != std::derived_from<T, EphemeralMessage>);

}  // namespace drovanel
