#include "core/models/text_values.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/errors/errors.hpp"

namespace drovanel {
namespace {

bool is_alpha(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::size_t skip_digits(std::string_view text, std::size_t i) {
    while (i < text.size() && is_digit(text[i])) ++i;
    return i;
}

bool is_decimal_text(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::string_view rest = text.substr(i);
    for (std::string_view special : {"Infinity", "Inf", "NaN", "sNaN"}) {
        if (equals_ignoring_case(rest, special)) return true;
    }
    const std::size_t integer_end = skip_digits(text, i);
    bool has_digits = integer_end > i;
    i = integer_end;
    if (i < text.size() && text[i] == '.') {
        const std::size_t fraction_end = skip_digits(text, i + 1);
        has_digits |= fraction_end > i + 1;
        i = fraction_end;
    }
    if (!has_digits) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exponent_end = skip_digits(text, i);
        if (exponent_end == i) return false;
        i = exponent_end;
    }
    return i == text.size();
}

}  // namespace

Url Url::parse(std::string_view text) {
    const std::size_t colon = text.find(':');
    bool is_valid = colon != std::string_view::npos && colon > 0 && is_alpha(text[0]);
    for (std::size_t i = 1; is_valid && i < colon; ++i) {
        const char c = text[i];
        is_valid = is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
    }
    is_valid = is_valid && colon + 1 < text.size() && std::none_of(text.begin(), text.end(), [](char c) {
                   return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
               });
    if (!is_valid) throw ValueError(fmt::format("Not an absolute URL: {:?}", text));
    return Url(std::string(text));
}

std::string_view Url::scheme() const {
    return std::string_view(text_).substr(0, text_.find(':'));
}

Decimal Decimal::parse(std::string_view text) {
    if (!is_decimal_text(text)) throw ValueError(fmt::format("Not a decimal number: {:?}", text));
    return Decimal(std::string(text));
}

}  // namespace drovanel
