#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace drovanel {

// Decodes bytes as UTF-8, replacing every maximal invalid subsequence (a stray byte, a truncated
// sequence, an overlong form, a surrogate, a code point above U+10FFFF) by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The number of code points of valid UTF-8 text.
std::size_t count_code_points(std::string_view text);

// The byte offset of the code point with index `index` (the size when `index` is past the end).
std::size_t code_point_offset(std::string_view text, std::size_t index);

}  // namespace drovanel
