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

namespace detail {

std::size_t column_index(const std::vector<std::string>& columns, std::string_view column) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i] == column) return i;
    }
    throw TypeError(fmt::format("The row has no column '{}'", column));
}

void throw_column_index(std::size_t index, std::size_t size) {
    throw TypeError(fmt::format("Column index {} is out of range: the row has {} columns", index, size));
}

void throw_wrong_type(const std::vector<std::string>& columns, std::size_t index, std::string_view held,
                      std::string_view wanted) {
    const std::string& name = index < columns.size() ? columns[index] : std::string();
    throw TypeError(fmt::format("Column '{}' holds {}, not {}", name, held, wanted));
}

void throw_no_time(const std::vector<std::string>& columns, std::size_t index, std::string_view text) {
    throw TypeError(fmt::format("Column '{}' holds no time: {}", columns[index], text));
}

// A row's reads, the same for owned values and views (`Text` is how each holds a text).
template <class Text, class Blob, class RowType>
struct Reads {
    static std::int64_t integer(const RowType& row, std::size_t index) {
        if (const auto* value = row[index].template get_if<std::int64_t>()) return *value;
        throw_wrong_type(row.columns(), index, row[index].type_name(), "an integer");
    }

    static double real(const RowType& row, std::size_t index) {
        const auto& value = row[index];
        if (const auto* real = value.template get_if<double>()) return *real;
        if (const auto* integer = value.template get_if<std::int64_t>()) return static_cast<double>(*integer);
        throw_wrong_type(row.columns(), index, value.type_name(), "a real");
    }

    static const Text& text(const RowType& row, std::size_t index) {
        if (const auto* value = row[index].template get_if<Text>()) return *value;
        throw_wrong_type(row.columns(), index, row[index].type_name(), "text");
    }

    static const Blob& blob(const RowType& row, std::size_t index) {
        if (const auto* value = row[index].template get_if<Blob>()) return *value;
        throw_wrong_type(row.columns(), index, row[index].type_name(), "a blob");
    }

    static Timestamp time(const RowType& row, std::size_t index) {
        const auto& value = row[index];
        if (const auto* time = value.template get_if<Timestamp>()) return *time;
        if (const auto* text = value.template get_if<Text>()) {
            if (auto time = parse_database_time(*text)) return *time;
            throw_no_time(row.columns(), index, *text);
        }
        throw_wrong_type(row.columns(), index, value.type_name(), "a time");
    }
};

using OwnedReads = Reads<std::string, Blob, Row>;
using ViewReads = Reads<std::string_view, ValueView::BlobBytes, RowView>;

}  // namespace detail

std::int64_t Row::integer(std::size_t index) const {
    return detail::OwnedReads::integer(*this, index);
}

double Row::real(std::size_t index) const {
    return detail::OwnedReads::real(*this, index);
}

const std::string& Row::text(std::size_t index) const {
    return detail::OwnedReads::text(*this, index);
}

const Blob& Row::blob(std::size_t index) const {
    return detail::OwnedReads::blob(*this, index);
}

Timestamp Row::time(std::size_t index) const {
    return detail::OwnedReads::time(*this, index);
}

std::string_view ValueView::type_name() const {
    static constexpr std::string_view kNames[] = {"NULL", "integer", "real", "text", "blob", "time"};
    return kNames[value_.index()];
}

Value ValueView::to_value() const {
    return std::visit(
        [](const auto& value) -> Value {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string_view>) {
                return Value(std::string(value));
            } else if constexpr (std::is_same_v<T, BlobBytes>) {
                return Value(Blob{std::string(value.bytes)});
            } else {
                return Value(value);
            }
        },
        value_);
}

std::int64_t RowView::integer(std::size_t index) const {
    return detail::ViewReads::integer(*this, index);
}

double RowView::real(std::size_t index) const {
    return detail::ViewReads::real(*this, index);
}

std::string_view RowView::text_of(std::size_t index) const {
    return detail::ViewReads::text(*this, index);
}

std::string_view RowView::blob(std::size_t index) const {
    return detail::ViewReads::blob(*this, index).bytes;
}

Timestamp RowView::time(std::size_t index) const {
    return detail::ViewReads::time(*this, index);
}

Row RowView::to_row() const {
    std::vector<Value> values;
    values.reserve(values_.size());
    for (const ValueView& value : values_) values.push_back(value.to_value());
    return Row(columns_, std::move(values));
}

}  // namespace drovanel::sql
