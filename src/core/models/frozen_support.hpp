#pragma once

// Pieces shared by the immutable containers: hashing and their Python-like text form.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/utils/text.hpp"

namespace drovanel::frozen_detail {

template <class T>
concept Hashable = requires(const T& value) {
    { std::hash<T>{}(value) } -> std::convertible_to<std::size_t>;
};

// Spreads the bits of a hash so that sums and combinations of hashes stay well distributed
// (std::hash of an integer is the integer itself).
constexpr std::size_t mix_hash(std::size_t value) {
    auto x = static_cast<std::uint64_t>(value);
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return static_cast<std::size_t>(x);
}

// Order-dependent: combine(a, b) != combine(b, a).
constexpr std::size_t combine_hash(std::size_t seed, std::size_t value) {
    return mix_hash(seed + 0x9e3779b97f4a7c15ULL + value);
}

inline void append_quoted(std::string& out, std::string_view text) {
    out += quoted_literal(text);
}

// The text form of one element inside a container's text form: texts quoted, booleans as
// True/False, everything else through its fmt formatter.
template <class T>
void append_repr(std::string& out, const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        append_quoted(out, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "True" : "False";
    } else {
        fmt::format_to(std::back_inserter(out), "{}", value);
    }
}

}  // namespace drovanel::frozen_detail
