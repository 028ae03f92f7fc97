#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace drovanel {

// Every time in a record: UTC, microsecond precision.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

Timestamp get_current_time();

// ISO 8601 with the offset: "2026-12-14T13:57:18.123456+00:00".
std::string format_iso8601(Timestamp time);

// The same text written to `out`, which has room for kIso8601MaxSize characters; returns its length.
inline constexpr std::size_t kIso8601MaxSize = 48;
std::size_t format_iso8601_to(char* out, Timestamp time);

// Reads ISO 8601 with "Z" or a "+HH:MM"/"-HH:MM" offset (a time without one is taken as UTC),
// up to nine fraction digits (cut to microseconds). Absent when the text is no such time, or when
// the time in UTC falls outside the years 0001-9999 (it could not be written back as it was read).
std::optional<Timestamp> parse_iso8601(std::string_view text);

}  // namespace drovanel
