#include "core/log/jsonl_record.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <unordered_map>

#include <errno.h>
#include <fmt/compile.h>
#include <time.h>

#include "core/text/utf8.hpp"

namespace drovanel::jsonl_record_detail {

bool needs_escape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

void append_escaped(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (run < text.size() && !needs_escape(static_cast<unsigned char>(text[run]))) ++run;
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

// A JSON string; non-ASCII text is written as it is once it is known to be valid UTF-8.
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    // Plain ASCII runs are copied as they are; only the rare other bytes take a slower path.
    std::size_t plain = 0;
    while (plain < text.size()) {
        const auto c = static_cast<unsigned char>(text[plain]);
        if (c >= 0x80 || needs_escape(c)) break;
        ++plain;
    }
    out.append(text.data(), plain);
    const auto rest = text.substr(plain);
    if (!rest.empty()) {
        const bool is_ascii = std::all_of(rest.begin(), rest.end(),
                                          [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (is_ascii) {
            append_escaped(out, rest);
        } else {
            append_escaped(out, decode_utf8_lossy(rest));
        }
    }
    out += '"';
}

void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[32];
    const auto end = fmt::format_to_n(buffer, sizeof(buffer), FMT_COMPILE("{}"), value).out;
    out.append(buffer, end);
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
    const fmt::format_int text(value);
    out.append(text.data(), text.size());
}

void append_value(std::string& out, const log::Value& value);

void append_fields(std::string& out, const log::FieldList& fields) {
    out += '{';
    bool is_first = true;
    for (const auto& field : fields) {
        if (!is_first) out += ',';
        is_first = false;
        append_json_string(out, field.name);
        out += ':';
        append_value(out, field.value);
    }
    out += '}';
}

void append_value(std::string& out, const log::Value& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                append_integer(out, v);
            } else if constexpr (std::is_same_v<T, double>) {
                append_double(out, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                append_json_string(out, v);
            } else {
                if (v) {
                    append_fields(out, *v);
                } else {
                    out += "{}";
                }
            }
        },
        value);
}

std::string_view level_icon(std::string_view level_name) {
    if (level_name == "TRACE") return "\xE2\x9C\x8F\xEF\xB8\x8F";     // pencil
    if (level_name == "DEBUG") return "\xF0\x9F\x90\x9E";             // lady beetle
    if (level_name == "INFO") return "\xE2\x84\xB9\xEF\xB8\x8F";      // information
    if (level_name == "SUCCESS") return "\xE2\x9C\x85";               // check mark
    if (level_name == "WARNING") return "\xE2\x9A\xA0\xEF\xB8\x8F";   // warning sign
    if (level_name == "ERROR") return "\xE2\x9D\x8C";                 // cross mark
    if (level_name == "CRITICAL") return "\xE2\x98\xA0\xEF\xB8\x8F";  // skull and crossbones
    return " ";
}

std::string_view file_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view file_stem(std::string_view path) {
    auto name = file_name(path);
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

// "core.log.log" for ".../src/core/log/log.cpp": the path below the source root, dotted.
std::string dotted_module_path_of(std::string_view path) {
    std::string text(path);
    if (const auto root = text.rfind("/src/"); root != std::string::npos) {
        text.erase(0, root + 5);
    } else if (text.starts_with("src/")) {
        text.erase(0, 4);
    } else {
        text = std::string(file_name(path));
    }
    if (const auto dot = text.rfind('.');
        dot != std::string::npos && text.find('/', dot) == std::string::npos) {
        text.erase(dot);
    }
    for (auto& c : text) {
        if (c == '/') c = '.';
    }
    return text;
}

// "H:MM:SS.ffffff", hours not limited to a day.
std::string elapsed_repr(std::chrono::nanoseconds elapsed) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    if (micros < 0) {
        const auto total_seconds = micros / 1'000'000;
        return fmt::format("{}:{:02}:{:02}.{:06}", total_seconds / 3600, (total_seconds / 60) % 60,
                           total_seconds % 60, micros % 1'000'000);
    }
    const auto total = static_cast<std::uint64_t>(micros);
    const auto total_seconds = total / 1'000'000;
    std::string text;
    const fmt::format_int hours(total_seconds / 3600);
    text.append(hours.data(), hours.size());
    text += ':';
    log_detail::append_digits(text, (total_seconds / 60) % 60, 2);
    text += ':';
    log_detail::append_digits(text, total_seconds % 60, 2);
    text += '.';
    log_detail::append_digits(text, total % 1'000'000, 6);
    return text;
}

