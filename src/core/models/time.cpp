#include "core/models/time.hpp"

#include <cstring>

#include <fmt/format.h>

namespace drovanel {
namespace time_detail {

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool is_done() const { return pos_ == text_.size(); }
    std::optional<char> peek() const {
        return pos_ < text_.size() ? std::optional<char>(text_[pos_]) : std::nullopt;
    }
    bool take(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    // Exactly `count` decimal digits.
    std::optional<int> digits(int count) {
        if (pos_ + count > text_.size()) return std::nullopt;
        int value = 0;
        for (int i = 0; i < count; ++i) {
            char c = text_[pos_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        return value;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace time_detail

Timestamp get_current_time() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

namespace {

// `count` decimal digits of `value`, zero-padded.
char* put_digits(char* out, unsigned long value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + count;
}

}  // namespace

std::size_t format_iso8601_to(char* out, Timestamp time) {
    using namespace std::chrono;
    auto day = floor<days>(time);
    year_month_day date{day};
    hh_mm_ss<microseconds> clock{time - day};
    const int year = static_cast<int>(date.year());
    if (year < 0 || year > 9999) {
        // Never read back (see parse_iso8601), only written for a time made in code.
        return fmt::format_to_n(out, kIso8601MaxSize, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", year,
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                                clock.subseconds().count())
            .size;
    }
    char* end = put_digits(out, static_cast<unsigned long>(year), 4);
    *end++ = '-';
    end = put_digits(end, static_cast<unsigned>(date.month()), 2);
    *end++ = '-';
    end = put_digits(end, static_cast<unsigned>(date.day()), 2);
    *end++ = 'T';
    end = put_digits(end, static_cast<unsigned long>(clock.hours().count()), 2);
    *end++ = ':';
    end = put_digits(end, static_cast<unsigned long>(clock.minutes().count()), 2);
    *end++ = ':';
    end = put_digits(end, static_cast<unsigned long>(clock.seconds().count()), 2);
    *end++ = '.';
    end = put_digits(end, static_cast<unsigned long>(clock.subseconds().count()), 6);
    for (char c : {'+', '0', '0', ':', '0', '0'}) *end++ = c;
    return static_cast<std::size_t>(end - out);
}

std::string format_iso8601(Timestamp time) {
    char text[kIso8601MaxSize];
    return std::string(text, format_iso8601_to(text, time));
}

namespace {

// The shape of every time this program writes: "YYYY-MM-DDTHH:MM:SS.ffffff" ("T" or a blank, as
// SQLite columns hold it) in UTC, with "+00:00", "Z" or nothing after it. Read in one pass; absent
// for any other text, which the general reader then decides on.
std::optional<Timestamp> parse_written_utc(std::string_view text) {
    using namespace std::chrono;
    constexpr std::size_t kLength = 26;
    if (text.size() < kLength) return std::nullopt;
    // Compared in place (fixed sizes, no calls): bulk reads parse a time per row.
    const char* rest = text.data() + kLength;
    switch (text.size() - kLength) {
        case 0:
            break;
        case 1:
            if (rest[0] != 'Z' && rest[0] != 'z') return std::nullopt;
            break;
        case 6:
            if (std::memcmp(rest, "+00:00", 6) != 0) return std::nullopt;
            break;
        default:
            return std::nullopt;
    }
    const char separator = text[10];
    if (text[4] != '-' || text[7] != '-' || (separator != 'T' && separator != 't' && separator != ' ') ||
        text[13] != ':' || text[16] != ':' || text[19] != '.') {
        return std::nullopt;
    }
    bool is_digits = true;
    auto number = [&](std::size_t from, std::size_t count) {
        long value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            const unsigned digit = static_cast<unsigned char>(text[i]) - '0';
            is_digits &= digit <= 9;
            value = value * 10 + digit;
        }
        return value;
    };
    const long year = number(0, 4);
    const long month = number(5, 2);
    const long day = number(8, 2);
    const long hour = number(11, 2);
    const long minute = number(14, 2);
    const long second = number(17, 2);
    const long micros = number(20, 6);
    if (!is_digits || year < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    // The date checked and counted in days by arithmetic (what year_month_day does, without its
    // calls): every stored row holds a time, and bulk reads parse them all.
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    const bool is_leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    constexpr unsigned char kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day > kMonthDays[month - 1] + (month == 2 && is_leap ? 1 : 0)) return std::nullopt;
    // Days since 1970-01-01 of the proleptic Gregorian calendar, counted from years that begin in
    // March (so that a leap day ends its year); every year here is after 0.
    const long march_year = month <= 2 ? year - 1 : year;
    const long era = march_year / 400;
    const long year_of_era = march_year - era * 400;
    const long day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    const long days_since_epoch = era * 146097 + day_of_era - 719468;
    return sys_days{days{days_since_epoch}} + hours{hour} + minutes{minute} + seconds{second} +
           microseconds{micros};
}

}  // namespace

std::optional<Timestamp> parse_iso8601(std::string_view text) {
    using namespace std::chrono;
    if (auto written = parse_written_utc(text)) return written;
    time_detail::Reader in(text);
    auto year = in.digits(4);
    if (!year || !in.take('-')) return std::nullopt;
    auto month = in.digits(2);
    if (!month || !in.take('-')) return std::nullopt;
    auto day = in.digits(2);
    if (!day || !(in.take('T') || in.take('t') || in.take(' '))) return std::nullopt;
    auto hour = in.digits(2);
    if (!hour || !in.take(':')) return std::nullopt;
    auto minute = in.digits(2);
    if (!minute || !in.take(':')) return std::nullopt;
    auto second = in.digits(2);
    if (!second) return std::nullopt;

    long micros = 0;
    if (in.take('.')) {
        int count = 0;
        while (auto digit = in.digits(1)) {
            if (count < 6) micros = micros * 10 + *digit;
            ++count;
        }
        if (count == 0 || count > 9) return std::nullopt;
        for (int i = count; i < 6; ++i) micros *= 10;
    }

    minutes offset{0};
    if (in.take('Z') || in.take('z')) {
    } else if (auto sign = in.peek(); sign == '+' || sign == '-') {
        in.take(*sign);
        auto offset_hours = in.digits(2);
        if (!offset_hours) return std::nullopt;
        in.take(':');
        auto offset_minutes = in.digits(2);
        if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
        offset = hours{*offset_hours} + minutes{*offset_minutes};
        if (*sign == '-') offset = -offset;
    }
    if (!in.is_done()) return std::nullopt;

    year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                        std::chrono::day{static_cast<unsigned>(*day)}};
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    const Timestamp time =
        sys_days{date} + hours{*hour} + minutes{*minute} + seconds{*second} + microseconds{micros} - offset;
    const auto utc_year = year_month_day{floor<days>(time)}.year();
    if (utc_year < std::chrono::year{1} || utc_year > std::chrono::year{9999}) return std::nullopt;
    return time;
}

}  // namespace drovanel
