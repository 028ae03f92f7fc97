#include "database/models/records.hpp"

#include <fmt/format.h>

#include "config/settings.hpp"
#include "core/models/json.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel {
namespace {

// The one message kind stored as partial; it is ephemeral, so stored rows never hold it.
constexpr std::string_view kPartialMessageType = "PartialResponseBlockAgentMessage";

[[noreturn]] void refuse(std::string message) {
    throw ValidationError("SavedAgentMessage", {{"", std::move(message)}});
}

}  // namespace

std::filesystem::path Project::get_cached_repo_path() const {
    return get_drovanel_folder() / "cached_repos" / object_id.str();
}

SavedAgentMessage SavedAgentMessage::build(const StoredMessage& message, const TaskID& task_id) {
    SavedAgentMessage saved;
    saved.object_id = message.base().message_id;
    saved.task_id = task_id;
    saved.message = message;
    saved.source = message.base().source;
    saved.is_partial = message.object_type() == kPartialMessageType;
    saved.validate();
    return saved;
}

void SavedAgentMessage::validate() const {
    const Message& base = message.base();
    if (object_id != base.message_id) {
        refuse(fmt::format("SavedAgentMessage object_id {} does not match message ID {}.", object_id,
                           base.message_id));
    }
    if (source != base.source) {
        refuse(fmt::format("SavedAgentMessage source {} does not match message source {}.", enum_text(source),
                           enum_text(base.source)));
    }
    if (is_partial != (message.object_type() == kPartialMessageType)) {
        refuse(fmt::format("SavedAgentMessage is_partial {} does not match message type {}.", is_partial,
                           message.object_type()));
    }
}

StoredMessage SavedAgentMessage::placeholder_message() {
    return ChatInputUserMessage{};
}

namespace json {

template <class Union>
MessageOf<Union> Traits<MessageOf<Union>>::load(const Json& json, LoadContext& context) {
    context.expect(json.is_object(), "an object", json);
    const std::string_view tag = detail::tag_of(json, context);
    bool is_member = false;
    for (std::string_view candidate : message_detail::kTags<Union>) is_member |= candidate == tag;
    if (!is_member) {
        context.fail(
            fmt::format("Input tag '{}' found using 'object_type' is not a member of {}", tag, Union::name));
    }
    return MessageOf<Union>::from_message(AnyMessage::load(json, context));
}

template <class Union>
std::optional<MessageOf<Union>> Traits<MessageOf<Union>>::load_fast(const FastValue& value) {
    // A message of the family outside the union is loaded before it is refused: only the slow
    // load's error says why, and a stored message is a member.
    std::optional<AnyMessage> message = AnyMessage::load_fast(value);
    if (!message || !is_member_of<Union>(*message)) return std::nullopt;
    return MessageOf<Union>::from_message(std::move(*message));
}

template struct Traits<MessageOf<PersistentMessageTypes>>;

}  // namespace json
}  // namespace drovanel

DROVANEL_DEFINE_JSON(drovanel::TaskInputTypes);
DROVANEL_DEFINE_JSON(drovanel::TaskStateTypes);
DROVANEL_DEFINE_JSON(drovanel::UserSettings);
DROVANEL_DEFINE_JSON(drovanel::Project);
DROVANEL_DEFINE_JSON(drovanel::Task);
DROVANEL_DEFINE_JSON(drovanel::SavedAgentMessage);
DROVANEL_DEFINE_JSON(drovanel::Notification);
DROVANEL_DEFINE_JSON(drovanel::FixRequest);
