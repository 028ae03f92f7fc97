#pragma once

// JSON form of ids: the text form as a JSON string. A malformed id, or one of another type, fails
// with the id's own error; an empty outside id is a validation failure of the field.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/ids/external_ids.hpp"
#include "core/ids/object_id.hpp"
#include "core/models/json_traits.hpp"

namespace drovanel::json {

template <class T>
struct Traits<T, std::enable_if_t<std::is_base_of_v<ObjectID, T>>> {
    static Json dump(const T& value, const DumpOptions& /*options*/) { return leaf::text(value.str()); }
    // Without making the text: a tag's letters and a suffix's digits need no escape.
    static void write(TextWriter& out, const T& value, const DumpOptions& /*options*/) {
        leaf::write_plain_text(out, value.prefix(), value.suffix());
    }

    static T load(const Json& json, LoadContext& context) {
        return T(leaf::load_text(json, context, "string"));
    }
    static std::optional<T> load_fast(const FastValue& value) {
        const std::optional<std::string_view> text = leaf::fast_text(value);
        if (!text) return std::nullopt;
        try {
            return T(*text);
        } catch (const std::exception&) {
            return std::nullopt;  // the slow load names the failure
        }
    }
};

template <class T>
struct Traits<T, std::enable_if_t<std::is_base_of_v<NonEmptyStr, T>>> {
    // No default stands for an outside id: input must always give one.
    static constexpr bool is_always_required = true;

    static Json dump(const T& value, const DumpOptions& /*options*/) { return leaf::text(value.str()); }
    static void write(TextWriter& out, const T& value, const DumpOptions& /*options*/) {
        leaf::write_text(out, value.str());
    }

    static T load(const Json& json, LoadContext& context) {
        const auto& text = leaf::load_text(json, context, "string");
        if (text.empty()) context.fail("NonEmptyStr cannot be empty");
        return T(text);
    }
    static std::optional<T> load_fast(const FastValue& value) {
        const std::optional<std::string_view> text = leaf::fast_text(value);
        if (!text || text->empty()) return std::nullopt;
        try {
            return T(std::string(*text));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
};

}  // namespace drovanel::json
