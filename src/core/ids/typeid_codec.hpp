#pragma once

// The text parts of a TypeID: the tag rule, and the 26-character base32 form of a UUID.

#include <array>
#include <cstddef>
#include <string_view>

#include "core/ids/uuid_v7.hpp"

namespace drovanel {

// Crockford's base32 in lower case: no i, l, o or u, and no underscore, so a suffix never holds one.
inline constexpr std::string_view kTypeIdAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
inline constexpr std::size_t kTypeIdSuffixLength = 26;
inline constexpr std::size_t kTypeIdMaxPrefixLength = 63;

using TypeIdSuffix = std::array<char, kTypeIdSuffixLength>;

// Lower-case letters and underscores, beginning and ending with a letter, at most 63 characters.
constexpr bool is_valid_typeid_prefix(std::string_view prefix) {
    if (prefix.empty() || prefix.size() > kTypeIdMaxPrefixLength) return false;
    for (char c : prefix) {
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    }
    return prefix.front() != '_' && prefix.back() != '_';
}

// Throws TypeIDPrefixError "Invalid prefix: {prefix}." unless the prefix is valid.
void check_typeid_prefix(std::string_view prefix);

// 26 alphabet characters, the first one of "0" to "7" (the encoded number has 128 bits, not 130).
bool is_valid_typeid_suffix(std::string_view suffix) noexcept;

// The 128 bits as a 130-bit big-endian number with two leading zero bits, in 26 groups of 5 bits.
TypeIdSuffix encode_typeid_suffix(const Uuid& uuid) noexcept;

// The inverse of encode_typeid_suffix; throws TypeIDSuffixError "Invalid suffix: {suffix}." for a
// text that is not a valid suffix.
Uuid decode_typeid_suffix(std::string_view suffix);

}  // namespace drovanel
