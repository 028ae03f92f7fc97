#include "cli/maint/migrations/migration_bump.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/errors/assertion_error.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "core/utils/files.hpp"
#include "database/migrations/json_schemas.hpp"
#include "database/migrations/revision_files.hpp"
#include "database/models/tables.hpp"
#include "database/sql/database_url.hpp"

namespace drovanel::maint {
namespace {

using sql::Dialect;

constexpr std::size_t kMaxSlugLength = 40;

// One line: a message with line breaks would end its comment early.
std::string one_line(std::string_view text) {
    std::string out;
    for (char c : text) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
    return out;
}

const schema::TableDefinition& declared_table(std::span<const schema::RegisteredModel> models,
                                              const std::string& name) {
    for (const schema::RegisteredModel& model : models) {
        if (model.snapshot_table.name == name) return model.snapshot_table;
        if (model.is_dual_table && model.latest_table.name == name) return model.latest_table;
    }
    throw AssertionError(fmt::format("No declared table {}", name));
}

std::vector<std::string> declared_order(std::span<const schema::RegisteredModel> models) {
    std::vector<std::string> names;
    for (const schema::RegisteredModel& model : models) {
        names.push_back(model.snapshot_table.name);
        if (model.is_dual_table) names.push_back(model.latest_table.name);
    }
    return names;
}

bool has_tables(const SchemaState& state, const schema::RegisteredModel& model) {
    return state.tables.contains(model.snapshot_table.name) && state.tables.contains(model.latest_table.name);
}

// The schema of the existing revisions run from scratch, with the triggers of the declared models
// whose tables they made (the others' triggers come with their new tables).
SchemaState migrated_schema(std::span<const database::Revision> revisions,
                            std::span<const schema::RegisteredModel> models) {
    // Closed at the end of the scope whatever happens.
    sql::Engine engine{std::string(sql::kInMemorySqliteUrl)};
    return engine.transaction([&](sql::Transaction& transaction) {
        database::upgrade_to_head(transaction, revisions);
        const SchemaState made = inspect_database(transaction);
        for (const schema::RegisteredModel& model : models) {
            if (!has_tables(made, model)) continue;
            for (const std::string& statement : model.sqlite_triggers) transaction.execute_script(statement);
        }
        return inspect_database(transaction);
    });
}

void append_commented(std::string& out, std::string_view title, const std::vector<std::string>& lines) {
    out += fmt::format("--   {}\n", title);
    for (const std::string& line : lines) out += fmt::format("--     {}\n", one_line(line));
}

void write_revision(const std::filesystem::path& folder, const std::string& id,
                    std::string_view down_revision, const std::string& sqlite_script,
                    const std::string& postgresql_script) {
    atomic_multifile_writer_into(folder, [&](const std::filesystem::path& temporary) {
        for (const auto& [dialect, script] : {std::pair{Dialect::SQLITE, &sqlite_script},
                                              std::pair{Dialect::POSTGRESQL, &postgresql_script}}) {
            const std::filesystem::path path = temporary / database::revision_file_name(id, dialect);
            std::ofstream out(path, std::ios::binary);
            out << database::revision_file_text(id, down_revision, *script);
            out.close();
            if (!out) {
                throw FileSystemError(fmt::format("Cannot write {}", path.string()),
                                      std::make_error_code(std::errc::io_error), path);
            }
        }
    });
}

std::string json_notice(const std::vector<std::string>& changes, const std::string& revision_id,
                        bool has_sql_migration, const std::filesystem::path& folder) {
    std::string text =
        "The JSON schemas of the records stored in JSON columns have potentially breaking changes:\n";
    for (const std::string& change : changes) text += fmt::format("  - {}\n", change);
    text += fmt::format(
        "Please supply the migration logic for the stored JSON in the new revision {} (an example JSON "
        "migration: {}).\n",
        revision_id, (folder / kJsonMigrationExample).string());
    text += "The JSON migration may not be needed at all (the stored rows may still load).";
    if (!has_sql_migration) {
        text +=
            " No SQL migration was generated, so in that case the revision's files can simply be removed.";
    }
    text += fmt::format("\nPlease review the changes in {}.", (folder / "frozen_json_schemas.json").string());
    return text;
}

}  // namespace

std::string next_revision_id(std::string_view head, std::string_view message) {
    std::size_t digits = 0;
    while (digits < head.size() && std::isdigit(static_cast<unsigned char>(head[digits]))) ++digits;
    const int number = digits == 0 ? 1 : std::stoi(std::string(head.substr(0, digits))) + 1;
    std::string slug;
    bool is_gap = false;
    for (char c : message) {
        if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
            if (is_gap && !slug.empty()) slug.push_back('_');
            slug.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
            is_gap = false;
        } else {
            is_gap = true;
        }
        if (slug.size() >= kMaxSlugLength) break;
    }
    slug.resize(std::min(slug.size(), kMaxSlugLength));
    while (!slug.empty() && slug.back() == '_') slug.pop_back();
    return slug.empty() ? fmt::format("{:04}", number) : fmt::format("{:04}_{}", number, slug);
}

