#include "core/serialization/json5.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "core/models/json.hpp"

namespace drovanel::json5 {
namespace {

constexpr std::uint32_t kLineSeparator = 0x2028;
constexpr std::uint32_t kParagraphSeparator = 0x2029;

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    json::Json read_document() {
        // A byte-order mark is whitespace to JSON5.
        skip_blank();
        if (at_end()) fail("empty document, expected a value");
        json::Json value = read_value(0);
        skip_blank();
        if (!at_end()) fail(fmt::format("unexpected {} after the value", describe_here()));
        return value;
    }

  private:
    [[noreturn]] void fail(std::string reason) const { fail_at(position_, std::move(reason)); }

    [[noreturn]] void fail_at(std::size_t offset, std::string reason) const {
        std::size_t line = 1;
        std::size_t column = 1;
        for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text_[i]);
            if (byte == '\n' || (byte == '\r' && !(i + 1 < text_.size() && text_[i + 1] == '\n'))) {
                ++line;
                column = 1;
            } else if ((byte & 0xC0) != 0x80) {
                ++column;
            }
        }
        throw ParseError(std::move(reason), line, column);
    }

    bool at_end() const { return position_ >= text_.size(); }
    char peek(std::size_t ahead = 0) const {
        return position_ + ahead < text_.size() ? text_[position_ + ahead] : '\0';
    }

    // The code point at `offset` and its length in bytes; fails on bytes that are not UTF-8.
    std::pair<std::uint32_t, std::size_t> code_point_at(std::size_t offset) const {
        const auto lead = static_cast<unsigned char>(text_[offset]);
        if (lead < 0x80) return {lead, 1};
        std::size_t length = 0;
        std::uint32_t value = 0;
        std::uint32_t minimum = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, value = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, value = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, value = lead & 0x07, minimum = 0x10000;
        } else {
            fail_at(offset, "invalid UTF-8");
        }
        if (offset + length > text_.size()) fail_at(offset, "invalid UTF-8");
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text_[offset + i]);
            if ((next & 0xC0) != 0x80) fail_at(offset, "invalid UTF-8");
            value = (value << 6) | (next & 0x3F);
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            fail_at(offset, "invalid UTF-8");
        }
        return {value, length};
    }

    std::string describe_here() const {
        if (at_end()) return "end of input";
        const char c = peek();
        if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) {
            return fmt::format("character '{}'", c);
        }
        return fmt::format("character U+{:04X}", code_point_at(position_).first);
    }

    static bool is_blank_code_point(std::uint32_t c) {
        return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0xA0 ||
               c == 0xFEFF || c == kLineSeparator || c == kParagraphSeparator || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
    }

    // Whitespace and comments.
    void skip_blank() {
        while (!at_end()) {
            const char c = peek();
            if (c == '/' && peek(1) == '/') {
                position_ += 2;
                while (!at_end() && peek() != '\n' && peek() != '\r') {
                    const auto [code_point, length] = code_point_at(position_);
                    if (code_point == kLineSeparator || code_point == kParagraphSeparator) break;
                    position_ += length;
                }
                continue;
            }
            if (c == '/' && peek(1) == '*') {
                const std::size_t start = position_;
                const std::size_t end = text_.find("*/", position_ + 2);
                if (end == std::string_view::npos) fail_at(start, "unterminated comment");
                position_ = end + 2;
                continue;
            }
            const auto [code_point, length] = code_point_at(position_);
            if (!is_blank_code_point(code_point)) return;
            position_ += length;
        }
    }

    json::Json read_value(std::size_t depth) {
        if (depth >= kMaxDepth) fail("nesting too deep");
        skip_blank();
        if (at_end()) fail("unexpected end of input, expected a value");
        const char c = peek();
        if (c == '{') return read_object(depth);
        if (c == '[') return read_array(depth);
        if (c == '"' || c == '\'') return read_string();
        if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) return read_number();
        if (is_identifier_start(position_)) {
            const std::size_t start = position_;
            const std::string word = read_identifier();
            if (word == "true") return true;
            if (word == "false") return false;
            if (word == "null") return nullptr;
            if (word == "Infinity") return std::numeric_limits<double>::infinity();
            if (word == "NaN") return std::numeric_limits<double>::quiet_NaN();
            fail_at(start, fmt::format("unexpected word '{}', expected a value", word));
        }
        fail(fmt::format("unexpected {}, expected a value", describe_here()));
    }

    json::Json read_object(std::size_t depth) {
        ++position_;  // {
        json::Json object = json::Json::object();
        for (;;) {
            skip_blank();
            if (at_end()) fail("unterminated object, expected a key or '}'");
            if (peek() == '}') {
                ++position_;
                return object;
            }
            std::string key;
            if (peek() == '"' || peek() == '\'') {
                key = read_string();
            } else if (is_identifier_start(position_)) {
                key = read_identifier();
            } else {
                fail(fmt::format("unexpected {}, expected a key", describe_here()));
            }
            skip_blank();
            if (peek() != ':' || at_end()) fail(fmt::format("unexpected {}, expected ':'", describe_here()));
            ++position_;
            object[key] = read_value(depth + 1);
            skip_blank();
            if (peek() == ',' && !at_end()) {
                ++position_;
                continue;
            }
            if (peek() == '}' && !at_end()) {
                ++position_;
                return object;
            }
            fail(fmt::format("unexpected {}, expected ',' or '}}'", describe_here()));
        }
    }

    json::Json read_array(std::size_t depth) {
        ++position_;  // [
        json::Json array = json::Json::array();
        for (;;) {
            skip_blank();
            if (at_end()) fail("unterminated array, expected a value or ']'");
            if (peek() == ']') {
                ++position_;
                return array;
            }
            array.push_back(read_value(depth + 1));
            skip_blank();
            if (peek() == ',' && !at_end()) {
                ++position_;
                continue;
            }
            if (peek() == ']' && !at_end()) {
                ++position_;
                return array;
            }
            fail(fmt::format("unexpected {}, expected ',' or ']'", describe_here()));
        }
    }

    static void append_utf8(std::string& out, std::uint32_t code_point) {
        if (code_point < 0x80) {
            out.push_back(static_cast<char>(code_point));
        } else if (code_point < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
            out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
        } else if (code_point < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
        }
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    std::uint32_t read_hex_digits(std::size_t count) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const int digit = at_end() ? -1 : hex_value(peek());
            if (digit < 0) fail(fmt::format("expected {} hexadecimal digits in the escape", count));
            value = value * 16 + static_cast<std::uint32_t>(digit);
            ++position_;
        }
        return value;
    }

    // After "\u": one UTF-16 unit, or a surrogate pair written as two escapes.
    std::uint32_t read_unicode_escape() {
        const std::size_t start = position_ - 2;
        const std::uint32_t unit = read_hex_digits(4);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (peek() == '\\' && peek(1) == 'u') {
                position_ += 2;
                const std::uint32_t low = read_hex_digits(4);
                if (low >= 0xDC00 && low <= 0xDFFF) return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
            fail_at(start, "unpaired surrogate in a \\u escape");
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) fail_at(start, "unpaired surrogate in a \\u escape");
        return unit;
    }

    std::string read_string() {
        const char quote = peek();
        const std::size_t start = position_;
        ++position_;
        std::string out;
        for (;;) {
            if (at_end()) fail_at(start, "unterminated string");
            const char c = peek();
            if (c == quote) {
                ++position_;
                return out;
            }
            if (c == '\n' || c == '\r') fail("line break inside a string (escape it with '\\')");
            if (c != '\\') {
                const auto [code_point, length] = code_point_at(position_);
                out.append(text_.substr(position_, length));
                position_ += length;
                continue;
            }
            const std::size_t escape_start = position_;
            ++position_;
            if (at_end()) fail_at(start, "unterminated string");
            const char e = peek();
            ++position_;
            switch (e) {
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'v':
                    out.push_back('\v');
                    break;
                case '0':
                    if (peek() >= '0' && peek() <= '9' && !at_end()) {
                        fail_at(escape_start, "octal escapes are not allowed");
                    }
                    out.push_back('\0');
                    break;
                case 'x':
                    append_utf8(out, read_hex_digits(2));
                    break;
                case 'u':
                    append_utf8(out, read_unicode_escape());
                    break;
                case '\n':
                    break;  // line continuation
                case '\r':
                    if (peek() == '\n' && !at_end()) ++position_;
                    break;
                default:
                    if (e >= '1' && e <= '9') fail_at(escape_start, "digits cannot be escaped");
                    --position_;
                    {
                        const auto [code_point, length] = code_point_at(position_);
                        if (code_point != kLineSeparator && code_point != kParagraphSeparator) {
                            out.append(text_.substr(position_, length));
                        }
                        position_ += length;
                    }
            }
        }
    }

    bool is_identifier_start(std::size_t offset) const {
        if (offset >= text_.size()) return false;
        const char c = text_[offset];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c == '\\')
            return true;
        if (static_cast<unsigned char>(c) < 0x80) return false;
        // Letters beyond ASCII; blanks are not.
        return !is_blank_code_point(code_point_at(offset).first);
    }

    std::string read_identifier() {
        std::string out;
        bool is_first = true;
        while (!at_end()) {
            const char c = peek();
            if (c == '\\') {
                const std::size_t start = position_;
                if (peek(1) != 'u') fail("only \\u escapes are allowed in a key");
                position_ += 2;
                const std::uint32_t code_point = read_unicode_escape();
                const bool is_valid = code_point == '_' || code_point == '$' || code_point >= 0x80 ||
                                      (code_point >= 'a' && code_point <= 'z') ||
                                      (code_point >= 'A' && code_point <= 'Z') ||
                                      (!is_first && code_point >= '0' && code_point <= '9');
                if (!is_valid) fail_at(start, "the escape does not stand for an identifier character");
                append_utf8(out, code_point);
            } else if (is_identifier_start(position_) || (!is_first && c >= '0' && c <= '9')) {
                const auto [code_point, length] = code_point_at(position_);
                out.append(text_.substr(position_, length));
                position_ += length;
            } else {
                break;
            }
            is_first = false;
        }
        return out;
    }

    json::Json read_number() {
        const std::size_t start = position_;
        bool is_negative = false;
        if (peek() == '+' || peek() == '-') {
            is_negative = peek() == '-';
            ++position_;
        }
        if (is_identifier_start(position_)) {
            const std::string word = read_identifier();
            if (word == "Infinity") {
                return is_negative ? -std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::infinity();
            }
            if (word == "NaN") return std::numeric_limits<double>::quiet_NaN();
            fail_at(start, fmt::format("unexpected word '{}' after the sign", word));
        }
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
            position_ += 2;
            const std::size_t digits = position_;
            std::uint64_t value = 0;
            bool is_overflowing = false;
            double as_double = 0;
            while (!at_end() && hex_value(peek()) >= 0) {
                const auto digit = static_cast<std::uint64_t>(hex_value(peek()));
                is_overflowing |= value > (std::numeric_limits<std::uint64_t>::max() >> 4);
                value = (value << 4) | digit;
                as_double = as_double * 16 + static_cast<double>(digit);
                ++position_;
            }
            if (position_ == digits) fail_at(start, "expected hexadecimal digits after '0x'");
            check_number_end(start);
            return integer_value(is_negative, is_overflowing, value, as_double);
        }
        const std::size_t digits = position_;
        if (peek() == '0' && peek(1) >= '0' && peek(1) <= '9')
            fail_at(start, "leading zeros are not allowed");
        while (!at_end() && peek() >= '0' && peek() <= '9') ++position_;
        bool is_integer = true;
        bool has_digits = position_ > digits;
        if (!at_end() && peek() == '.') {
            is_integer = false;
            ++position_;
            const std::size_t fraction = position_;
            while (!at_end() && peek() >= '0' && peek() <= '9') ++position_;
            has_digits |= position_ > fraction;
        }
        if (!has_digits) fail_at(start, "expected digits in the number");
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_integer = false;
            ++position_;
            if (peek() == '+' || peek() == '-') ++position_;
            const std::size_t exponent = position_;
            while (!at_end() && peek() >= '0' && peek() <= '9') ++position_;
            if (position_ == exponent) fail_at(start, "expected digits in the exponent");
        }
        check_number_end(start);
        const std::string literal(text_.substr(digits, position_ - digits));
        if (is_integer) {
            std::uint64_t value = 0;
            bool is_overflowing = false;
            for (char c : literal) {
                const auto digit = static_cast<std::uint64_t>(c - '0');
                is_overflowing |= value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10;
                value = value * 10 + digit;
            }
            return integer_value(is_negative, is_overflowing, value, std::strtod(literal.c_str(), nullptr));
        }
        const double value = std::strtod(literal.c_str(), nullptr);
        return is_negative ? -value : value;
    }

    void check_number_end(std::size_t start) {
        if (is_identifier_start(position_) || (peek() >= '0' && peek() <= '9' && !at_end()) ||
            (peek() == '.' && !at_end())) {
            fail_at(start, "malformed number");
        }
    }

    static json::Json integer_value(bool is_negative, bool is_overflowing, std::uint64_t value,
                                    double as_double) {
        constexpr auto kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (!is_overflowing && !is_negative && value <= kMaxPositive) return static_cast<std::int64_t>(value);
        if (!is_overflowing && is_negative && value <= kMaxPositive + 1) {
            return value == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(value);
        }
        if (!is_overflowing && !is_negative) return value;
        return is_negative ? -as_double : as_double;
    }

    std::string_view text_;
    std::size_t position_ = 0;
};

}  // namespace

ParseError::ParseError(std::string reason, std::size_t line, std::size_t column)
    : ValueError(fmt::format("Invalid JSON5 at line {}, column {}: {}", line, column, reason)),
      reason_(std::move(reason)),
      line_(line),
      column_(column) {}

json::Json parse(std::string_view text) {
    return Reader(text).read_document();
}

json::Json parse_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw MissingFileError("Cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return parse(text.str());
    } catch (const ParseError& error) {
        throw ParseError(fmt::format("{} (in {})", error.reason(), path.string()), error.line(),
                         error.column());
    }
}

}  // namespace drovanel::json5
