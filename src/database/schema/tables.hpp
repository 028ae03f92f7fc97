#pragma once

// Table definitions of the stored records and the registry that holds them. A record type gets
// either a dual table pair, an insert-only snapshot table `<name>` (one row per stored version)
// with its twin `<name>_latest` (the newest version of each object, kept current by database
// triggers, never by the program), or a single table `<name>`. Tables are made in the database only
// by the migrations; these definitions describe them (for comparison, triggers and queries).

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/errors.hpp"
#include "core/models/json_fwd.hpp"
#include "database/schema/database_model.hpp"
#include "database/sql/database_url.hpp"

namespace drovanel::schema {

// The column of the single tables that keeps the order of inserts: rows that tie on `created_at`
// read back in the order they were stored.
inline constexpr std::string_view kInsertionSequence = "insertion_sequence";

struct UniqueConstraint {
    std::string name;
    std::vector<std::string> columns;
    bool operator==(const UniqueConstraint&) const = default;
};

struct ForeignKey {
    std::string name;
    std::string column;
    std::string referenced_table;
    std::string referenced_column;
    bool operator==(const ForeignKey&) const = default;
};

struct Constraints {
    std::vector<UniqueConstraint> unique;
    std::vector<ForeignKey> foreign_keys;
};

// One table as the database should hold it.
struct TableDefinition {
    std::string name;
    // snapshot_id first (snapshot and single tables), then the record's columns, then the insertion
    // sequence where the table has one.
    std::vector<Column> columns;
    std::string primary_key;
    Constraints constraints;
    bool has_insertion_sequence = false;
};

struct TableOptions {
    Constraints constraints;
    bool is_dual_table = true;
    // Single tables only.
    bool has_insertion_sequence = false;
};

// Nested-record JSON Schemas of a record: field name -> nested record class name -> schema.
using NestedSchemas = std::vector<std::pair<std::string, std::vector<std::pair<std::string, json::Json>>>>;

// One registered record type with its tables.
struct RegisteredModel {
    std::string class_name;
    std::string table_name;
    bool is_dual_table = true;
    TableDefinition snapshot_table;
    // The `_latest` twin of a dual table; for a single table the same as the snapshot table.
    TableDefinition latest_table;
    std::vector<std::string> record_column_names;
    // Trigger statements by dialect, run in order at every start (dual tables; the insertion
    // sequence of single tables on SQLite).
    std::vector<std::string> sqlite_triggers;
    std::vector<std::string> postgresql_triggers;
    std::function<NestedSchemas()> nested_json_schemas;
};

// Every registered table, in registration order.
class Metadata {
  public:
    const std::vector<RegisteredModel>& models() const { return models_; }
    // The model whose table is `table_name` (either table of a dual pair); AssertionError when none.
    const RegisteredModel& model_of_table(std::string_view table_name) const;
    // The tables in creation order: each snapshot table before its latest twin.
    std::vector<const TableDefinition*> tables() const;
    const std::vector<std::string>& triggers_of(std::string_view table_name, sql::Dialect dialect) const;
    bool is_registered(std::string_view class_name) const;

    // Registration is done once, while the program loads, before any thread reads it.
    void add(RegisteredModel model);

  private:
    std::vector<RegisteredModel> models_;
};

// The registry of this process (METADATA).
Metadata& metadata();

// The SQL type of a column as written in a CREATE TABLE and as the database reports it back
// (PRAGMA table_info on SQLite, information_schema.columns' data_type on PostgreSQL).
std::string_view column_sql_type(ColumnType type, sql::Dialect dialect);
std::string_view reported_column_type(ColumnType type, sql::Dialect dialect);

// CREATE TABLE statements of one model's tables, for writing revisions.
std::string create_table_sql(const TableDefinition& table, sql::Dialect dialect);

// The trigger statements of a dual table.
std::vector<std::string> sqlite_latest_triggers(std::string_view table_name,
                                                const std::vector<std::string>& columns);
std::string postgresql_latest_trigger(std::string_view table_name, const std::vector<std::string>& columns);

// Builds the definitions of a record's tables from its columns.
RegisteredModel build_registered_model(std::string class_name, std::string table_name,
                                       std::vector<Column> record_columns, TableOptions options);

}  // namespace drovanel::schema
