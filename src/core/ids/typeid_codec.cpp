#include "core/ids/typeid_codec.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "core/ids/typeid_errors.hpp"

namespace drovanel::typeid_codec_detail {

__extension__ typedef unsigned __int128 Uint128;

// Value of each character in the alphabet, -1 for every other byte.
constexpr std::array<std::int8_t, 256> kDigitValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < kTypeIdAlphabet.size(); ++i) {
        values[static_cast<unsigned char>(kTypeIdAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return values;
}();

constexpr int digit_value(char c) {
    return kDigitValues[static_cast<unsigned char>(c)];
}

}  // namespace drovanel::typeid_codec_detail

namespace drovanel {

void check_typeid_prefix(std::string_view prefix) {
    if (!is_valid_typeid_prefix(prefix)) throw TypeIDPrefixError(fmt::format("Invalid prefix: {}.", prefix));
}

bool is_valid_typeid_suffix(std::string_view suffix) noexcept {
    if (suffix.size() != kTypeIdSuffixLength) return false;
    // Every stored id is checked as it is read: one pass without a branch per character (a byte
    // outside the alphabet has the value -1, whose sign bit stays in the OR).
    int values = 0;
    for (char c : suffix) values |= typeid_codec_detail::digit_value(c);
    return values >= 0 && suffix.front() <= '7';
}

TypeIdSuffix encode_typeid_suffix(const Uuid& uuid) noexcept {
    typeid_codec_detail::Uint128 number = 0;
    for (std::uint8_t byte : uuid) number = (number << 8) | byte;
    TypeIdSuffix suffix{};
    for (std::size_t i = kTypeIdSuffixLength; i-- > 0;) {
        suffix[i] = kTypeIdAlphabet[static_cast<std::size_t>(number & 31)];
        number >>= 5;
    }
    return suffix;
}

Uuid decode_typeid_suffix(std::string_view suffix) {
    if (!is_valid_typeid_suffix(suffix)) throw TypeIDSuffixError(fmt::format("Invalid suffix: {}.", suffix));
    typeid_codec_detail::Uint128 number = 0;
    for (char c : suffix) {
        number = (number << 5) | static_cast<unsigned>(typeid_codec_detail::digit_value(c));
    }
    Uuid uuid{};
    for (std::size_t i = uuid.size(); i-- > 0;) {
        uuid[i] = static_cast<std::uint8_t>(number & 0xff);
        number >>= 8;
    }
    return uuid;
}

}  // namespace drovanel
