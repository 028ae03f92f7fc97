#pragma once

// Records in and out of table rows: a record's fields bound as statement values in column order,
// and a row read back into a record. JSON columns hold the nested record's JSON (snake_case);
// ids, references, URLs and enumerations their text; booleans 0 or 1; times to the microsecond.

#include <array>
#include <concepts>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/ids/object_ids.hpp"
#include "core/models/json.hpp"
#include "database/schema/database_model.hpp"
#include "database/schema/tables.hpp"
#include "database/sql/engine.hpp"

namespace drovanel::schema {

// A stored row that no longer reads as its record: names the table, the object and the field
// (empty when the record as a whole is refused), with the underlying failure as its cause.
class StoredRecordError : public Error {
  public:
    StoredRecordError(std::string table, std::string object_id, std::string field, std::string_view reason,
                      std::exception_ptr cause);

    const std::string& table() const { return table_; }
    const std::string& object_id() const { return object_id_; }
    const std::string& field() const { return field_; }

  private:
    std::string table_;
    std::string object_id_;
    std::string field_;
};

namespace detail {

template <class F>
sql::Value to_value(const F& value) {
    if constexpr (IsOptional<F>::value) {
        return value ? to_value(*value) : sql::Value(nullptr);
    } else if constexpr (std::is_base_of_v<ObjectID, F> || std::is_base_of_v<NonEmptyStr, F>) {
        return sql::Value(value.str());
    } else if constexpr (std::is_same_v<F, std::string>) {
        return sql::Value(value);
    } else if constexpr (DescribedEnum<F>) {
        return sql::Value(enum_text(value));
    } else if constexpr (ValuedEnum<F>) {
        return sql::Value(enum_value(value));
    } else if constexpr (std::is_same_v<F, bool> || std::is_integral_v<F> || std::is_floating_point_v<F>) {
        return sql::Value(value);
    } else if constexpr (std::is_same_v<F, Timestamp>) {
        return sql::Value(value);
    } else {
        static_assert(column_kind_of<F>() && column_kind_of<F>()->type == ColumnType::JSON,
                      "a field type without a column of its own");
        return sql::Value(model_dump_json(value));
    }
}

// A row owned (sql::Row) or as its statement holds it (sql::RowView).
template <class R>
concept RowLike = std::same_as<R, sql::Row> || std::same_as<R, sql::RowView>;

template <class F, RowLike R>
F from_value(const R& row, std::size_t index) {
    if constexpr (IsOptional<F>::value) {
        if (row.is_null(index)) return std::nullopt;
        return from_value<typename F::value_type>(row, index);
    } else if constexpr (std::is_base_of_v<ObjectID, F>) {
        return F(std::string_view(row.text(index)));
    } else if constexpr (std::is_base_of_v<NonEmptyStr, F> || std::is_same_v<F, std::string>) {
        return F(std::string(row.text(index)));
    } else if constexpr (DescribedEnum<F>) {
        auto member = parse_enum<F>(row.text(index));
        if (!member) throw ValueError(fmt::format("'{}' is no {}", row.text(index), json::type_name_of<F>()));
        return *member;
    } else if constexpr (ValuedEnum<F>) {
        auto member = parse_enum_value<F>(row.text(index));
        if (!member) throw ValueError(fmt::format("'{}' is no {}", row.text(index), json::type_name_of<F>()));
        return *member;
    } else if constexpr (std::is_same_v<F, bool> || std::is_integral_v<F> || std::is_floating_point_v<F> ||
                         std::is_same_v<F, Timestamp>) {
        return row.template get<F>(index);
    } else {
        static_assert(column_kind_of<F>() && column_kind_of<F>()->type == ColumnType::JSON,
                      "a field type without a column of its own");
        return model_load_json<F>(row.text(index));
    }
}

}  // namespace detail

// Appends the record's values in column order (its fields), for binding.
template <class T>
void append_record_values(std::vector<sql::Value>& values, const T& record) {
    values.reserve(values.size() + boost::mp11::mp_size<record_members<T>>::value);
    boost::mp11::mp_for_each<record_members<T>>(
        [&](auto member) { values.push_back(detail::to_value(record.*member.pointer)); });
}

// The record's values in column order (its fields), for binding.
template <class T>
std::vector<sql::Value> record_values(const T& record) {
    std::vector<sql::Value> values;
    append_record_values(values, record);
    return values;
}

// "<record columns>", comma-separated: what a read of whole records selects (a bulk read then
// neither fetches nor converts the columns that no field reads).
std::string record_columns(const RegisteredModel& model);

// "INSERT INTO <table> (snapshot_id, <record columns>) VALUES (?, ...)".
std::string insert_snapshot_statement(const RegisteredModel& model);

// Stores one version of `record` in the model's snapshot table under a fresh snapshot id (the
// triggers keep a dual table's `_latest` twin current). Returns the snapshot id.
template <class T>
ObjectSnapshotID insert_snapshot(sql::Transaction& transaction, const RegisteredModel& model,
                                 const T& record) {
    ObjectSnapshotID snapshot_id;
    std::vector<sql::Value> values{sql::Value(snapshot_id.str())};
    append_record_values(values, record);
    transaction.execute(insert_snapshot_statement(model), values);
    return snapshot_id;
}

// Where each field of T stands among a result's columns: found once per statement, not per row.
template <class T>
struct FieldColumns {
    std::array<std::size_t, boost::mp11::mp_size<record_members<T>>::value> of_field{};
    std::size_t object_id = 0;

