#include "database/sql/placeholders.hpp"

#include <fmt/format.h>

namespace drovanel::sql {
namespace {

bool is_identifier_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool is_identifier_char(char c) {
    return is_identifier_start(c) || (c >= '0' && c <= '9') || c == '$';
}

// The end of a quoted run that began at `begin` (the opening quote), past the closing quote; a doubled
// quote stands for one. With `has_backslash_escapes`, a backslash takes the next character as it is.
std::size_t skip_quoted(std::string_view text, std::size_t begin, char quote, bool has_backslash_escapes) {
    std::size_t i = begin + 1;
    while (i < text.size()) {
        char c = text[i];
        if (has_backslash_escapes && c == '\\') {
            i += 2;
        } else if (c == quote) {
            if (i + 1 < text.size() && text[i + 1] == quote) {
                i += 2;
            } else {
                return i + 1;
            }
        } else {
            ++i;
        }
    }
    return text.size();
}

// The tag of a dollar quote opening at `begin` ("$$" or "$name$"), or npos when there is none.
std::size_t dollar_tag_length(std::string_view text, std::size_t begin) {
    std::size_t i = begin + 1;
    if (i < text.size() && text[i] == '$') return 2;
    if (i >= text.size() || !is_identifier_start(text[i])) return std::string_view::npos;
    while (i < text.size() && is_identifier_char(text[i]) && text[i] != '$') ++i;
    if (i < text.size() && text[i] == '$') return i - begin + 1;
    return std::string_view::npos;
}

}  // namespace

NumberedStatement number_placeholders(std::string_view text) {
    NumberedStatement out;
    out.text.reserve(text.size() + 8);
    std::size_t i = 0;
    auto copy_to = [&](std::size_t end) {
        out.text.append(text.substr(i, end - i));
        i = end;
    };
    while (i < text.size()) {
        char c = text[i];
        bool follows_identifier = i > 0 && is_identifier_char(text[i - 1]);
        if (c == '?') {
            out.text += fmt::format("${}", ++out.placeholder_count);
            ++i;
        } else if (c == '\'') {
            bool is_escape_string = i > 0 && (text[i - 1] == 'E' || text[i - 1] == 'e') &&
                                    !(i > 1 && is_identifier_char(text[i - 2]));
            copy_to(skip_quoted(text, i, '\'', is_escape_string));
        } else if (c == '"') {
            copy_to(skip_quoted(text, i, '"', false));
        } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
            std::size_t end = text.find('\n', i);
            copy_to(end == std::string_view::npos ? text.size() : end);
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            std::size_t j = i + 2;
            int depth = 1;
            while (j < text.size() && depth > 0) {
                if (text.compare(j, 2, "/*") == 0) {
                    ++depth;
                    j += 2;
                } else if (text.compare(j, 2, "*/") == 0) {
                    --depth;
                    j += 2;
                } else {
                    ++j;
                }
            }
            copy_to(j);
        } else if (c == '$' && !follows_identifier) {
            std::size_t tag_length = dollar_tag_length(text, i);
            if (tag_length == std::string_view::npos) {
                copy_to(i + 1);
            } else {
                std::string_view tag = text.substr(i, tag_length);
                std::size_t end = text.find(tag, i + tag_length);
                copy_to(end == std::string_view::npos ? text.size() : end + tag_length);
            }
        } else {
            copy_to(i + 1);
        }
    }
    return out;
}

}  // namespace drovanel::sql
