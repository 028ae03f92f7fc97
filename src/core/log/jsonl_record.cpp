#include "core/log/jsonl_record.hpp"

#include <algorithm>
#include <bit>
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

#include "core/text/json_escape.hpp"
#include "core/text/utf8.hpp"

namespace drovanel::jsonl_record_detail {

// The inside of a JSON string; non-ASCII text is written as it is once it is known to be valid UTF-8.
void append_json_body(std::string& out, std::string_view text) {
    // Plain ASCII runs are copied as they are; only the rare other bytes take a slower path.
    const auto plain = plain_json_prefix_length(text);
    out.append(text.data(), plain);
    const auto rest = text.substr(plain);
    if (!rest.empty()) {
        const bool is_ascii = std::all_of(rest.begin(), rest.end(),
                                          [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (is_ascii) {
            append_json_escaped(out, rest);
        } else {
            append_json_escaped(out, decode_utf8_lossy(rest));
        }
    }
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    append_json_body(out, text);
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
void append_elapsed_repr(std::string& out, std::chrono::nanoseconds elapsed) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    if (micros < 0) {
        const auto total_seconds = micros / 1'000'000;
        fmt::format_to(std::back_inserter(out), "{}:{:02}:{:02}.{:06}", total_seconds / 3600,
                       (total_seconds / 60) % 60, total_seconds % 60, micros % 1'000'000);
        return;
    }
    const auto total = static_cast<std::uint64_t>(micros);
    const auto total_seconds = total / 1'000'000;
    const fmt::format_int hours(total_seconds / 3600);
    char text[32];
    char* at = std::copy(hours.data(), hours.data() + hours.size(), text);
    *at++ = ':';
    at = log_detail::write_digits(at, (total_seconds / 60) % 60, 2);
    *at++ = ':';
    at = log_detail::write_digits(at, total_seconds % 60, 2);
    *at++ = '.';
    at = log_detail::write_digits(at, total % 1'000'000, 6);
    out.append(text, static_cast<std::size_t>(at - text));
}

// "YYYY-MM-DD HH:MM:SS.ffffff+HH:MM" in local time.
void append_local_time_repr(std::string& out, std::chrono::system_clock::time_point time) {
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
        fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}{}{:02}:{:02}",
                       year, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       fraction, sign, absolute_offset / 60, absolute_offset % 60);
        return;
    }
    char text[40];
    char* at = log_detail::write_digits(text, static_cast<std::uint64_t>(year), 4);
    *at++ = '-';
    at = log_detail::write_digits(at, static_cast<std::uint64_t>(local.tm_mon + 1), 2);
    *at++ = '-';
    at = log_detail::write_digits(at, static_cast<std::uint64_t>(local.tm_mday), 2);
    *at++ = ' ';
    at = log_detail::write_time_of_day(at, local, static_cast<std::uint64_t>(fraction), 6);
    *at++ = sign;
    at = log_detail::write_digits(at, static_cast<std::uint64_t>(absolute_offset / 60), 2);
    *at++ = ':';
    at = log_detail::write_digits(at, static_cast<std::uint64_t>(absolute_offset % 60), 2);
    out.append(text, static_cast<std::size_t>(at - text));
}

// The record's fields that depend only on the source file, written once per file and thread:
// `,"file":{"name":..,"path":..}` and `,"module":..,"name":..`, kept as one text split by a NUL
// (which a JSON text cannot hold unescaped).
std::string source_file_fields_of(std::string_view path) {
    std::string fields = R"(,"file":{"name":)";
    append_json_string(fields, file_name(path));
    fields += R"(,"path":)";
    append_json_string(fields, path);
    fields += '}';
    fields += '\0';
    fields += R"(,"module":)";
    append_json_string(fields, file_stem(path));
    fields += R"(,"name":)";
    append_json_string(fields, dotted_module_path_of(path));
    return fields;
}

struct SourceFileFields {
    std::string_view file;
    std::string_view module;
};

SourceFileFields source_file_fields(std::string_view path) {
    const std::string_view fields = log_detail::per_thread_path_text(path, &source_file_fields_of);
    const auto split = fields.find('\0');
    return {fields.substr(0, split), fields.substr(split + 1)};
}

const std::string& process_name() {
    static const std::string name = program_invocation_short_name;
    return name;
}

}  // namespace drovanel::jsonl_record_detail

namespace drovanel::log {

std::string format_jsonl_record(const Record& record) {
    std::string out;
    out.reserve(1024);
    append_jsonl_record(out, record);
    return out;
}

void append_jsonl_record(std::string& out, const Record& record) {
    using namespace jsonl_record_detail;  // NOLINT(google-build-using-namespace): function scope only
    using namespace std::string_view_literals;
    const auto [file_fields, module_fields] = source_file_fields(record.location.file);

    out += R"({"text":")"sv;
    log_detail::append_text(out, record, false, &append_json_body);
    out += R"(\n","record":{"elapsed":{"repr":")"sv;
    append_elapsed_repr(out, record.elapsed);
    out += R"(","seconds":)"sv;
    append_double(out, std::chrono::duration<double>(record.elapsed).count());
    if (record.exception) {
        out += R"(},"exception":{"type":)"sv;
        append_json_string(out, record.exception->type);
        out += R"(,"value":)"sv;
        append_json_string(out, record.exception->value);
        out += record.exception->traceback.empty() ? R"(,"traceback":false})"sv : R"(,"traceback":true})"sv;
    } else {
        out += R"(},"exception":null)"sv;
    }
    out += R"(,"extra":)"sv;
    append_fields(out, record.extra);
    out += file_fields;
    out += R"(,"function":)"sv;
    append_json_string(out, record.location.function);
    out += R"(,"level":{"icon":")"sv;
    out += level_icon(record.level.name);  // known UTF-8, nothing to escape
    out += R"(","name":)"sv;
    append_json_string(out, record.level.name);
    out += R"(,"no":)"sv;
    append_integer(out, record.level.no);
    out += R"(},"line":)"sv;
    append_integer(out, record.location.line);
    out += R"(,"message":)"sv;
    append_json_string(out, record.message);
    out += module_fields;
    out += R"(,"process":{"id":)"sv;
    append_integer(out, record.process_id);
    out += R"(,"name":)"sv;
    append_json_string(out, process_name());
    out += R"(},"thread":{"id":)"sv;
    append_integer(out, record.thread_id);
    out += R"(,"name":)"sv;
    append_json_string(out, record.thread_name);
    out += R"(},"time":{"repr":")"sv;
    append_local_time_repr(out, record.time);
    out += R"(","timestamp":)"sv;
    append_double(out, std::chrono::duration<double>(record.time.time_since_epoch()).count());
    out += "}}}\n"sv;
}

}  // namespace drovanel::log
