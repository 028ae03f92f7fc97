#pragma once

// Enumerations whose text differs from the member's name ("CLAUDE-4-OPUS" for CLAUDE_4_OPUS).
// Records store and send the text; input must give the text, never the member's name.
//
//   enum class LLMModel { CLAUDE_4_OPUS, CODEX };
//   template <> struct EnumValues<LLMModel> {
//       static constexpr std::pair<LLMModel, std::string_view> values[] = {
//           {LLMModel::CLAUDE_4_OPUS, "CLAUDE-4-OPUS"}, {LLMModel::CODEX, "CODEX"}};
//   };

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/models/json_traits.hpp"

namespace drovanel {

template <class E>
struct EnumValues;

template <class E>
concept ValuedEnum = std::is_enum_v<E> && requires {
    EnumValues<E>::values;
};

template <ValuedEnum E>
constexpr std::string_view enum_value(E member) {
    for (const auto& [candidate, text] : EnumValues<E>::values) {
        if (candidate == member) return text;
    }
    return {};
}

template <ValuedEnum E>
constexpr std::optional<E> parse_enum_value(std::string_view text) {
    for (const auto& [member, candidate] : EnumValues<E>::values) {
        if (candidate == text) return member;
    }
    return std::nullopt;
}

namespace json {

template <class E>
struct Traits<E, std::enable_if_t<ValuedEnum<E>>> {
    static Json dump(const E& value, const DumpOptions& /*options*/) {
        return std::string(enum_value(value));
    }

    static E load(const Json& json, LoadContext& context) {
        context.expect(json.is_string(), "a string", json);
        if (auto member = parse_enum_value<E>(json.get_ref<const std::string&>())) return *member;
        std::string expected;
        for (const auto& [_, text] : EnumValues<E>::values) {
            expected += fmt::format("{}'{}'", expected.empty() ? "" : ", ", text);
        }
        context.fail(fmt::format("Input should be {}", expected));
    }
    static std::optional<E> load_fast(const FastValue& value) {
        const std::optional<std::string_view> text = leaf::fast_text(value);
        if (!text) return std::nullopt;
        return parse_enum_value<E>(*text);
    }
};

}  // namespace json
}  // namespace drovanel
