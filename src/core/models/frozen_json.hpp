#pragma once

// The frozen form of JSON, and the helpers that freeze whole nested values.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/models/frozen_dict.hpp"
#include "core/models/frozen_sequence.hpp"
#include "core/models/json_traits.hpp"

namespace drovanel {
class FrozenJSON;
}  // namespace drovanel

// Declared before the class: its members ask whether FrozenJSON is hashable while it is still
// incomplete, and clang keeps the first answer.
template <>
struct std::hash<drovanel::FrozenJSON> {
    std::size_t operator()(const drovanel::FrozenJSON& value) const;
};

namespace drovanel {

// A JSON value whose objects are FrozenDicts and whose arrays are FrozenSequences, so that it is
// immutable, hashable and cheap to copy. Numbers compare by value (1 == 1.0), as JSON numbers do.
class FrozenJSON {
  public:
    using Object = FrozenDict<std::string, FrozenJSON>;
    using Array = FrozenSequence<FrozenJSON>;
    // Integers are held as int64 whenever they fit, uint64 only above that range.
    using Value =
        std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>;

    FrozenJSON() = default;
    FrozenJSON(std::nullptr_t) {}
    FrozenJSON(bool value) : value_(value) {}
    template <std::integral I>
    requires(!std::is_same_v<I, bool>) FrozenJSON(I value) {
        if constexpr (std::is_signed_v<I>) {
            value_ = static_cast<std::int64_t>(value);
        } else if (static_cast<std::uint64_t>(value) <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            value_ = static_cast<std::int64_t>(value);
        } else {
            value_ = static_cast<std::uint64_t>(value);
        }
    }
    template <std::floating_point F>
    FrozenJSON(F value) : value_(static_cast<double>(value)) {}
    FrozenJSON(std::string value) : value_(std::move(value)) {}
    FrozenJSON(std::string_view value) : value_(std::string(value)) {}
    FrozenJSON(const char* value) : value_(std::string(value)) {}
    FrozenJSON(Object value) : value_(std::move(value)) {}
    FrozenJSON(Array value) : value_(std::move(value)) {}

    const Value& value() const { return value_; }
    bool is_null() const { return std::holds_alternative<std::nullptr_t>(value_); }

    friend bool operator==(const FrozenJSON& a, const FrozenJSON& b);

  private:
    Value value_;
};

}  // namespace drovanel

namespace drovanel {

namespace frozen_detail {

// The text form of a Python value: None, True, 1.0, 'text', (1, 2), _FrozenDict({...}).
std::string json_repr(const FrozenJSON& value);

}  // namespace frozen_detail

// Objects become FrozenDicts (same key order) and arrays FrozenSequences, recursively.
FrozenJSON deep_freeze_json(const json::Json& json);
// Back to plain JSON, objects keeping their key order.
json::Json thaw_json(const FrozenJSON& value);

namespace frozen_detail {

template <class T>
concept MappingLike = std::ranges::input_range<T> && requires {
    typename T::key_type;
    typename T::mapped_type;
};
template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;
// Sets are left as they are: a C++ set is not a sequence of its own choosing, and a const one
// is already immutable.
template <class T>
concept SetLike = requires {
    typename T::key_type;
}
&&!MappingLike<T>;
template <class T>
concept SequenceLike = std::ranges::input_range<T> && !TextLike<T> && !MappingLike<T> && !SetLike<T> &&
                       !std::is_same_v<T, json::Json>;

template <class T>
auto deep_freeze_value(const T& value);

}  // namespace frozen_detail

// A FrozenDict with the same keys (left as they are) whose values are deep-frozen.
template <frozen_detail::MappingLike M>
auto deep_freeze_mapping(const M& mapping) {
    using Key = typename M::key_type;
    using Mapped = typename M::mapped_type;
    using Frozen = decltype(frozen_detail::deep_freeze_value(std::declval<const Mapped&>()));
    std::vector<std::pair<Key, Frozen>> items;
    for (const auto& [key, value] : mapping) items.emplace_back(key, frozen_detail::deep_freeze_value(value));
    return FrozenDict<Key, Frozen>(std::move(items));
}

// A FrozenSequence of the deep-frozen elements.
template <frozen_detail::SequenceLike R>
auto deep_freeze_sequence(const R& sequence) {
    using Element = std::ranges::range_value_t<R>;
    using Frozen = decltype(frozen_detail::deep_freeze_value(std::declval<const Element&>()));
    std::vector<Frozen> items;
    for (const Element& element : sequence) items.push_back(frozen_detail::deep_freeze_value(element));
    return FrozenSequence<Frozen>(std::move(items));
}

namespace frozen_detail {

// JSON freezes as JSON; mappings and sequences as above; texts and every other value unchanged.
template <class T>
auto deep_freeze_value(const T& value) {
    if constexpr (std::is_same_v<T, json::Json>) {
        return deep_freeze_json(value);
    } else if constexpr (MappingLike<T>) {
        return deep_freeze_mapping(value);
    } else if constexpr (SequenceLike<T>) {
        return deep_freeze_sequence(value);
    } else {
        return value;
    }
}

}  // namespace frozen_detail

namespace json {

template <>
struct Traits<FrozenJSON> {
    static Json dump(const FrozenJSON& value, const DumpOptions&) { return thaw_json(value); }
    static FrozenJSON load(const Json& json, LoadContext&) { return deep_freeze_json(json); }
};

}  // namespace json
}  // namespace drovanel

template <>
struct fmt::formatter<drovanel::FrozenJSON> {
    constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }
    template <class FormatContext>
    auto format(const drovanel::FrozenJSON& value, FormatContext& context) const {
        return fmt::format_to(context.out(), "{}", drovanel::frozen_detail::json_repr(value));
    }
};
