#pragma once

// A span of time stored as ISO 8601 duration text ("PT10M", "P1D", "PT1.5S"), to the microsecond.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/json_fwd.hpp"

namespace drovanel {

// A duration that records hold: std::chrono::microseconds with its own JSON form.
struct IsoDuration : std::chrono::microseconds {
    using std::chrono::microseconds::microseconds;
    constexpr IsoDuration(std::chrono::microseconds value)  // NOLINT(google-explicit-constructor)
        : std::chrono::microseconds(value) {}
};

// "-"? "P" [days "D"] ["T" [hours "H"] [minutes "M"] [seconds ["." up to six digits] "S"]], the
// zero parts left out; "PT0S" for no time at all.
std::string format_iso8601_duration(std::chrono::microseconds value);

// Reads that form, with weeks ("P2W") as well and up to nine fraction digits on the seconds (cut to
// microseconds). Absent for any other text (years and months have no fixed length) and for spans
// beyond what microseconds in 64 bits hold.
std::optional<std::chrono::microseconds> parse_iso8601_duration(std::string_view text);

namespace json {

template <>
struct Traits<IsoDuration> {
    static Json dump(const IsoDuration& value, const DumpOptions& options);
    static void write(TextWriter& out, const IsoDuration& value, const DumpOptions& options);
    static IsoDuration load(const Json& json, LoadContext& context);
    static Json json_schema();
};

}  // namespace json
}  // namespace drovanel
