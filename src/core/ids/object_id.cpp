#include "core/ids/object_id.hpp"

#include <algorithm>
#include <ostream>

namespace drovanel::object_id_detail {

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

[[noreturn]] void throw_format_error(std::string_view text) {
    throw TypeIDFormatError(fmt::format("Invalid TypeID: {}", text));
}

}  // namespace drovanel::object_id_detail

namespace drovanel {

namespace {
thread_local int placeholder_scopes = 0;
}  // namespace

ObjectID::PlaceholderScope::PlaceholderScope() noexcept {
    ++placeholder_scopes;
}

ObjectID::PlaceholderScope::~PlaceholderScope() {
    --placeholder_scopes;
}

ObjectID::ObjectID(Fresh, std::string_view tag) : prefix_(tag), suffix_{} {
    if (placeholder_scopes > 0) {
        suffix_.fill('0');
    } else {
        suffix_ = encode_typeid_suffix(generate_uuid_v7());
    }
}

ObjectID::ObjectID(Parse, std::string_view tag, std::string_view text) : prefix_(tag), suffix_{} {
    // Stored and spoken ids are "<tag>_<suffix>": taken without searching for the split; anything
    // else, and every error, goes the general way.
    if (text.size() == tag.size() + 1 + kTypeIdSuffixLength && text[tag.size()] == '_' &&
        text.starts_with(tag)) {
        const std::string_view suffix = text.substr(tag.size() + 1);
        if (is_valid_typeid_suffix(suffix)) {
            std::copy(suffix.begin(), suffix.end(), suffix_.begin());
            return;
        }
    }
    std::string_view suffix = text;
    // The split is at the last underscore: tags may hold underscores, suffixes never do.
    if (const auto underscore = text.rfind('_'); underscore != std::string_view::npos) {
        const std::string_view prefix = text.substr(0, underscore);
        suffix = text.substr(underscore + 1);
        if (object_id_detail::is_blank(prefix) || object_id_detail::is_blank(suffix)) {
            object_id_detail::throw_format_error(text);
        }
        if (prefix != tag) {
            throw TypeIDPrefixMismatchError(fmt::format("Expected prefix '{}', got '{}'", tag, prefix));
        }
    } else if (object_id_detail::is_blank(text)) {
        object_id_detail::throw_format_error(text);
    }
    if (!is_valid_typeid_suffix(suffix)) throw TypeIDSuffixError(fmt::format("Invalid suffix: {}.", suffix));
    std::copy(suffix.begin(), suffix.end(), suffix_.begin());
}

std::string ObjectID::str() const {
    std::string text;
    text.reserve(prefix_.size() + 1 + suffix_.size());
    text.append(prefix_);
    text += '_';
    text.append(suffix_.data(), suffix_.size());
    return text;
}

// Comparing prefixes first gives the order of the texts without building them: "_" sorts before
// every letter, and a suffix begins with a digit, which sorts before the letter that continues a
// longer tag ("loc_7..." < "loc_img_...").
std::strong_ordering operator<=>(const ObjectID& a, const ObjectID& b) {
    if (const auto order = a.prefix_ <=> b.prefix_; order != 0) return order;
    return a.suffix() <=> b.suffix();
}

std::ostream& operator<<(std::ostream& stream, const ObjectID& id) {
    return stream << id.prefix() << '_' << id.suffix();
}

}  // namespace drovanel
