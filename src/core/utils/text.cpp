#include "core/utils/text.hpp"

#include <array>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/errors/errors.hpp"

namespace drovanel {
namespace text_detail {

std::string to_hex(const unsigned char* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        hex += kDigits[data[i] >> 4];
        hex += kDigits[data[i] & 0x0f];
    }
    return hex;
}

// Length of the valid UTF-8 sequence starting at `i`, or 0 when the byte there starts none.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint32_t code_point = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code_point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code_point = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code_point = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        code_point = (code_point << 6) | (byte(i + k) & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
    if ((length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000) ||
        code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) {
        return 0;
    }
    return length;
}

}  // namespace text_detail

std::string generate_id() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw TelvoError("Could not get random bytes for an id");
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return text_detail::to_hex(bytes.data(), bytes.size());
}

std::string hash_string(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr) != 1) {
        throw TelvoError("MD5 digest failed");
    }
    return text_detail::to_hex(digest.data(), size);
}

std::string generate_id_from_existing_id(std::string_view existing_id, std::int64_t seed) {
    return hash_string(std::string(existing_id) + "-" + std::to_string(seed));
}

std::string truncate_string(std::string_view text, std::size_t max_length) {
    if (max_length < 3) throw ValueError("max_length must be at least 3");
    // Byte offset after each of the first characters, counting malformed bytes as one character.
    std::size_t characters = 0;
    std::size_t cut = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto length = std::max<std::size_t>(1, text_detail::utf8_sequence_length(text, i));
        i += length;
        ++characters;
        if (characters == max_length - 3) cut = i;
        if (characters > max_length) break;
    }
    if (characters <= max_length) return std::string(text);
    return std::string(text.substr(0, cut)) + "...";
}

std::string to_str(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto length = text_detail::utf8_sequence_length(bytes, i);
        if (length > 0) {
            text.append(bytes.substr(i, length));
            i += length;
            continue;
        }
        // U+DC80 + (b - 0x80) in the three-byte form: ED B2..B3 80..BF.
        const std::uint32_t code_point = 0xdc00 + static_cast<unsigned char>(bytes[i]);
        text += static_cast<char>(0xe0 | (code_point >> 12));
        text += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
        text += static_cast<char>(0x80 | (code_point & 0x3f));
        ++i;
    }
    return text;
}

std::string from_str(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead == 0xed && i + 2 < text.size()) {
            const auto second = static_cast<unsigned char>(text[i + 1]);
            const auto third = static_cast<unsigned char>(text[i + 2]);
            const std::uint32_t code_point =
                ((lead & 0x0fu) << 12) | ((second & 0x3fu) << 6) | (third & 0x3fu);
            if (code_point >= 0xdc80 && code_point <= 0xdcff && (second & 0xc0) == 0x80 &&
                (third & 0xc0) == 0x80) {
                bytes += static_cast<char>(code_point - 0xdc00);
                i += 3;
                continue;
            }
        }
        bytes += text[i];
        ++i;
    }
    return bytes;
}

std::string strip_whitespace(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string quoted_literal(std::string_view text) {
    const char quote =
        text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c == quote) {
                    out += '\\';
                    out += c;
                } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += quote;
    return out;
}

}  // namespace drovanel
