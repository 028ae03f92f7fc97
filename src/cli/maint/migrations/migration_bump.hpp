#pragma once

// drovanel_bump_migrations: finds whether the declared tables or the JSON shapes stored in them moved
// away from what the revisions make, and if so writes the next revision for the developer to review.
//
// The existing revisions are run from scratch on an in-memory SQLite database (with the declared
// triggers of the tables they made) and its schema compared with the declared one; the frozen JSON
// Schemas are compared with the current ones. Added tables and nullable columns become statements;
// every other difference becomes a commented block with the old and new definitions.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/maint/migrations/schema_state.hpp"
#include "database/schema/tables.hpp"

namespace drovanel::maint {

struct MigrationBumpOptions {
    // The migration's message (named in the revision's id and script).
    std::string message;
    // The folder with "revisions/" and "frozen_json_schemas.json".
    std::filesystem::path migrations_folder;
    // The declared tables.
    std::span<const schema::RegisteredModel> models;
};

struct MigrationBumpResult {
    // The written revision; absent when none was needed.
    std::optional<std::string> revision_id;
    std::vector<SchemaDifference> sql_differences;
    std::vector<std::string> json_changes;
};

// The file of the example JSON migration the notice points to.
inline constexpr std::string_view kJsonMigrationExample = "json_migration_example.sql";

// The revision id after `head`: its number plus one, four digits, then the message's words in
// lower case joined by "_" (at most 40 characters of them).
std::string next_revision_id(std::string_view head, std::string_view message);

// The scripts of the revision, by dialect.
std::string revision_script(sql::Dialect dialect, std::string_view message,
                            std::span<const SchemaDifference> sql_differences,
                            std::span<const std::string> json_changes,
                            std::span<const schema::RegisteredModel> models);

MigrationBumpResult bump_migrations(const MigrationBumpOptions& options);

// The program: `drovanel_bump_migrations MESSAGE` on the source tree's migrations and the declared
// tables of the server.
int run_bump_migrations_command_line(int argc, char** argv);

}  // namespace drovanel::maint
