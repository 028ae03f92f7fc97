#pragma once

// Every message's definition, and decoding through the tagged unions (message_unions.hpp) by which
// JSON becomes a message.
//
// Every concrete message is a member of one family (MessageTypes), loaded through one table by its
// `object_type`. The other unions are subsets of it: decoding through one refuses a tag outside it.
//
//   AnyMessage message = decode_message<PersistentMessageTypes>(row_json);   // ValidationError
//   if (const auto* chat = message.get_if<ChatInputUserMessage>()) ...
//   message.base().message_id; is_ephemeral(message);
//   model_dump(message, {.is_camel_case = true});
//
// Unions are type lists with a name.

#include <array>
#include <span>
#include <string_view>

#include <boost/mp11.hpp>

#include "interfaces/messages/agent_messages.hpp"
#include "interfaces/messages/message.hpp"
#include "interfaces/messages/message_unions.hpp"
#include "interfaces/messages/runner_messages.hpp"
#include "interfaces/messages/system_messages.hpp"
#include "interfaces/messages/user_messages.hpp"

namespace drovanel {

namespace message_detail {

template <class Union>
constexpr auto tags_of() {
    return [&]<class... Ts>(boost::mp11::mp_list<Ts...>) {
        return std::array<std::string_view, sizeof...(Ts)>{Ts::object_type...};
    }(typename Union::Members{});
}

template <class Union>
inline constexpr auto kTags = tags_of<Union>();

AnyMessage decode_message(const json::Json& json, std::string_view union_name,
                          std::span<const std::string_view> tags);

}  // namespace message_detail

// A message of `Union` from its JSON (either key style). A missing tag, an unknown one or one
// outside the union is a ValidationError naming it, as is any field that does not validate.
template <class Union = MessageTypes>
AnyMessage decode_message(const json::Json& json) {
    return message_detail::decode_message(json, Union::name, message_detail::kTags<Union>);
}

template <class Union = MessageTypes>
AnyMessage decode_message_json(std::string_view text) {
    return decode_message<Union>(json::parse_text(text, Union::name));
}

template <class Union>
bool is_member_of(const AnyMessage& message) {
    // By the type held: one jump, not a comparison with each of the union's tags.
    return message.visit(
        []<class T>(const T&) { return boost::mp11::mp_contains<typename Union::Members, T>::value; });
}

// Whether the message is published only; stored exactly when not.
bool is_ephemeral(const AnyMessage& message);

}  // namespace drovanel
