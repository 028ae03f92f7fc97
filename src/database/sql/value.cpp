#include "database/sql/value.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/errors/errors.hpp"

namespace drovanel::sql {
namespace {

struct TimeParts {
    int year;
    unsigned month, day;
    long hours, minutes, seconds, micros;
};

TimeParts split(Timestamp time) {
    using namespace std::chrono;
    auto day = floor<days>(time);
    year_month_day date{day};
    hh_mm_ss<microseconds> clock{time - day};
    return {static_cast<int>(date.year()),
            static_cast<unsigned>(date.month()),
            static_cast<unsigned>(date.day()),
            static_cast<long>(clock.hours().count()),
            static_cast<long>(clock.minutes().count()),
            static_cast<long>(clock.seconds().count()),
            static_cast<long>(clock.subseconds().count())};
}

}  // namespace

std::string_view Value::type_name() const {
    static constexpr std::string_view kNames[] = {"NULL", "integer", "real", "text", "blob", "time"};
    return kNames[value_.index()];
}

std::string format_sqlite_time(Timestamp time) {
    TimeParts t = split(time);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", t.year, t.month, t.day, t.hours,
                       t.minutes, t.seconds, t.micros);
}

std::string format_postgres_time(Timestamp time) {
    return format_sqlite_time(time) + "+00";
}

std::optional<Timestamp> parse_database_time(std::string_view text) {
    // PostgreSQL writes a whole-hour offset as "+00"; the ISO reader wants minutes too.
    if (text.size() > 3) {
        char sign = text[text.size() - 3];
        if ((sign == '+' || sign == '-') && text.find(':', text.size() - 3) == std::string_view::npos) {
            return parse_iso8601(std::string(text) + ":00");
        }
    }
    return parse_iso8601(text);
}

const Value& Row::operator[](std::size_t index) const {
    if (index >= values_.size()) {
        throw TypeError(
            fmt::format("Column index {} is out of range: the row has {} columns", index, values_.size()));
    }
    return values_[index];
}

std::size_t Row::index_of(std::string_view column) const {
    for (std::size_t i = 0; i < columns_->size(); ++i) {
        if ((*columns_)[i] == column) return i;
    }
    throw TypeError(fmt::format("The row has no column '{}'", column));
}

void Row::wrong_type(std::size_t index, std::string_view wanted) const {
    const std::string& name = index < columns_->size() ? (*columns_)[index] : std::string();
    throw TypeError(fmt::format("Column '{}' holds {}, not {}", name, (*this)[index].type_name(), wanted));
}

std::int64_t Row::integer(std::size_t index) const {
    if (const auto* value = (*this)[index].get_if<std::int64_t>()) return *value;
    wrong_type(index, "an integer");
}

double Row::real(std::size_t index) const {
    const Value& value = (*this)[index];
    if (const auto* real = value.get_if<double>()) return *real;
    if (const auto* integer = value.get_if<std::int64_t>()) return static_cast<double>(*integer);
    wrong_type(index, "a real");
}

const std::string& Row::text(std::size_t index) const {
    if (const auto* value = (*this)[index].get_if<std::string>()) return *value;
    wrong_type(index, "text");
}

const Blob& Row::blob(std::size_t index) const {
    if (const auto* value = (*this)[index].get_if<Blob>()) return *value;
    wrong_type(index, "a blob");
}

Timestamp Row::time(std::size_t index) const {
    const Value& value = (*this)[index];
    if (const auto* time = value.get_if<Timestamp>()) return *time;
    if (const auto* text = value.get_if<std::string>()) {
        if (auto time = parse_database_time(*text)) return *time;
        throw TypeError(fmt::format("Column '{}' holds no time: {}", (*columns_)[index], *text));
    }
    wrong_type(index, "a time");
}

}  // namespace drovanel::sql
