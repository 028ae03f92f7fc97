#include "cli/maint/migrations/schema_state.hpp"

#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "database/migrations/runner.hpp"

namespace drovanel::maint {
namespace {

using sql::Dialect;

std::vector<sql::Row> rows(sql::Transaction& transaction, std::string_view query,
                           std::initializer_list<sql::Value> values = {}) {
    return transaction.execute(query, values).rows;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator = ",") {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

std::string named(bool is_postgresql, const std::string& name, const std::string& rest) {
    return is_postgresql ? name + ": " + rest : rest;
}

TableState inspect_table(sql::Transaction& transaction, const std::string& table) {
    const bool is_postgresql = transaction.dialect() == Dialect::POSTGRESQL;
    TableState state;
    for (const sql::Row& row :
         rows(transaction,
              is_postgresql
                  ? "SELECT column_name, data_type, is_nullable = 'YES' FROM information_schema.columns "
                    "WHERE table_schema = current_schema() AND table_name = ? ORDER BY ordinal_position"
                  : "SELECT name, type, \"notnull\" = 0 FROM pragma_table_info(?) ORDER BY cid",
              {table})) {
        state.columns.push_back({row.text(0), row.text(1), row.get<bool>(2)});
    }
    for (const sql::Row& row :
         rows(transaction,
              is_postgresql
                  ? "SELECT k.column_name FROM information_schema.table_constraints c "
                    "JOIN information_schema.key_column_usage k ON k.constraint_name = c.constraint_name "
                    "AND k.table_name = c.table_name WHERE c.table_schema = current_schema() "
                    "AND c.table_name = ? AND c.constraint_type = 'PRIMARY KEY' ORDER BY k.ordinal_position"
                  : "SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk",
              {table})) {
        state.primary_key.push_back(row.text(0));
    }
    for (const sql::Row& row :
         rows(transaction,
              is_postgresql
                  ? "SELECT c.constraint_name, string_agg(k.column_name, ',' ORDER BY k.ordinal_position) "
                    "FROM information_schema.table_constraints c JOIN information_schema.key_column_usage k "
                    "ON k.constraint_name = c.constraint_name AND k.table_name = c.table_name "
                    "WHERE c.table_schema = current_schema() AND c.table_name = ? "
                    "AND c.constraint_type = 'UNIQUE' GROUP BY c.constraint_name"
                  : "SELECT '', group_concat(i.name, ',') FROM pragma_index_list(?) l, "
                    "pragma_index_info(l.name) i WHERE l.origin = 'u' GROUP BY l.name",
              {table})) {
        state.unique_constraints.insert(named(is_postgresql, row.text(0), row.text(1)));
    }
    for (const sql::Row& row :
         rows(transaction,
              is_postgresql
                  ? "SELECT c.constraint_name, k.column_name, u.table_name, u.column_name "
                    "FROM information_schema.table_constraints c "
                    "JOIN information_schema.key_column_usage k ON k.constraint_name = c.constraint_name "
                    "AND k.table_name = c.table_name "
                    "JOIN information_schema.constraint_column_usage u ON u.constraint_name = "
                    "c.constraint_name "
                    "WHERE c.table_schema = current_schema() AND c.table_name = ? "
                    "AND c.constraint_type = 'FOREIGN KEY'"
                  : "SELECT '', \"from\", \"table\", \"to\" FROM pragma_foreign_key_list(?)",
              {table})) {
        state.foreign_keys.insert(named(is_postgresql, row.text(0),
                                        fmt::format("{} -> {}.{}", row.text(1), row.text(2), row.text(3))));
    }
    return state;
}

std::vector<std::string> column_lines(const TableState& table) {
    std::vector<std::string> lines;
    for (const ColumnState& column : table.columns) lines.push_back(column_text(column));
    return lines;
}

std::vector<std::string> listed(const std::set<std::string>& items) {
    if (items.empty()) return {"(none)"};
    return {items.begin(), items.end()};
}

const ColumnState* find_column(const TableState& table, const std::string& name) {
    auto found = std::find_if(table.columns.begin(), table.columns.end(),
                              [&](const ColumnState& column) { return column.name == name; });
    return found == table.columns.end() ? nullptr : &*found;
}

SchemaDifference other(std::string table, std::string what, std::vector<std::string> old_definition,
                       std::vector<std::string> new_definition) {
    return {.kind = SchemaDifference::Kind::OTHER,
            .table = std::move(table),
            .column = {},
            .what = std::move(what),
            .old_definition = std::move(old_definition),
            .new_definition = std::move(new_definition)};
}

void compare_tables(const std::string& name, const TableState& database, const TableState& declared,
                    std::vector<SchemaDifference>& out) {
    for (const ColumnState& column : declared.columns) {
        const ColumnState* existing = find_column(database, column.name);
        if (existing == nullptr && column.is_nullable) {
            out.push_back(
                {.kind = SchemaDifference::Kind::ADDED_COLUMN, .table = name, .column = column.name});
        } else if (existing == nullptr) {
            out.push_back(
                other(name,
                      fmt::format("The column {}.{} is new and NOT NULL: existing rows need a value", name,
                                  column.name),
                      {"(none)"}, {column_text(column)}));
        } else if (*existing != column) {
            out.push_back(other(name, fmt::format("The column {}.{} changed", name, column.name),
                                {column_text(*existing)}, {column_text(column)}));
        }
    }
    for (const ColumnState& column : database.columns) {
        if (find_column(declared, column.name) == nullptr) {
            out.push_back(other(name,
                                fmt::format("The column {}.{} is no longer declared", name, column.name),
                                {column_text(column)}, {"(none)"}));
        }
    }
    if (database.primary_key != declared.primary_key) {
        out.push_back(other(name, fmt::format("The primary key of {} changed", name),
                            {joined(database.primary_key)}, {joined(declared.primary_key)}));
    }
    if (database.unique_constraints != declared.unique_constraints) {
        out.push_back(other(name, fmt::format("The unique constraints of {} changed", name),
                            listed(database.unique_constraints), listed(declared.unique_constraints)));
    }
    if (database.foreign_keys != declared.foreign_keys) {
        out.push_back(other(name, fmt::format("The foreign keys of {} changed", name),
                            listed(database.foreign_keys), listed(declared.foreign_keys)));
    }
}

}  // namespace

std::string column_text(const ColumnState& column) {
    return fmt::format("{} {}{}", column.name, column.type, column.is_nullable ? "" : " NOT NULL");
}

SchemaState inspect_database(sql::Transaction& transaction) {
    const bool is_postgresql = transaction.dialect() == Dialect::POSTGRESQL;
    SchemaState state;
    for (const sql::Row& row :
         rows(transaction,
              is_postgresql
                  ? "SELECT table_name FROM information_schema.tables "
                    "WHERE table_schema = current_schema() AND table_type = 'BASE TABLE'"
                  : "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
        const std::string name = row.text(0);
        if (name != database::kMigrationVersionTable) state.tables[name] = inspect_table(transaction, name);
    }
    for (const sql::Row& row :
         rows(transaction, is_postgresql ? "SELECT tgname FROM pg_trigger WHERE NOT tgisinternal"
                                         : "SELECT name FROM sqlite_master WHERE type = 'trigger'")) {
        state.triggers.insert(row.text(0));
    }
    return state;
}

std::set<std::string> trigger_names(std::span<const std::string> statements) {
    static const std::regex kCreateTrigger(R"(CREATE TRIGGER (\w+))");
    std::set<std::string> names;
    for (const std::string& statement : statements) {
        for (std::sregex_iterator it(statement.begin(), statement.end(), kCreateTrigger), end; it != end;
             ++it) {
            names.insert((*it)[1].str());
        }
    }
    return names;
}

SchemaState declared_schema(std::span<const schema::RegisteredModel> models, sql::Dialect dialect) {
    const bool is_postgresql = dialect == Dialect::POSTGRESQL;
    SchemaState state;
    for (const schema::RegisteredModel& model : models) {
        std::vector<const schema::TableDefinition*> tables = {&model.snapshot_table};
        if (model.is_dual_table) tables.push_back(&model.latest_table);
        for (const schema::TableDefinition* table : tables) {
            TableState& out = state.tables[table->name];
            for (const schema::Column& column : table->columns) {
                if (column.name == schema::kInsertionSequence && is_postgresql) {
                    out.columns.push_back({column.name, "bigint", false});  // an identity
                    continue;
                }
                out.columns.push_back({column.name,
                                       std::string(schema::reported_column_type(column.type, dialect)),
                                       column.is_nullable});
            }
            out.primary_key = {table->primary_key};
            for (const schema::UniqueConstraint& unique : table->constraints.unique) {
                out.unique_constraints.insert(named(is_postgresql, unique.name, joined(unique.columns)));
            }
            for (const schema::ForeignKey& key : table->constraints.foreign_keys) {
                out.foreign_keys.insert(named(
                    is_postgresql, key.name,
                    fmt::format("{} -> {}.{}", key.column, key.referenced_table, key.referenced_column)));
            }
        }
        const std::set<std::string> triggers =
            trigger_names(is_postgresql ? model.postgresql_triggers : model.sqlite_triggers);
        state.triggers.insert(triggers.begin(), triggers.end());
    }
    return state;
}

std::vector<SchemaDifference> compare_schemas(const SchemaState& database, const SchemaState& declared,
                                              const std::vector<std::string>& declared_order) {
    std::vector<SchemaDifference> out;
    for (const std::string& name : declared_order) {
        const auto existing = database.tables.find(name);
        if (existing == database.tables.end()) {
            out.push_back({.kind = SchemaDifference::Kind::ADDED_TABLE, .table = name});
        } else {
            compare_tables(name, existing->second, declared.tables.at(name), out);
        }
    }
    for (const auto& [name, table] : database.tables) {
        if (!declared.tables.contains(name)) {
            out.push_back(other(name, fmt::format("The table {} is no longer declared", name),
                                column_lines(table), {"(none)"}));
        }
    }
    if (database.triggers != declared.triggers) {
        out.push_back(other("", "The triggers differ from the declared ones (they are made at every start)",
                            listed(database.triggers), listed(declared.triggers)));
    }
    return out;
}

}  // namespace drovanel::maint
