#include "database/schema/rows.hpp"

#include <fmt/ranges.h>

namespace drovanel::schema {

StoredRecordError::StoredRecordError(std::string table, std::string object_id, std::string field,
                                     std::string_view reason, std::exception_ptr cause)
    : Error(field.empty()
                ? fmt::format("The stored row {} of table {} does not load: {}", object_id, table, reason)
                : fmt::format("The stored row {} of table {} does not load: field {}: {}", object_id, table,
                              field, reason),
            std::move(cause)),
      table_(std::move(table)),
      object_id_(std::move(object_id)),
      field_(std::move(field)) {}

std::string insert_snapshot_statement(const RegisteredModel& model) {
    std::string columns(SNAPSHOT_ID);
    std::string placeholders = "?";
    for (const std::string& column : model.record_column_names) {
        columns += ", " + column;
        placeholders += ", ?";
    }
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", model.snapshot_table.name, columns, placeholders);
}

std::string record_columns(const RegisteredModel& model) {
    return fmt::format("{}", fmt::join(model.record_column_names, ", "));
}

}  // namespace drovanel::schema
