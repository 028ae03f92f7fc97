#include "config/toml_document.hpp"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

// toml++ checks its own state with assertions that would abort (or, under NDEBUG, become
// assumptions the compiler may act on) on some malformed files. Here they throw in every build
// type, so such a file is only invalid TOML. Only this file includes toml++.
namespace drovanel::toml_document_detail {
struct TomlAssertionFailure {
    const char* expression;
};
}  // namespace drovanel::toml_document_detail
#define TOML_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : throw ::drovanel::toml_document_detail::TomlAssertionFailure{#expr})
#pragma push_macro("NDEBUG")
#undef NDEBUG
// Some checks sit in noexcept functions, where a failure still ends the process as before.
#pragma GCC diagnostic push
#if defined(__clang__)
#pragma GCC diagnostic ignored "-Wexceptions"
#else
#pragma GCC diagnostic ignored "-Wterminate"
#endif
#include <toml++/toml.h>
#pragma GCC diagnostic pop
#pragma pop_macro("NDEBUG")
#include <cassert>  // again, so that assert follows NDEBUG as before

#include "core/models/json.hpp"

namespace drovanel {
namespace toml_document_detail {

// Far deeper than any configuration; toml++ (and the copy below) recurse once per level.
constexpr std::size_t kMaxTomlNesting = 128;

// Refuses, before toml++ sees them, two kinds of text it does not survive: nesting deep enough to
// exhaust the stack, and a non-ASCII character outside strings and comments (toml++ 3.3 reaches
// unreachable code on some; TOML allows them only inside quotes and comments anyway). The depth
// counted is an upper bound: every dotted-key segment, "=", "[" and "{" adds one level.
void check_toml_shape(std::string_view text) {
    std::size_t line = 1;
    std::size_t header_depth = 0;   // of the current [table] or [[array]]
    std::size_t depth = 0;          // at this point of the current statement
    std::vector<std::size_t> open;  // depth at each open "[" or "{" of a value
    bool is_statement_start = true;
    const auto deeper = [&](std::size_t levels) {
        depth += levels;
        if (depth > kMaxTomlNesting)
            throw InvalidTomlError(
                fmt::format("line {}: nested deeper than {} levels", line, kMaxTomlNesting));
    };
    // Skips a string opening at `index`; returns the index of its last character.
    const auto skip_string = [&](std::size_t index) {
        const char quote = text[index];
        const bool is_multiline = text.substr(index, 3) == std::string(3, quote);
        std::size_t at = index + (is_multiline ? 3 : 1);
        while (at < text.size()) {
            const char c = text[at];
            if (quote == '"' && c == '\\') {
                if (is_multiline) {
                    // toml++ asks whether what follows the backslash (and the whitespace a
                    // line-ending backslash trims) is whitespace: on a non-ASCII character it
                    // reaches unreachable code.
                    std::size_t next = at + 1;
                    while (next < text.size() && (text[next] == ' ' || text[next] == '\t' ||
                                                  text[next] == '\r' || text[next] == '\n')) {
                        if (text[next] == '\n') ++line;
                        ++next;
                    }
                    if (next < text.size() && static_cast<unsigned char>(text[next]) >= 0x80)
                        throw InvalidTomlError(fmt::format(
                            "line {}: a non-ASCII character after a backslash in a multi-line string", line));
                    if (next > at + 1) {
                        at = next;
                        continue;
                    }
                }
                at += 2;
                continue;
            }
            if (c == '\n') {
                if (!is_multiline) return at - 1;  // unterminated: toml++ reports it
                ++line;
            }
            if (c == quote && (!is_multiline || text.substr(at, 3) == std::string(3, quote))) {
                if (!is_multiline) return at;
                at += 3;
                // Up to two more quotes belong to the string: """a"""" ends in a quote.
                for (int extra = 0; extra < 2 && at < text.size() && text[at] == quote; ++extra) ++at;
                return at - 1;
            }
            ++at;
        }
        return text.size() - 1;
    };
    // TOML allows no control character but tab and line ends anywhere, not even in strings; toml++
    // meets some in states that then ask the faulty question above.
    for (std::size_t index = 0; index < text.size(); ++index) {
        const auto c = static_cast<unsigned char>(text[index]);
        if (c == '\n') ++line;
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
            throw InvalidTomlError(fmt::format("line {}: a control character (U+{:04X})", line, c));
    }
    line = 1;
    const std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // a byte-order mark
    for (std::size_t index = start; index < text.size(); ++index) {
        const char c = text[index];
        if (c == '"' || c == '\'') {
            index = skip_string(index);
            is_statement_start = false;
        } else if (c == '#') {
            while (index + 1 < text.size() && text[index + 1] != '\n') ++index;
        } else if (c == '\n') {
            ++line;
            if (open.empty()) {
                depth = header_depth;
                is_statement_start = true;
            }
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            throw InvalidTomlError(fmt::format(
                "line {}: a non-ASCII character outside quotes (a bare key holds only ASCII letters, digits, "
                "'_' and '-'; quote other keys)",
                line));
        } else if (c == '[' && is_statement_start && open.empty()) {
            // A table header: its depth counts from the root.
            depth = 0;
            const bool is_array_of_tables = text.substr(index, 2) == "[[";
            if (is_array_of_tables) ++index;
            deeper(is_array_of_tables ? 2 : 1);
            is_statement_start = false;
        } else if (c == '.') {
            deeper(1);
        } else if (c == '=') {
            deeper(1);
            is_statement_start = false;
        } else if (c == '[' || c == '{') {
            deeper(1);
            open.push_back(depth);
            is_statement_start = false;
        } else if (c == ',' && !open.empty()) {
            depth = open.back();
        } else if ((c == ']' || c == '}') && !open.empty()) {
            open.pop_back();
            depth = open.empty() ? depth : open.back();
        } else if (c == ']' && open.empty()) {
            header_depth = depth;  // the end of a header (the second "]" of "[[...]]" changes nothing)
        } else if (c != ' ' && c != '\t' && c != '\r') {
            is_statement_start = false;
        }
    }
}

// A table's entries in the text's order (toml++ keeps them sorted by key).
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_text_order(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [key, item] : table) entries.emplace_back(&key, &item);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& left, const auto& right) {
        const toml::source_position& a = left.first->source().begin;
        const toml::source_position& b = right.first->source().begin;
        return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
    return entries;
}

// An object's entries, to append keys it does not hold yet: its own insertion looks for the key
// first, which made a table of many keys quadratic. A TOML table's keys are unique. Its entries'
// keys are const, so growing copies them: reserve first.
json::Json::object_t::Container& object_entries(json::Json& object) {
    return static_cast<json::Json::object_t::Container&>(object.get_ref<json::Json::object_t&>());
}

json::Json to_json(const toml::node& node) {
    if (const auto* table = node.as_table()) {
        json::Json object = json::Json::object();
        auto& entries = object_entries(object);
        entries.reserve(table->size());
        for (const auto& [key, item] : entries_in_text_order(*table))
            entries.emplace_back(std::string(key->str()), to_json(*item));
        return object;
    }
    if (const auto* array = node.as_array()) {
        json::Json items = json::Json::array();
        for (const auto& item : *array) items.push_back(to_json(item));
        return items;
    }
    if (const auto* text = node.as_string()) return text->get();
    if (const auto* integer = node.as_integer()) return integer->get();
    if (const auto* number = node.as_floating_point()) return number->get();
    if (const auto* boolean = node.as_boolean()) return boolean->get();
    std::ostringstream text;  // dates and times as TOML writes them
    node.visit([&](const auto& value) { text << value; });
    return text.str();
}

TomlKind kind_of(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return TomlKind::STRING;
        case toml::node_type::integer:
            return TomlKind::INTEGER;
        case toml::node_type::floating_point:
            return TomlKind::FLOAT;
        case toml::node_type::boolean:
            return TomlKind::BOOLEAN;
        case toml::node_type::array:
            return TomlKind::ARRAY;
        case toml::node_type::date:
            return TomlKind::DATE;
        case toml::node_type::time:
            return TomlKind::TIME;
        case toml::node_type::date_time:
            return TomlKind::DATE_TIME;
        default:
            return TomlKind::TABLE;
    }
}

}  // namespace toml_document_detail