// "YYYY-MM-DD HH:MM:SS.ffffff+HH:MM" in local time.
std::string local_time_repr(std::chrono::system_clock::time_point time) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    auto seconds = micros / 1'000'000;
    auto fraction = micros % 1'000'000;
    if (fraction < 0) {
        fraction += 1'000'000;
        seconds -= 1;
    }
    const std::tm& local = log_detail::local_time(static_cast<std::time_t>(seconds));
    const long offset_minutes = local.tm_gmtoff / 60;
    const char sign = offset_minutes < 0 ? '-' : '+';
    const long absolute_offset = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    const int year = local.tm_year + 1900;
    if (year < 0 || year > 9999) {
        return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}{}{:02}:{:02}", year, local.tm_mon + 1,
                           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, fraction, sign,
                           absolute_offset / 60, absolute_offset % 60);
    }
    std::string text;
    text.reserve(32);
    log_detail::append_digits(text, static_cast<std::uint64_t>(year), 4);
    text += '-';
    log_detail::append_digits(text, static_cast<std::uint64_t>(local.tm_mon + 1), 2);
    text += '-';
    log_detail::append_digits(text, static_cast<std::uint64_t>(local.tm_mday), 2);
    text += ' ';
    log_detail::append_time_of_day(text, local, static_cast<std::uint64_t>(fraction), 6);
    text += sign;
    log_detail::append_digits(text, static_cast<std::uint64_t>(absolute_offset / 60), 2);
    text += ':';
    log_detail::append_digits(text, static_cast<std::uint64_t>(absolute_offset % 60), 2);
    return text;
}

// The same, kept per thread per source file.
const std::string& dotted_module_path(std::string_view path) {
    return log_detail::per_thread_path_text(path, &dotted_module_path_of);
}

const std::string& process_name() {
    static const std::string name = program_invocation_short_name;
    return name;
}

void append_key(std::string& out, std::string_view key) {
    out += '"';
    out += key;
    out += "\":";
}

}  // namespace drovanel::jsonl_record_detail

namespace drovanel::log {

std::string format_jsonl_record(const Record& record) {
    using namespace jsonl_record_detail;  // NOLINT(google-build-using-namespace): function scope only
    std::string out;
    out.reserve(1024);

    std::string text = format_text(record, false);
    text += '\n';
    out += "{\"text\":";
    append_json_string(out, text);

    out += ",\"record\":{";
    append_key(out, "elapsed");
    out += "{\"repr\":";
    append_json_string(out, elapsed_repr(record.elapsed));
    out += ",\"seconds\":";
    append_double(out, std::chrono::duration<double>(record.elapsed).count());
    out += '}';

    out += ',';
    append_key(out, "exception");
    if (record.exception) {
        out += "{\"type\":";
        append_json_string(out, record.exception->type);
        out += ",\"value\":";
        append_json_string(out, record.exception->value);
        out += ",\"traceback\":";
        out += record.exception->traceback.empty() ? "false" : "true";
        out += '}';
    } else {
        out += "null";
    }

    out += ',';
    append_key(out, "extra");
    append_fields(out, record.extra);

    const std::string_view file = record.location.file;
    out += ',';
    append_key(out, "file");
    out += "{\"name\":";
    append_json_string(out, file_name(file));
    out += ",\"path\":";
    append_json_string(out, record.location.file);
    out += '}';

    out += ',';
    append_key(out, "function");
    append_json_string(out, record.location.function);

    out += ',';
    append_key(out, "level");
    out += "{\"icon\":";
    append_json_string(out, level_icon(record.level.name));
    out += ",\"name\":";
    append_json_string(out, record.level.name);
    out += ",\"no\":";
    append_integer(out, record.level.no);
    out += '}';

    out += ',';
    append_key(out, "line");
    append_integer(out, record.location.line);

    out += ',';
    append_key(out, "message");
    append_json_string(out, record.message);

    out += ',';
    append_key(out, "module");
    append_json_string(out, file_stem(file));

    out += ',';
    append_key(out, "name");
    append_json_string(out, dotted_module_path(file));

    out += ',';
    append_key(out, "process");
    out += "{\"id\":";
    append_integer(out, record.process_id);
    out += ",\"name\":";
    append_json_string(out, process_name());
    out += '}';

    out += ',';
    append_key(out, "thread");
    out += "{\"id\":";
    append_integer(out, record.thread_id);
    out += ",\"name\":";
    append_json_string(out, record.thread_name);
    out += '}';

    out += ',';
    append_key(out, "time");
    out += "{\"repr\":";
    append_json_string(out, local_time_repr(record.time));
    out += ",\"timestamp\":";
    append_double(out, std::chrono::duration<double>(record.time.time_since_epoch()).count());
    out += "}}}\n";
    return out;
}

}  // namespace drovanel::log
