#pragma once

// A field whose value is one fixed text per record type (a block's `type`): always written, absent
// input keeps it, any other input is refused.
//
//   FixedText<"text"> type;

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/models/json_traits.hpp"

namespace drovanel {

template <std::size_t N>
struct FixedTextLiteral {
    char chars[N]{};
    constexpr FixedTextLiteral(const char (&text)[N]) {  // NOLINT(google-explicit-constructor)
        std::copy_n(text, N, chars);
    }
    constexpr std::string_view view() const { return {chars, N - 1}; }
};

template <FixedTextLiteral Literal>
struct FixedText {
    static constexpr std::string_view value = Literal.view();
    bool operator==(const FixedText&) const = default;
};

namespace json {

template <FixedTextLiteral Literal>
struct Traits<FixedText<Literal>> {
    static leaf::JsonOf<FixedText<Literal>> dump(const FixedText<Literal>& /*value*/, const DumpOptions&) {
        return leaf::text(FixedText<Literal>::value);
    }
    static void write(TextWriter& out, const FixedText<Literal>& /*value*/, const DumpOptions&) {
        leaf::write_text(out, FixedText<Literal>::value);
    }
    static FixedText<Literal> load(const Json& json, LoadContext& context) {
        if (leaf::load_text(json, context, "a string") != FixedText<Literal>::value) {
            context.fail(fmt::format("Input should be '{}'", FixedText<Literal>::value));
        }
        return {};
    }
    static std::optional<FixedText<Literal>> load_fast(const FastValue& value) {
        if (leaf::fast_text(value) != FixedText<Literal>::value) return std::nullopt;
        return FixedText<Literal>{};
    }
};

}  // namespace json
}  // namespace drovanel
