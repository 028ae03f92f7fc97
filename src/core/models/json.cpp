#include "core/models/json.hpp"

namespace drovanel::json {
namespace detail {

void append_member(Json& object, std::string_view key, Json value) {
    // Keys of a record are unique, so skip the ordered map's look-up for an existing key.
    object.get_ref<Json::object_t&>().emplace_back(std::string(key), std::move(value));
}

const Json* find_member(const Json& object, std::string_view key) {
    for (const auto& [name, value] : object.get_ref<const Json::object_t&>()) {
        if (name == key) return &value;
    }
    return nullptr;
}

std::string quoted_list(const std::vector<std::string_view>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("'{}'", names[i]);
    }
    return text;
}

std::string_view tag_of(const Json& json, LoadContext& context) {
    const Json* tag = find_member(json, "object_type");
    if (tag == nullptr) tag = find_member(json, "objectType");
    if (tag == nullptr) context.fail("Unable to extract tag using discriminator 'object_type'");
    if (!tag->is_string())
        context.fail(fmt::format("object_type must be a string, got {}", tag->type_name()));
    return tag->get_ref<const std::string&>();
}

void fail_invalid_fields(const std::vector<std::string>& names) {
    std::vector<std::string_view> sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end());
    throw ValueError(fmt::format("Invalid fields: {{{}}}", quoted_list(sorted)));
}

}  // namespace detail

std::string to_text(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json parse_text(std::string_view text, std::string_view type_name) {
    try {
        return Json::parse(text);
    } catch (const Json::parse_error& error) {
        // The parser quotes the text it stopped in, which may be a credential: keep only where and why.
        std::string_view reason = error.what();
        reason = reason.substr(0, reason.find("; last read: "));
        throw ValidationError(std::string(type_name), {{"", fmt::format("Invalid JSON: {}", reason)}});
    }
}

Json Traits<Timestamp>::dump(const Timestamp& value, const DumpOptions&) {
    return format_iso8601(value);
}

Timestamp Traits<Timestamp>::load(const Json& json, LoadContext& context) {
    context.expect(json.is_string(), "an ISO 8601 time", json);
    auto time = parse_iso8601(json.get_ref<const std::string&>());
    if (!time)
        context.fail(fmt::format("Input should be an ISO 8601 time, got '{}'", json.get<std::string>()));
    return *time;
}

Json Traits<std::filesystem::path>::dump(const std::filesystem::path& value, const DumpOptions&) {
    return value.string();
}

std::filesystem::path Traits<std::filesystem::path>::load(const Json& json, LoadContext& context) {
    context.expect(json.is_string(), "a path", json);
    return std::filesystem::path(json.get<std::string>());
}

}  // namespace drovanel::json
