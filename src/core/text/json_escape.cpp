#include "core/text/json_escape.hpp"

#include <bit>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace drovanel {

std::size_t plain_json_prefix_length(std::string_view text) {
#ifdef __SSE2__
    // Sixteen bytes at a time: as signed bytes, control characters and non-ASCII bytes are exactly
    // those below 0x20.
    const auto special_bytes = [](const char* at) {
        const auto bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const auto special = _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)),
                                          _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                                       _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
        return static_cast<unsigned>(_mm_movemask_epi8(special));
    };
    std::size_t plain = 0;
    for (; plain + 16 <= text.size(); plain += 16) {
        if (const auto mask = special_bytes(text.data() + plain); mask != 0) {
            return plain + static_cast<std::size_t>(std::countr_zero(mask));
        }
    }
    if (plain == text.size()) return plain;
    // The last few bytes in a window padded with blanks, which are plain.
    char window[16];
    std::memset(window, ' ', sizeof(window));
    std::memcpy(window, text.data() + plain, text.size() - plain);
    const auto mask = special_bytes(window);
    return mask == 0 ? text.size() : plain + static_cast<std::size_t>(std::countr_zero(mask));
#else
    std::size_t plain = 0;
    while (plain < text.size()) {
        const auto c = static_cast<unsigned char>(text[plain]);
        if (c >= 0x80 || needs_json_escape(c)) break;
        ++plain;
    }
    return plain;
#endif
}

void append_json_escaped(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (run < text.size() && !needs_json_escape(static_cast<unsigned char>(text[run]))) ++run;
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) break;
        switch (const auto c = static_cast<unsigned char>(text[i])) {
            case '"':
                out += "\\\"";
                break;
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
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default: {
                constexpr std::string_view kHex = "0123456789abcdef";
                const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(escape, sizeof(escape));
            }
        }
        ++i;
    }
}

}  // namespace drovanel
