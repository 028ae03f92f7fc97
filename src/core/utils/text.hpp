#pragma once

// Small text helpers: random and derived ids, digests, truncation, lossless byte decoding.

#include <cstdint>
#include <string>
#include <string_view>

namespace drovanel {

// A random UUID version 4 as 32 lower-case hexadecimal digits, no dashes.
std::string generate_id();
// MD5 of "<existing_id>-<seed>" in hexadecimal.
std::string generate_id_from_existing_id(std::string_view existing_id, std::int64_t seed);
// MD5 of the text as 32 lower-case hexadecimal digits.
std::string hash_string(std::string_view text);

// The text itself when it has at most `max_length` characters (code points), else its first
// `max_length` - 3 characters and "...". `max_length` is at least 3.
std::string truncate_string(std::string_view text, std::size_t max_length);

// Bytes as text: valid UTF-8 stays as it is; every other byte b becomes the code point U+DC00 + b
// (U+DC80..U+DCFF, written as three bytes), so that `from_str` gives back the exact bytes.
std::string to_str(std::string_view bytes);
// The inverse of `to_str`.
std::string from_str(std::string_view text);

// A text in Python's quoted literal form, as log lines and error texts show values: single quotes
// unless the text holds one and no double quote; backslash escapes for the quote, backslashes and
// control characters.
std::string quoted_literal(std::string_view text);

// The text without leading and trailing blanks, tabs and line ends.
std::string strip_whitespace(std::string_view text);

// The text with its ASCII letters in upper or lower case; other bytes as they are.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

// The name of the calling function.
inline const char* get_current_function_name(const char* function = __builtin_FUNCTION()) {
    return function;
}

}  // namespace drovanel
