#include "core/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace drovanel {

namespace utf8_detail {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Length of the sequence a lead byte starts and the allowed range of its second byte; 0 when the
// byte cannot start one.
struct Lead {
    std::size_t length;
    unsigned char second_low;
    unsigned char second_high;
};

Lead classify(unsigned char byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};
    if (byte == 0xED) return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
    if (byte == 0xF0) return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
    if (byte == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// The end of the run of ASCII bytes from `i`, a word at a time where it can: most output is ASCII.
std::size_t ascii_run_end(std::string_view bytes, std::size_t i) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    for (std::uint64_t word = 0; i + sizeof word <= bytes.size(); i += sizeof word) {
        std::memcpy(&word, bytes.data() + i, sizeof word);
        if ((word & kHighBits) != 0) break;
    }
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    return i;
}

}  // namespace utf8_detail

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t size = bytes.size();
    while (i < size) {
        // Copy runs of ASCII at once.
        const std::size_t run = utf8_detail::ascii_run_end(bytes, i);
        text.append(bytes.substr(i, run - i));
        i = run;
        if (i == size) {
            break;
        }
        auto lead = utf8_detail::classify(static_cast<unsigned char>(bytes[i]));
        if (lead.length == 0) {
            text.append(utf8_detail::kReplacement);
            ++i;
            continue;
        }
        // Accept as many bytes as can still form the sequence; a failure replaces those bytes.
        std::size_t accepted = 1;
        while (accepted < lead.length && i + accepted < size) {
            auto byte = static_cast<unsigned char>(bytes[i + accepted]);
            bool is_ok = accepted == 1 ? (byte >= lead.second_low && byte <= lead.second_high)
                                       : utf8_detail::is_continuation(byte);
            if (!is_ok) {
                break;
            }
            ++accepted;
        }
        if (accepted == lead.length) {
            text.append(bytes.substr(i, accepted));
        } else {
            text.append(utf8_detail::kReplacement);
        }
        i += accepted;
    }
    return text;
}

std::size_t count_code_points(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        if (!utf8_detail::is_continuation(static_cast<unsigned char>(c))) {
            ++count;
        }
    }
    return count;
}

std::size_t code_point_offset(std::string_view text, std::size_t index) {
    std::size_t seen = 0;
    for (std::size_t offset = 0; offset < text.size(); ++offset) {
        if (!utf8_detail::is_continuation(static_cast<unsigned char>(text[offset]))) {
            if (seen == index) {
                return offset;
            }
            ++seen;
        }
    }
    return text.size();
}

}  // namespace drovanel
