#include "services/config_service/dotenv.hpp"

#include <cstddef>
#include <optional>

#include <fmt/format.h>

#include "core/errors/errors.hpp"

namespace drovanel {
namespace dotenv_detail {

struct Entry {
    std::string name;
    std::string value;
    std::size_t begin = 0;  // first byte of the entry's line
    std::size_t end = 0;    // past its last line's line break (or the end of the text)
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::vector<Entry> entries() {
        std::vector<Entry> found;
        while (position_ < text_.size()) {
            const std::size_t line_begin = position_;
            is_unterminated_ = false;
            std::optional<Entry> entry = read_entry();
            if (is_unterminated_) unterminated_lines_.push_back(line_begin);
            skip_rest_of_line();
            if (entry) {
                entry->begin = line_begin;
                entry->end = position_;
                found.push_back(std::move(*entry));
            }
        }
        return found;
    }

  private:
    bool at_end() const { return position_ >= text_.size(); }
    char peek() const { return text_[position_]; }
    void skip_blanks() {
        while (!at_end() && is_blank(peek())) ++position_;
    }
    void skip_rest_of_line() {
        while (!at_end() && peek() != '\n') ++position_;
        if (!at_end()) ++position_;
    }

    std::optional<Entry> read_entry() {
        skip_blanks();
        if (at_end() || peek() == '\n' || peek() == '#') return std::nullopt;
        if (text_.substr(position_).starts_with("export") && position_ + 6 < text_.size() &&
            is_blank(text_[position_ + 6])) {
            position_ += 6;
            skip_blanks();
        }
        Entry entry;
        while (!at_end() && peek() != '=' && peek() != '\n' && !is_blank(peek()))
            entry.name += text_[position_++];
        skip_blanks();
        if (entry.name.empty() || at_end() || peek() != '=') return std::nullopt;
        ++position_;
        skip_blanks();
        if (!at_end() && (peek() == '\'' || peek() == '"')) {
            std::optional<std::string> value = read_quoted(peek());
            if (!value) return std::nullopt;
            entry.value = std::move(*value);
        } else {
            entry.value = read_unquoted();
        }
        return entry;
    }

    // From the opening quote to the closing one; none when the text ends first.
    std::optional<std::string> read_quoted(char quote) {
        const std::size_t start = position_;
        ++position_;
        std::string value;
        while (!at_end()) {
            const char c = text_[position_++];
            if (c == quote) return value;
            if (c == '\\' && !at_end()) {
                const char next = peek();
                if (quote == '\'') {
                    if (next == '\\' || next == '\'') {
                        value += next;
                        ++position_;
                        continue;
                    }
                } else {
                    const char* decoded = nullptr;
                    switch (next) {
                        case 'n':
                            decoded = "\n";
                            break;
                        case 'r':
                            decoded = "\r";
                            break;
                        case 't':
                            decoded = "\t";
                            break;
                        case '\\':
                            decoded = "\\";
                            break;
                        case '"':
                            decoded = "\"";
                            break;
                        case '\'':
                            decoded = "'";
                            break;
                        default:
                            break;
                    }
                    if (decoded != nullptr) {
                        value += decoded;
                        ++position_;
                        continue;
                    }
                }
            }
            value += c;
        }
        // Unterminated: the entry is only its first line, which is no entry.
        position_ = start;
        is_unterminated_ = true;
        return std::nullopt;
    }

    std::string read_unquoted() {
        const std::size_t start = position_;
        while (!at_end() && peek() != '\n') {
            if (peek() == '#' && position_ > start && is_blank(text_[position_ - 1])) break;
            ++position_;
        }
        std::string_view value = text_.substr(start, position_ - start);
        while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
        return std::string(value);
    }

  public:
    // Where the lines start whose quoted value never closes (read after `entries`).
    const std::vector<std::size_t>& unterminated_lines() const { return unterminated_lines_; }

  private:
    std::string_view text_;
    std::size_t position_ = 0;
    bool is_unterminated_ = false;
    std::vector<std::size_t> unterminated_lines_;
};

// A line whose quoted value never closes is no entry, but a quote written after it would close it
// and swallow everything between: such lines become comments, which read the same (as nothing).
std::string neutralise_unterminated_quotes(std::string_view text) {
    Reader reader(text);
    reader.entries();
    std::string result(text);
    const auto& lines = reader.unterminated_lines();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) result.insert(*line, "# ");
    return result;
}

bool is_plain(std::string_view value) {
    if (value.empty()) return false;
    for (const char c : value) {
        const bool is_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!is_alnum) return false;
    }
    return true;
}

}  // namespace dotenv_detail

bool is_valid_dotenv_name(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool is_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool is_digit = c >= '0' && c <= '9';
        if (!is_letter && !(is_digit && i > 0)) return false;
    }
    return true;
}

std::string dotenv_line(std::string_view name, std::string_view value) {
    std::string line(name);
    line += '=';
    if (dotenv_detail::is_plain(value)) {
        line += value;
    } else {
        line += '\'';
        for (const char c : value) {
            if (c == '\\' || c == '\'') line += '\\';
            line += c;
        }
        line += '\'';
    }
    line += '\n';
    return line;
}

DotenvPairs parse_dotenv(std::string_view text) {
    DotenvPairs pairs;
    for (auto& entry : dotenv_detail::Reader(text).entries()) {
        pairs.emplace_back(std::move(entry.name), std::move(entry.value));
    }
    return pairs;
}

std::string set_dotenv_values(std::string_view text, const DotenvPairs& values) {
    std::string result = dotenv_detail::neutralise_unterminated_quotes(text);
    for (const auto& [name, value] : values) {
        // The name goes into the file unquoted: anything else could change other entries.
        if (!is_valid_dotenv_name(name)) throw ValueError(fmt::format("Invalid secret name: {:?}", name));
        const std::string line = dotenv_line(name, value);
        const auto entries = dotenv_detail::Reader(result).entries();
        std::string next;
        std::size_t copied = 0;
        bool is_replaced = false;
        for (const auto& entry : entries) {
            if (entry.name != name) continue;
            next.append(result, copied, entry.begin - copied);
            if (!is_replaced) next += line;
            is_replaced = true;
            copied = entry.end;
        }
        next.append(result, copied, std::string::npos);
        if (!is_replaced) {
            if (!next.empty() && next.back() != '\n') next += '\n';
            next += line;
        }
        result = std::move(next);
    }
    return result;
}

}  // namespace drovanel
