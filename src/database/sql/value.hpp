#pragma once

// Values bound to statements and read from rows: NULL, integer, real, text, blob and time (UTC,
// microseconds). SQLite keeps a time as text ("2026-12-14 13:57:18.123456"), PostgreSQL as
// timestamp with time zone; rows hand both back through `time()`.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/models/time.hpp"
#include "core/utils/type_traits.hpp"

namespace drovanel::sql {

struct Blob {
    std::string bytes;
    friend bool operator==(const Blob&, const Blob&) = default;
};

class Value {
  public:
    using Variant = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob, Timestamp>;

    Value() : value_(nullptr) {}
    Value(std::nullptr_t) : value_(nullptr) {}
    // Booleans are stored as the integers 0 and 1.
    Value(bool value) : value_(std::int64_t{value ? 1 : 0}) {}
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) Value(T value)
        : value_(static_cast<std::int64_t>(value)) {}
    Value(double value) : value_(value) {}
    Value(std::string value) : value_(std::move(value)) {}
    Value(std::string_view value) : value_(std::string(value)) {}
    Value(const char* value) : value_(std::string(value)) {}
    Value(Blob value) : value_(std::move(value)) {}
    Value(Timestamp value) : value_(value) {}
    // Absent binds NULL.
    template <class T>
    Value(const std::optional<T>& value) : Value(value ? Value(*value) : Value(nullptr)) {}

    const Variant& variant() const { return value_; }
    bool is_null() const { return std::holds_alternative<std::nullptr_t>(value_); }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value_);
    }
    // "NULL", "integer", "real", "text", "blob" or "time".
    std::string_view type_name() const;

    friend bool operator==(const Value&, const Value&) = default;

  private:
    Variant value_;
};

// The texts of times as SQLite stores them and as PostgreSQL reads them.
std::string format_sqlite_time(Timestamp time);    // "2026-12-14 13:57:18.123456"
std::string format_postgres_time(Timestamp time);  // "2026-12-14 13:57:18.123456+00"
// Reads either form, ISO 8601 with "T", and offsets of "+HH", "+HH:MM" or none (UTC).
std::optional<Timestamp> parse_database_time(std::string_view text);

namespace detail {

// The typed reads every row offers, over its own `is_null`, `integer`, `real`, `text`, `blob` and
// `time`.
template <class Derived>
class RowReads {
  public:
    bool is_null(std::size_t index) const { return self()[index].is_null(); }

    // get<T>(column) for T among std::int64_t (and other integers), bool, double, std::string, Blob,
    // Timestamp, and std::optional of them (absent for NULL).
    template <class T>
    T get(std::size_t index) const;
    template <class T>
    T get(std::string_view column) const {
        return get<T>(self().index_of(column));
    }

  private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }
};

// The index of `column` among `columns`; TypeError when there is none.
std::size_t column_index(const std::vector<std::string>& columns, std::string_view column);
[[noreturn]] void throw_column_index(std::size_t index, std::size_t size);
// TypeError unless `index` is among a row's `size` columns. Inline: each read of each row checks.
inline void check_column_index(std::size_t index, std::size_t size) {
    if (index >= size) throw_column_index(index, size);
}
[[noreturn]] void throw_wrong_type(const std::vector<std::string>& columns, std::size_t index,
                                   std::string_view held, std::string_view wanted);
[[noreturn]] void throw_no_time(const std::vector<std::string>& columns, std::size_t index,
                                std::string_view text);

}  // namespace detail

// One row of a result. Typed reads fail with TypeError naming the column when its value is NULL
// (read an std::optional instead) or of another type.
class Row : public detail::RowReads<Row> {
  public:
    Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
        : columns_(std::move(columns)), values_(std::move(values)) {}

    std::size_t size() const { return values_.size(); }
    const std::vector<std::string>& columns() const { return *columns_; }
    const Value& operator[](std::size_t index) const {
        detail::check_column_index(index, values_.size());
        return values_[index];
    }
    const Value& operator[](std::string_view column) const { return (*this)[index_of(column)]; }
    // The index of a column by name; TypeError when there is none.
    std::size_t index_of(std::string_view column) const { return detail::column_index(*columns_, column); }