    template <detail::RowLike R>
    explicit FieldColumns(const R& row) : object_id(row.index_of(OBJECT_ID)) {
        std::size_t index = 0;
        boost::mp11::mp_for_each<record_members<T>>(
            [&](auto member) { of_field[index++] = row.index_of(member.name); });
    }
};

// The record a row holds, read through its columns' places. Every field is read, so `blank` (a
// default record made once) only spares each row making fresh ids for defaults it then replaces.
template <class T, detail::RowLike R>
T decode_row(std::string_view table, const R& row, const FieldColumns<T>& columns, const T& blank) {
    // Only named in an error: a view of the row's own text, which lives while the row is read.
    std::string_view object_id;
    if (row.is_text(columns.object_id)) object_id = row.text(columns.object_id);
    T record = blank;
    std::size_t index = 0;
    boost::mp11::mp_for_each<record_members<T>>([&](auto member) {
        using Field = std::remove_cvref_t<decltype(record.*member.pointer)>;
        try {
            record.*member.pointer = detail::from_value<Field>(row, columns.of_field[index++]);
        } catch (const std::exception& error) {
            throw StoredRecordError(std::string(table), std::string(object_id), member.name, error.what(),
                                    std::current_exception());
        }
    });
    try {
        revalidate(record);
    } catch (const std::exception& error) {
        throw StoredRecordError(std::string(table), std::string(object_id), "", error.what(),
                                std::current_exception());
    }
    return record;
}

// The record a row holds (the row holds at least the record's columns, by name). A value that does
// not read as its field, or a record its own checks refuse, is a StoredRecordError.
template <class T>
T decode_row(std::string_view table, const sql::Row& row) {
    return decode_row<T>(table, row, FieldColumns<T>(row), T{});
}

// The records of a result's rows, in order.
template <class T>
std::vector<T> decode_rows(std::string_view table, const std::vector<sql::Row>& rows) {
    std::vector<T> records;
    if (rows.empty()) return records;
    records.reserve(rows.size());
    const FieldColumns<T> columns(rows.front());
    const T blank{};
    for (const sql::Row& row : rows) records.push_back(decode_row<T>(table, row, columns, blank));
    return records;
}

// The records of a statement's rows, in order, each read straight from the statement's own buffers
// (for reads of many rows: no row is copied first). Failures are decode_row's.
// The records are gathered in chunks and moved once into a vector of their number: a vector grown
// record by record would copy every record again at each doubling and, past the allocator's
// mapping threshold, map fresh pages each time.
template <class T>
std::vector<T> read_records(std::string_view table, sql::Transaction& transaction, std::string_view statement,
                            std::span<const sql::Value> values) {
    constexpr std::size_t kChunkRecords = 256;
    std::vector<std::vector<T>> chunks;
    std::optional<FieldColumns<T>> columns;
    const T blank{};
    transaction.for_each_row(statement, values, [&](const sql::RowView& row) {
        if (!columns) columns.emplace(row);
        if (chunks.empty() || chunks.back().size() == kChunkRecords)
            chunks.emplace_back().reserve(kChunkRecords);
        chunks.back().push_back(decode_row<T>(table, row, *columns, blank));
    });
    if (chunks.size() == 1) return std::move(chunks.front());
    std::vector<T> records;
    records.reserve(chunks.empty() ? 0 : (chunks.size() - 1) * kChunkRecords + chunks.back().size());
    for (std::vector<T>& chunk : chunks) {
        std::move(chunk.begin(), chunk.end(), std::back_inserter(records));
        std::vector<T>().swap(chunk);
    }
    return records;
}

}  // namespace drovanel::schema