std::string revision_script(Dialect dialect, std::string_view message,
                            std::span<const SchemaDifference> sql_differences,
                            std::span<const std::string> json_changes,
                            std::span<const schema::RegisteredModel> models) {
    std::string out = fmt::format("\n-- {}\n", one_line(message));
    for (const SchemaDifference& difference : sql_differences) {
        if (difference.kind == SchemaDifference::Kind::ADDED_TABLE) {
            out += "\n" + schema::create_table_sql(declared_table(models, difference.table), dialect);
        } else if (difference.kind == SchemaDifference::Kind::ADDED_COLUMN) {
            const schema::TableDefinition& table = declared_table(models, difference.table);
            const auto column =
                std::find_if(table.columns.begin(), table.columns.end(),
                             [&](const schema::Column& c) { return c.name == difference.column; });
            out += fmt::format("\nALTER TABLE {} ADD COLUMN {} {};\n", table.name, column->name,
                               schema::column_sql_type(column->type, dialect));
        }
    }
    for (const SchemaDifference& difference : sql_differences) {
        if (difference.kind != SchemaDifference::Kind::OTHER) continue;
        out += fmt::format("\n-- To migrate by hand: {}.\n", one_line(difference.what));
        append_commented(out, "was (as the migrated SQLite database reports it):", difference.old_definition);
        append_commented(out, "declared (SQLite's types):", difference.new_definition);
    }
    if (!json_changes.empty()) {
        out += "\n-- The stored JSON of these records may no longer load; migrate it here:\n";
        for (const std::string& change : json_changes) out += fmt::format("--   {}\n", one_line(change));
    }
    return out;
}

MigrationBumpResult bump_migrations(const MigrationBumpOptions& options) {
    log::info("Initialize a fresh in-memory DB by running all the existing migrations from scratch...");
    const std::filesystem::path revisions = options.migrations_folder / "revisions";
    const database::RevisionFolder folder(revisions);
    const SchemaState migrated = migrated_schema(folder.revisions(), options.models);

    SchemaState declared = declared_schema(options.models, Dialect::SQLITE);
    for (const schema::RegisteredModel& model : options.models) {
        if (has_tables(migrated, model)) continue;
        for (const std::string& name : trigger_names(model.sqlite_triggers)) declared.triggers.erase(name);
    }
    MigrationBumpResult result;
    result.sql_differences = compare_schemas(migrated, declared, declared_order(options.models));

    const std::filesystem::path frozen_path = options.migrations_folder / "frozen_json_schemas.json";
    const database::Schemas current = database::get_json_schemas_of_all_nested_models(options.models);
    result.json_changes = database::get_potentially_breaking_changes(
        database::get_frozen_database_model_nested_json_schemas(frozen_path), current);

    if (result.sql_differences.empty() && result.json_changes.empty()) {
        log::info("No migrations needed. All schemas are compatible.");
        return result;
    }
    log::info("Autogenerating migrations...");
    const std::string_view head = folder.revisions().empty() ? "" : folder.revisions().back().id;
    const std::string id = next_revision_id(head, options.message);
    write_revision(revisions, id, head,
                   revision_script(Dialect::SQLITE, options.message, result.sql_differences,
                                   result.json_changes, options.models),
                   revision_script(Dialect::POSTGRESQL, options.message, result.sql_differences,
                                   result.json_changes, options.models));
    result.revision_id = id;
    const bool has_sql_migration = !result.sql_differences.empty();
    if (has_sql_migration) log::info("Generated SQL schema migration. Please review before committing.");
    if (!result.json_changes.empty()) {
        database::update_frozen_database_model_nested_json_schemas(current, frozen_path);
        log::warning(
            log::Message(json_notice(result.json_changes, id, has_sql_migration, options.migrations_folder)));
    }
    return result;
}

int run_bump_migrations_command_line(int argc, char** argv) {
    CLI::App app("Generate a database migration when the declared tables or the stored JSON shapes changed.",
                 "drovanel_bump_migrations");
    std::string message;
    app.add_option("MESSAGE", message, "The migration's message")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    try {
        register_all_tables();
        bump_migrations({.message = message,
                         .migrations_folder = database::frozen_json_schemas_path().parent_path(),
                         .models = schema::metadata().models()});
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", exception_text(std::current_exception()).c_str());
        return 1;
    }
}

}  // namespace drovanel::maint
