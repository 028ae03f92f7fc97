#include "database/models/duration.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/models/json.hpp"

namespace drovanel {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerMinute = 60 * kMicrosPerSecond;
constexpr std::int64_t kMicrosPerHour = 60 * kMicrosPerMinute;
constexpr std::int64_t kMicrosPerDay = 24 * kMicrosPerHour;
constexpr std::int64_t kMicrosPerWeek = 7 * kMicrosPerDay;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Adds `count` units of `unit` microseconds to `total`; false beyond `limit`.
bool add_units(std::uint64_t& total, std::uint64_t count, std::int64_t unit, std::uint64_t limit) {
    const auto size = static_cast<std::uint64_t>(unit);
    if (count > limit / size) return false;
    const std::uint64_t amount = count * size;
    if (total > limit - amount) return false;
    total += amount;
    return true;
}

}  // namespace

std::string format_iso8601_duration(std::chrono::microseconds value) {
    std::int64_t micros = value.count();
    std::string out;
    // The most negative value has no positive counterpart: write it through unsigned arithmetic.
    std::uint64_t rest =
        micros < 0 ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
    if (micros < 0) out.push_back('-');
    out.push_back('P');
    const std::uint64_t days = rest / kMicrosPerDay;
    rest %= kMicrosPerDay;
    if (days != 0) out += fmt::format("{}D", days);
    if (rest != 0 || days == 0) {
        out.push_back('T');
        const std::uint64_t hours = rest / kMicrosPerHour;
        rest %= kMicrosPerHour;
        const std::uint64_t minutes = rest / kMicrosPerMinute;
        rest %= kMicrosPerMinute;
        const std::uint64_t seconds = rest / kMicrosPerSecond;
        const std::uint64_t fraction = rest % kMicrosPerSecond;
        if (hours != 0) out += fmt::format("{}H", hours);
        if (minutes != 0) out += fmt::format("{}M", minutes);
        if (fraction != 0) {
            std::string digits = fmt::format("{:06}", fraction);
            digits.erase(digits.find_last_not_of('0') + 1);
            out += fmt::format("{}.{}S", seconds, digits);
        } else if (seconds != 0 || (hours == 0 && minutes == 0)) {
            out += fmt::format("{}S", seconds);
        }
    }
    return out;
}

std::optional<std::chrono::microseconds> parse_iso8601_duration(std::string_view text) {
    std::size_t at = 0;
    const bool is_negative = at < text.size() && text[at] == '-';
    if (is_negative) ++at;
    // A negative span reaches one microsecond further than a positive one.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (is_negative ? 1 : 0);
    if (at >= text.size() || text[at] != 'P') return std::nullopt;
    ++at;
    std::uint64_t total = 0;
    bool is_time_part = false;
    bool has_component = false;
    bool has_time_component = false;
    // Designators must come in this order, each at most once.
    std::string_view date_order = "WD";
    std::string_view time_order = "HMS";
    std::size_t next_date = 0;
    std::size_t next_time = 0;
    while (at < text.size()) {
        if (text[at] == 'T') {
            if (is_time_part) return std::nullopt;
            is_time_part = true;
            ++at;
            continue;
        }
        std::uint64_t number = 0;
        std::size_t digits = 0;
        while (at < text.size() && is_digit(text[at])) {
            if (number > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
            number = number * 10 + static_cast<std::uint64_t>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || at >= text.size()) return std::nullopt;
        std::uint64_t fraction_micros = 0;
        if (text[at] == '.' || text[at] == ',') {
            if (!is_time_part) return std::nullopt;
            ++at;
            std::size_t fraction_digits = 0;
            while (at < text.size() && is_digit(text[at])) {
                if (fraction_digits < 6)
                    fraction_micros = fraction_micros * 10 + static_cast<std::uint64_t>(text[at] - '0');
                ++fraction_digits;
                ++at;
            }
            if (fraction_digits == 0 || fraction_digits > 9 || at >= text.size() || text[at] != 'S') {
                return std::nullopt;
            }
            for (std::size_t i = fraction_digits; i < 6; ++i) fraction_micros *= 10;
        }
        const char designator = text[at++];
        std::int64_t unit = 0;
        if (!is_time_part) {
            std::size_t position = date_order.find(designator, next_date);
            if (position == std::string_view::npos) return std::nullopt;
            next_date = position + 1;
            unit = designator == 'W' ? kMicrosPerWeek : kMicrosPerDay;
        } else {
            std::size_t position = time_order.find(designator, next_time);
            if (position == std::string_view::npos) return std::nullopt;
            next_time = position + 1;
            unit = designator == 'H'   ? kMicrosPerHour
                   : designator == 'M' ? kMicrosPerMinute
                                       : kMicrosPerSecond;
            has_time_component = true;
        }
        if (!add_units(total, number, unit, limit) || !add_units(total, fraction_micros, 1, limit)) {
            return std::nullopt;
        }
        has_component = true;
    }
    if (!has_component || (is_time_part && !has_time_component)) return std::nullopt;
    // Through unsigned arithmetic: the most negative value has no positive counterpart.
    return std::chrono::microseconds(static_cast<std::int64_t>(is_negative ? 0 - total : total));
}

namespace json {

Json Traits<IsoDuration>::dump(const IsoDuration& value, const DumpOptions& /*options*/) {
    return format_iso8601_duration(value);
}

void Traits<IsoDuration>::write(TextWriter& out, const IsoDuration& value, const DumpOptions& /*options*/) {
    out.string(format_iso8601_duration(value));
}

IsoDuration Traits<IsoDuration>::load(const Json& json, LoadContext& context) {
    context.expect(json.is_string(), "a string", json);
    auto value = parse_iso8601_duration(json.get_ref<const std::string&>());
    if (!value) context.fail("Input should be a valid duration in ISO 8601 form (\"PT10M\", \"P1D\")");
    return *value;
}

Json Traits<IsoDuration>::json_schema() {
    return {{"format", "duration"}, {"type", "string"}};
}

}  // namespace json
}  // namespace drovanel
