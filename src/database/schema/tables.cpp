#include "database/schema/tables.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/errors/assertion_error.hpp"

namespace drovanel::schema {
namespace {

std::vector<std::string> without(const std::vector<std::string>& columns,
                                 std::initializer_list<std::string_view> left_out) {
    std::vector<std::string> kept;
    for (const std::string& column : columns) {
        if (std::find(left_out.begin(), left_out.end(), column) == left_out.end()) kept.push_back(column);
    }
    return kept;
}

std::string joined(const std::vector<std::string>& items, std::string_view prefix = "",
                   std::string_view separator = ", ") {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += separator;
        out += prefix;
        out += item;
    }
    return out;
}

std::string assignments(const std::vector<std::string>& columns, std::string_view excluded) {
    std::string out;
    for (const std::string& column : columns) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{} = {}.{}", column, excluded, column);
    }
    return out;
}

}  // namespace

const RegisteredModel& Metadata::model_of_table(std::string_view table_name) const {
    for (const RegisteredModel& model : models_) {
        if (model.snapshot_table.name == table_name || model.latest_table.name == table_name) return model;
    }
    throw AssertionError(fmt::format("No registered table {}", table_name));
}

std::vector<const TableDefinition*> Metadata::tables() const {
    std::vector<const TableDefinition*> tables;
    for (const RegisteredModel& model : models_) {
        tables.push_back(&model.snapshot_table);
        if (model.is_dual_table) tables.push_back(&model.latest_table);
    }
    return tables;
}

const std::vector<std::string>& Metadata::triggers_of(std::string_view table_name,
                                                      sql::Dialect dialect) const {
    const RegisteredModel& model = model_of_table(table_name);
    return dialect == sql::Dialect::SQLITE ? model.sqlite_triggers : model.postgresql_triggers;
}

bool Metadata::is_registered(std::string_view class_name) const {
    return std::any_of(models_.begin(), models_.end(),
                       [&](const RegisteredModel& model) { return model.class_name == class_name; });
}

void Metadata::add(RegisteredModel model) {
    for (const RegisteredModel& existing : models_) {
        if (existing.table_name == model.table_name) {
            throw AssertionError(fmt::format("The table {} is registered twice", model.table_name));
        }
    }
    models_.push_back(std::move(model));
}

Metadata& metadata() {
    static Metadata registry;
    return registry;
}

std::string_view column_sql_type(ColumnType type, sql::Dialect dialect) {
    const bool is_sqlite = dialect == sql::Dialect::SQLITE;
    switch (type) {
        case ColumnType::TEXT:
            return "VARCHAR";
        case ColumnType::JSON:
            return "JSON";
        case ColumnType::INTEGER:
            return "INTEGER";
        case ColumnType::FLOAT:
            return "FLOAT";
        case ColumnType::TIMESTAMP:
            return is_sqlite ? "DATETIME" : "TIMESTAMP WITH TIME ZONE";
    }
    return "";
}

std::string_view reported_column_type(ColumnType type, sql::Dialect dialect) {
    if (dialect == sql::Dialect::SQLITE) return column_sql_type(type, dialect);
    switch (type) {
        case ColumnType::TEXT:
            return "character varying";
        case ColumnType::JSON:
            return "json";
        case ColumnType::INTEGER:
            return "integer";
        case ColumnType::FLOAT:
            return "double precision";
        case ColumnType::TIMESTAMP:
            return "timestamp with time zone";
    }
    return "";
}

std::string create_table_sql(const TableDefinition& table, sql::Dialect dialect) {
    const bool is_sqlite = dialect == sql::Dialect::SQLITE;
    std::vector<std::string> lines;
    for (const Column& column : table.columns) {
        if (column.name == kInsertionSequence) {
            // SQLite fills it from the rowid after the insert (a trigger); PostgreSQL from a sequence.
            lines.push_back(is_sqlite ? fmt::format("{} INTEGER", column.name)
                                      : fmt::format("{} BIGINT GENERATED ALWAYS AS IDENTITY", column.name));
            continue;
        }
        lines.push_back(fmt::format("{} {}{}", column.name, column_sql_type(column.type, dialect),
                                    column.is_nullable ? "" : " NOT NULL"));
    }
    lines.push_back(fmt::format("CONSTRAINT pk_{} PRIMARY KEY ({})", table.name, table.primary_key));
    for (const UniqueConstraint& unique : table.constraints.unique) {
        lines.push_back(fmt::format("CONSTRAINT {} UNIQUE ({})", unique.name, joined(unique.columns)));
    }
    for (const ForeignKey& key : table.constraints.foreign_keys) {
        lines.push_back(fmt::format("CONSTRAINT {} FOREIGN KEY({}) REFERENCES {} ({})", key.name, key.column,
                                    key.referenced_table, key.referenced_column));
    }
    return fmt::format("CREATE TABLE {} (\n    {}\n);\n", table.name, joined(lines, "", ",\n    "));
}