    bool is_text(std::size_t index) const { return (*this)[index].get_if<std::string>() != nullptr; }
    std::int64_t integer(std::size_t index) const;
    // Integers read as reals too: SQLite hands back an integral real as an integer.
    double real(std::size_t index) const;
    const std::string& text(std::size_t index) const;
    const Blob& blob(std::size_t index) const;
    Timestamp time(std::size_t index) const;

  private:
    std::shared_ptr<const std::vector<std::string>> columns_;
    std::vector<Value> values_;
};

// A value as the statement holds it: a text or blob is a view of the statement's own buffer.
class ValueView {
  public:
    struct BlobBytes {
        std::string_view bytes;
    };
    using Variant =
        std::variant<std::nullptr_t, std::int64_t, double, std::string_view, BlobBytes, Timestamp>;

    ValueView() : value_(nullptr) {}
    template <class T>
    requires std::is_constructible_v<Variant, T> ValueView(T value)  // NOLINT(google-explicit-constructor)
        : value_(value) {}

    const Variant& variant() const { return value_; }
    bool is_null() const { return std::holds_alternative<std::nullptr_t>(value_); }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value_);
    }
    // As Value::type_name.
    std::string_view type_name() const;
    Value to_value() const;

  private:
    Variant value_;
};

// One row as the statement holds it, handed out while the statement stands on it: texts and blobs
// are views that end when the statement moves on. Reads fail as Row's do; `to_row` keeps a copy.
class RowView : public detail::RowReads<RowView> {
  public:
    RowView(const std::shared_ptr<const std::vector<std::string>>& columns, std::span<const ValueView> values)
        : columns_(columns), values_(values) {}

    std::size_t size() const { return values_.size(); }
    const std::vector<std::string>& columns() const { return *columns_; }
    const ValueView& operator[](std::size_t index) const {
        detail::check_column_index(index, values_.size());
        return values_[index];
    }
    std::size_t index_of(std::string_view column) const { return detail::column_index(*columns_, column); }

    bool is_text(std::size_t index) const { return (*this)[index].get_if<std::string_view>() != nullptr; }
    std::int64_t integer(std::size_t index) const;
    double real(std::size_t index) const;
    // Inline where it holds text (bulk reads take each row's texts): the failures are text_of's.
    std::string_view text(std::size_t index) const {
        if (index < values_.size()) {
            if (const auto* value = values_[index].get_if<std::string_view>()) return *value;
        }
        return text_of(index);
    }
    std::string_view blob(std::size_t index) const;
    Timestamp time(std::size_t index) const;

    Row to_row() const;

  private:
    std::string_view text_of(std::size_t index) const;

    const std::shared_ptr<const std::vector<std::string>>& columns_;
    std::span<const ValueView> values_;
};

template <class Derived>
template <class T>
T detail::RowReads<Derived>::get(std::size_t index) const {
    if constexpr (IsOptional<T>::value) {
        if (is_null(index)) return std::nullopt;
        return get<typename T::value_type>(index);
    } else if constexpr (std::is_same_v<T, bool>) {
        return self().integer(index) != 0;
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(self().integer(index));
    } else if constexpr (std::is_same_v<T, double>) {
        return self().real(index);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return std::string(self().text(index));
    } else if constexpr (std::is_same_v<T, Blob>) {
        if constexpr (std::is_same_v<Derived, Row>) {
            return self().blob(index);
        } else {
            return Blob{std::string(self().blob(index))};
        }
    } else {
        static_assert(std::is_same_v<T, Timestamp>, "no typed read for this type");
        return self().time(index);
    }
}

// Called with each row of a statement while the statement stands on it.
using RowCallback = std::function<void(const RowView&)>;

// What one statement gave back.
struct Result {
    std::shared_ptr<const std::vector<std::string>> columns;
    std::vector<Row> rows;
    // Rows inserted, updated or deleted; 0 for other statements.
    std::int64_t affected_rows = 0;
};

}  // namespace drovanel::sql
