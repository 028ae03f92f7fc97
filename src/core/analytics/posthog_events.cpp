#include "core/analytics/posthog_events.hpp"

#include <algorithm>
#include <cctype>

#include "core/errors/errors.hpp"

namespace drovanel::analytics {
namespace events_detail {

std::string upper_case(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

template <class E>
json::Json dump_lower(E value) {
    return lower_case_value(enum_text(value));
}

template <class E>
E load_lower(const json::Json& json, json::LoadContext& context) {
    context.expect(json.is_string(), "a string", json);
    const auto& text = json.get_ref<const std::string&>();
    auto value = parse_enum<E>(upper_case(text));
    if (!value || lower_case_value(enum_text(*value)) != text) {
        context.fail(fmt::format("Input should be one of the lower-case member names, got '{}'", text));
    }
    return *value;
}

// "drovanel::ExpectedError" -> "ExpectedError"
std::string short_type_name(const std::string& type) {
    if (type.find('<') != std::string::npos) return type;
    const auto last = type.rfind("::");
    return last == std::string::npos ? type : type.substr(last + 2);
}

}  // namespace events_detail

std::optional<DrovanelPosthogEvent> parse_posthog_event(std::string_view value) {
    for (std::size_t index = 0; index < kDrovanelPosthogEventValues.size(); ++index) {
        if (kDrovanelPosthogEventValues[index] == value) return static_cast<DrovanelPosthogEvent>(index);
    }
    return std::nullopt;
}

std::string lower_case_value(std::string_view name) {
    std::string out(name);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

PosthogExceptionPayload get_exception_payload(const std::exception_ptr& exception) {
    const ExceptionInfo info = describe_exception(exception);
    return {
        .exception_name = events_detail::short_type_name(info.type),
        .exception_value = info.value,
        .exception_traceback = info.traceback,
    };
}

}  // namespace drovanel::analytics

namespace drovanel::json {

Json Traits<analytics::DrovanelPosthogEvent>::dump(const analytics::DrovanelPosthogEvent& value,
                                                   const DumpOptions&) {
    return std::string(analytics::posthog_event_value(value));
}

analytics::DrovanelPosthogEvent Traits<analytics::DrovanelPosthogEvent>::load(const Json& json,
                                                                              LoadContext& context) {
    context.expect(json.is_string(), "a string", json);
    auto value = analytics::parse_posthog_event(json.get_ref<const std::string&>());
    if (!value) context.fail(fmt::format("Unknown event name '{}'", json.get_ref<const std::string&>()));
    return *value;
}

Json Traits<analytics::ProductComponent>::dump(const analytics::ProductComponent& value, const DumpOptions&) {
    return analytics::events_detail::dump_lower(value);
}

analytics::ProductComponent Traits<analytics::ProductComponent>::load(const Json& json,
                                                                      LoadContext& context) {
    return analytics::events_detail::load_lower<analytics::ProductComponent>(json, context);
}

Json Traits<analytics::UserAction>::dump(const analytics::UserAction& value, const DumpOptions&) {
    return analytics::events_detail::dump_lower(value);
}

analytics::UserAction Traits<analytics::UserAction>::load(const Json& json, LoadContext& context) {
    return analytics::events_detail::load_lower<analytics::UserAction>(json, context);
}

}  // namespace drovanel::json