std::string_view toml_kind_name(TomlKind kind) {
    switch (kind) {
        case TomlKind::STRING:
            return "str";
        case TomlKind::INTEGER:
            return "int";
        case TomlKind::FLOAT:
            return "float";
        case TomlKind::BOOLEAN:
            return "bool";
        case TomlKind::ARRAY:
            return "list";
        case TomlKind::TABLE:
            return "dict";
        case TomlKind::DATE:
            return "date";
        case TomlKind::TIME:
            return "time";
        case TomlKind::DATE_TIME:
            return "datetime";
    }
    return "value";
}

std::vector<TomlEntry> parse_toml_entries(std::string_view text, std::string_view source_name) {
    toml_document_detail::check_toml_shape(text);
    try {
        const toml::table document = toml::parse(text, source_name);
        std::vector<TomlEntry> entries;
        for (const auto& [key, item] : toml_document_detail::entries_in_text_order(document)) {
            entries.push_back({std::string(key->str()), toml_document_detail::kind_of(*item),
                               toml_document_detail::to_json(*item)});
        }
        return entries;
    } catch (const toml::parse_error& parse_error) {
        std::ostringstream detail;
        detail << parse_error;
        throw InvalidTomlError(detail.str(), std::current_exception());
    } catch (const toml_document_detail::TomlAssertionFailure& failure) {
        throw InvalidTomlError(fmt::format("Not TOML (the parser's check {} failed)", failure.expression));
    }
}

json::Json parse_toml_document(std::string_view text, std::string_view source_name) {
    std::vector<TomlEntry> parsed = parse_toml_entries(text, source_name);
    json::Json object = json::Json::object();
    auto& entries = toml_document_detail::object_entries(object);
    entries.reserve(parsed.size());
    for (TomlEntry& entry : parsed) entries.emplace_back(std::move(entry.key), std::move(entry.value));
    return object;
}

}  // namespace drovanel