std::vector<std::string> sqlite_latest_triggers(std::string_view table_name,
                                                const std::vector<std::string>& columns) {
    const std::vector<std::string> updated =
        without(columns, {std::string_view(OBJECT_ID), std::string_view(CREATED_AT)});
    return {
        fmt::format("DROP TRIGGER IF EXISTS {}_before_insert", table_name),
        fmt::format("CREATE TRIGGER {0}_before_insert BEFORE INSERT ON {0}\n"
                    "BEGIN\n"
                    "    INSERT INTO {0}_latest ({1})\n"
                    "    VALUES ({2})\n"
                    "    ON CONFLICT (object_id) DO UPDATE SET {3};\n"
                    "END",
                    table_name, joined(columns), joined(columns, "NEW."), assignments(updated, "excluded")),
        fmt::format("DROP TRIGGER IF EXISTS set_{}_created_at", table_name),
        fmt::format("CREATE TRIGGER set_{0}_created_at AFTER INSERT ON {0} FOR EACH ROW\n"
                    "BEGIN\n"
                    "    UPDATE {0} SET created_at = datetime('now') WHERE snapshot_id = NEW.snapshot_id;\n"
                    "END",
                    table_name),
    };
}

std::string postgresql_latest_trigger(std::string_view table_name, const std::vector<std::string>& columns) {
    const std::vector<std::string> updated =
        without(columns, {std::string_view(OBJECT_ID), std::string_view(CREATED_AT)});
    const std::string body = fmt::format(
        "\n"
        "BEGIN\n"
        "    INSERT INTO {0}_latest ({1})\n"
        "    VALUES ({2})\n"
        "    ON CONFLICT (object_id) DO UPDATE SET {3};\n"
        "    NEW.created_at := NOW();\n"
        "    RETURN NEW;\n"
        "END;\n",
        table_name, joined(columns), joined(columns, "NEW."), assignments(updated, "EXCLUDED"));
    // Written only when missing or changed: a start that replaced a current function anyway would
    // collide with another start replacing it at the same moment ("tuple concurrently updated").
    return fmt::format(
        "DO $setup$\n"
        "BEGIN\n"
        "    IF NOT EXISTS (SELECT 1 FROM pg_proc WHERE oid = to_regprocedure('refresh_{0}_latest()')\n"
        "                   AND prosrc = $body${1}$body$) THEN\n"
        "        CREATE OR REPLACE FUNCTION refresh_{0}_latest() RETURNS TRIGGER AS $body${1}$body$\n"
        "        LANGUAGE plpgsql;\n"
        "    END IF;\n"
        "    IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = '{0}_before_insert'\n"
        "                   AND tgrelid = to_regclass('\"{0}\"')) THEN\n"
        "        CREATE TRIGGER {0}_before_insert BEFORE INSERT ON \"{0}\"\n"
        "        FOR EACH ROW EXECUTE FUNCTION refresh_{0}_latest();\n"
        "    END IF;\n"
        "END;\n"
        "$setup$;",
        table_name, body);
}

RegisteredModel build_registered_model(std::string class_name, std::string table_name,
                                       std::vector<Column> record_columns, TableOptions options) {
    RegisteredModel model;
    model.class_name = std::move(class_name);
    model.table_name = table_name;
    model.is_dual_table = options.is_dual_table;
    for (const Column& column : record_columns) model.record_column_names.push_back(column.name);
    if (std::find(model.record_column_names.begin(), model.record_column_names.end(), OBJECT_ID) ==
        model.record_column_names.end()) {
        throw AssertionError("Field object_id not found.");
    }
    if (options.has_insertion_sequence && options.is_dual_table) {
        throw AssertionError("Only single tables keep an insertion sequence");
    }

    TableDefinition snapshot{.name = table_name, .columns = {}, .primary_key = std::string(SNAPSHOT_ID)};
    snapshot.columns.push_back({std::string(SNAPSHOT_ID), ColumnType::TEXT, false});
    snapshot.columns.insert(snapshot.columns.end(), record_columns.begin(), record_columns.end());
    if (options.has_insertion_sequence) {
        snapshot.columns.push_back({std::string(kInsertionSequence), ColumnType::INTEGER, true});
        snapshot.has_insertion_sequence = true;
        model.sqlite_triggers = {
            fmt::format("DROP TRIGGER IF EXISTS set_{}_insertion_sequence", table_name),
            fmt::format("CREATE TRIGGER set_{0}_insertion_sequence AFTER INSERT ON {0} FOR EACH ROW\n"
                        "BEGIN\n"
                        "    UPDATE {0} SET insertion_sequence = NEW.rowid WHERE rowid = NEW.rowid;\n"
                        "END",
                        table_name),
        };
    }
    if (options.is_dual_table) {
        model.latest_table = TableDefinition{.name = table_name + "_latest",
                                             .columns = std::move(record_columns),
                                             .primary_key = std::string(OBJECT_ID),
                                             .constraints = std::move(options.constraints)};
        model.sqlite_triggers = sqlite_latest_triggers(table_name, model.record_column_names);
        model.postgresql_triggers = {postgresql_latest_trigger(table_name, model.record_column_names)};
    } else {
        snapshot.constraints = std::move(options.constraints);
        model.latest_table = snapshot;
    }
    model.snapshot_table = std::move(snapshot);
    if (!options.is_dual_table) model.latest_table = model.snapshot_table;
    return model;
}

}  // namespace drovanel::schema
