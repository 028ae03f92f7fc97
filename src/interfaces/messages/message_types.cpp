#include "interfaces/messages/message_types.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/models/json.hpp"
#include "core/models/tagged_json.hpp"

namespace drovanel {
namespace message_detail {

AnyMessage decode_message(const json::Json& json, std::string_view union_name,
                          std::span<const std::string_view> tags) {
    json::LoadContext context(union_name);
    context.expect(json.is_object(), "an object", json);
    const std::string_view tag = json::detail::tag_of(json, context);
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) {
        context.fail(
            fmt::format("Input tag '{}' found using 'object_type' is not a member of {}", tag, union_name));
    }
    return AnyMessage::load(json, context);
}

}  // namespace message_detail

bool is_ephemeral(const AnyMessage& message) {
    bool result = false;
    boost::mp11::mp_for_each<boost::mp11::mp_transform<std::type_identity, MessageFamily::Members>>(
        [&](auto identity) {
            using T = typename decltype(identity)::type;
            if (message.holds<T>()) result = T::is_ephemeral;
        });
    return result;
}

}  // namespace drovanel

DROVANEL_DEFINE_TAGGED_JSON(drovanel::MessageFamily);
