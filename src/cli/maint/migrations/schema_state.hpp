#pragma once

// A database schema as the database reports it, the same shape made from the declared tables, and
// what differs between the two. Columns are compared by name (a column added later sits last in the
// database whatever its place in the record); types are compared as the database reports them.
// SQLite keeps no names of unique and foreign-key constraints: on SQLite they are compared without.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "database/schema/tables.hpp"
#include "database/sql/engine.hpp"

namespace drovanel::maint {

struct ColumnState {
    std::string name;
    // As the database reports it (`reported_column_type`).
    std::string type;
    bool is_nullable = true;
    bool operator==(const ColumnState&) const = default;
};

struct TableState {
    std::vector<ColumnState> columns;
    std::vector<std::string> primary_key;
    // "name: a,b" ("a,b" on SQLite).
    std::set<std::string> unique_constraints;
    // "name: column -> table.column" ("column -> table.column" on SQLite).
    std::set<std::string> foreign_keys;
    bool operator==(const TableState&) const = default;
};

struct SchemaState {
    std::map<std::string, TableState> tables;
    std::set<std::string> triggers;
    bool operator==(const SchemaState&) const = default;
};

// The tables (without the migration version table) and triggers of the database.
SchemaState inspect_database(sql::Transaction& transaction);

// What the database should report for the declared tables and their triggers.
SchemaState declared_schema(std::span<const schema::RegisteredModel> models, sql::Dialect dialect);

// The trigger names the declared statements create.
std::set<std::string> trigger_names(std::span<const std::string> statements);

struct SchemaDifference {
    enum class Kind { ADDED_TABLE, ADDED_COLUMN, OTHER };
    Kind kind = Kind::OTHER;
    std::string table;
    // The added column (ADDED_COLUMN).
    std::string column;
    // One line saying what differs (OTHER).
    std::string what;
    // The database's definition and the declared one, one item per line (OTHER).
    std::vector<std::string> old_definition;
    std::vector<std::string> new_definition;
};

// What turns `database` into `declared`: added tables in the declared order, added nullable columns,
// and every other difference (a removed table or column, a changed type or nullability, a column
// added as NOT NULL, which existing rows cannot satisfy without a value, keys, constraints, triggers).
std::vector<SchemaDifference> compare_schemas(const SchemaState& database, const SchemaState& declared,
                                              const std::vector<std::string>& declared_order);

// "name TYPE[ NOT NULL]".
std::string column_text(const ColumnState& column);

}  // namespace drovanel::maint
