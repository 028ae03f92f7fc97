#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/maint/migrations/migration_bump.hpp"
#include "core/models/json.hpp"
#include "core/utils/files.hpp"
#include "database/migrations/json_schemas.hpp"
#include "database/migrations/revision_files.hpp"
#include "database/migrations/revisions.hpp"
#include "database/models/tables.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::maint {
namespace {

using schema::Column;
using schema::ColumnType;
using sql::Dialect;

std::vector<std::string> file_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The id of the revision `steps` after the program's last one, as a bump names it.
std::string revision_after_head(int steps, std::string_view slug) {
    const std::string head(database::migration_revisions().back().id);
    return fmt::format("{:04}_{}", std::stoi(head.substr(0, head.find('_'))) + steps, slug);
}

bool has_message(const test::LogCapture& log, std::string_view part) {
    for (const std::string& message : log.messages()) {
        if (message.find(part) != std::string::npos) return true;
    }
    return false;
}

// The server's declared tables, plus the given test-only ones.
std::vector<schema::RegisteredModel> tables_with(std::vector<schema::RegisteredModel> extra) {
    register_all_tables();
    std::vector<schema::RegisteredModel> models = schema::metadata().models();
    for (schema::RegisteredModel& model : extra) {
        model.nested_json_schemas = [] { return schema::NestedSchemas{}; };
        models.push_back(std::move(model));
    }
    return models;
}

std::vector<Column> record_columns(std::vector<Column> more = {}) {
    std::vector<Column> columns = {{"created_at", ColumnType::TIMESTAMP, false},
                                   {"object_id", ColumnType::TEXT, false},
                                   {"name", ColumnType::TEXT, false}};
    columns.insert(columns.end(), more.begin(), more.end());
    return columns;
}

schema::RegisteredModel widget(std::vector<Column> more = {}) {
    return schema::build_registered_model("Widget", "widget", record_columns(std::move(more)), {});
}

schema::RegisteredModel gadget() {
    return schema::build_registered_model(
        "Gadget", "gadget", record_columns({{"widget_id", ColumnType::TEXT, true}}),
        {.constraints = {.foreign_keys = {{"foreign_key_widget_id", "widget_id", "widget_latest",
                                           "object_id"}}},
         .is_dual_table = false});
}

// A copy of the source tree's migrations folder, which the bump may write into.
class MigrationsCopy {
  public:
    MigrationsCopy() { copy_dir(database::frozen_json_schemas_path().parent_path(), migrations()); }

    std::filesystem::path migrations() const { return folder_.path() / "migrations"; }
    std::filesystem::path revisions() const { return migrations() / "revisions"; }
    std::filesystem::path frozen() const { return migrations() / "frozen_json_schemas.json"; }

    MigrationBumpResult bump(std::string message, const std::vector<schema::RegisteredModel>& models) const {
        return bump_migrations(
            {.message = std::move(message), .migrations_folder = migrations(), .models = models});
    }

  private:
    test::TempDir folder_;
};

class MigrationBumpTest : public ::testing::Test, public MigrationsCopy {};

class MigrationBumpOnBackendsTest : public test::DatabaseTest, public MigrationsCopy {};

TEST_F(MigrationBumpTest, NothingChangedWritesNothing) {
    const std::vector<std::string> before = file_names(revisions());
    const std::string frozen_before = test::read_file(frozen());
    test::LogCapture log;
    const MigrationBumpResult result = bump("nothing", tables_with({}));
    EXPECT_EQ(result.revision_id, std::nullopt);
    EXPECT_TRUE(result.sql_differences.empty()) << result.sql_differences.front().what;
    EXPECT_TRUE(result.json_changes.empty()) << result.json_changes.front();
    EXPECT_TRUE(has_message(
        log, "Initialize a fresh in-memory DB by running all the existing migrations from scratch..."));
    EXPECT_TRUE(has_message(log, "No migrations needed. All schemas are compatible."));
    EXPECT_FALSE(has_message(log, "Autogenerating migrations..."));
    EXPECT_EQ(file_names(revisions()), before);
    EXPECT_EQ(test::read_file(frozen()), frozen_before);
}

TEST_P(MigrationBumpOnBackendsTest, ANewTableAndANewColumnBecomeARevisionThatMakesTheDeclaredSchema) {
    const auto first = tables_with({widget()});
    const std::string widgets = revision_after_head(1, "add_widgets");
    const std::string colour = revision_after_head(2, "widget_colour_and_gadgets");
    ASSERT_EQ(bump("Add widgets", first).revision_id, widgets);
    const auto declared = tables_with({widget({{"colour", ColumnType::TEXT, true}}), gadget()});
    test::LogCapture log;
    const MigrationBumpResult result = bump("Widget colour, and gadgets!", declared);
    ASSERT_EQ(result.revision_id, colour);
    EXPECT_TRUE(has_message(log, "Autogenerating migrations..."));
    EXPECT_TRUE(has_message(log, "Generated SQL schema migration. Please review before committing."));
    const std::string sqlite = test::read_file(revisions() / (colour + ".sqlite.sql"));
    EXPECT_TRUE(sqlite.starts_with("-- Revision: " + colour + "\n-- Follows: " + widgets + "\n")) << sqlite;
    EXPECT_NE(sqlite.find("ALTER TABLE widget ADD COLUMN colour VARCHAR;"), std::string::npos) << sqlite;
    EXPECT_NE(sqlite.find("ALTER TABLE widget_latest ADD COLUMN colour VARCHAR;"), std::string::npos)
        << sqlite;
    EXPECT_NE(sqlite.find("CREATE TABLE gadget ("), std::string::npos) << sqlite;
    EXPECT_EQ(sqlite.find("To migrate by hand"), std::string::npos) << sqlite;
    EXPECT_EQ(bump("again", declared).revision_id, std::nullopt)
        << "the revisions now make the declared schema";

    // The runner takes the written revisions from the folder, on this backend.
    const database::RevisionFolder folder(revisions());
    ASSERT_EQ(folder.revisions().back().id, colour);
    sql::Engine engine(url());
    database::run_migrations(engine, folder.revisions());
    const Dialect dialect = is_postgres() ? Dialect::POSTGRESQL : Dialect::SQLITE;
    const SchemaState made = engine.transaction([&](sql::Transaction& transaction) {
        for (const schema::RegisteredModel& model : declared) {
            for (const std::string& statement :
                 is_postgres() ? model.postgresql_triggers : model.sqlite_triggers)
                transaction.execute_script(statement);
        }
        return inspect_database(transaction);
    });
    const SchemaState expected = declared_schema(declared, dialect);
    EXPECT_EQ(made.triggers, expected.triggers);
    for (const auto& [name, table] : expected.tables) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(made.tables.contains(name));
        for (const SchemaDifference& difference : compare_schemas(made, expected, {name})) {
            ADD_FAILURE() << (difference.what.empty()
                                  ? "missing: " + difference.table + " " + difference.column
                                  : difference.what);
        }
        EXPECT_EQ(made.tables.at(name).foreign_keys, table.foreign_keys);
    }
    EXPECT_EQ(made.tables.size(), expected.tables.size());
}

TEST_F(MigrationBumpTest, OtherChangesBecomeCommentedBlocksWithTheOldAndNewDefinitions) {
    ASSERT_TRUE(bump("Add widgets", tables_with({widget({{"size", ColumnType::FLOAT, true}})})).revision_id);
    struct Case {
        const char* name;
        std::vector<Column> columns;
        const char* what;
        const char* was;
        const char* declared;
    };
    const Case cases[] = {
        {"a changed type",
         {{"size", ColumnType::INTEGER, true}},
         "The column widget.size changed",
         "--     size FLOAT\n",
         "--     size INTEGER\n"},
        {"a column made NOT NULL",
         {{"size", ColumnType::FLOAT, false}},
         "The column widget.size changed",
         "--     size FLOAT\n",
         "--     size FLOAT NOT NULL\n"},
        {"a new NOT NULL column",
         {{"size", ColumnType::FLOAT, true}, {"weight", ColumnType::FLOAT, false}},
         "The column widget.weight is new and NOT NULL: existing rows need a value",
         "--     (none)\n",
         "--     weight FLOAT NOT NULL\n"},
        {"a removed column",
         {},
         "The column widget.size is no longer declared",
         "--     size FLOAT\n",
         "--     (none)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MigrationBumpResult result = bump(c.name, tables_with({widget(c.columns)}));
        ASSERT_TRUE(result.revision_id);
        for (Dialect dialect : {Dialect::SQLITE, Dialect::POSTGRESQL}) {
            const std::string script =
                test::read_file(revisions() / database::revision_file_name(*result.revision_id, dialect));
            EXPECT_EQ(script.find("ALTER TABLE"), std::string::npos) << script;
            const std::size_t block = script.find(fmt::format("-- To migrate by hand: {}.\n", c.what));
            ASSERT_NE(block, std::string::npos) << script;
            const std::size_t was = script.find(c.was, block);
            const std::size_t declared = script.find(c.declared, block);
            EXPECT_NE(was, std::string::npos) << script;
            EXPECT_NE(declared, std::string::npos) << script;
            EXPECT_LT(was, declared) << script;
        }
        // The next case starts from the same revisions.
        for (Dialect dialect : {Dialect::SQLITE, Dialect::POSTGRESQL})
            std::filesystem::remove(revisions() / database::revision_file_name(*result.revision_id, dialect));
    }
}

TEST_F(MigrationBumpTest, AChangedNestedRecordRewritesTheFrozenSchemasAndListsTheChange) {
    // The frozen file as it was before a nested record changed: one stored type had another field.
    json::Json frozen_schemas = database::get_frozen_database_model_nested_json_schemas(frozen());
    const std::string type = frozen_schemas["Task"]["input_data"].begin().key();
    frozen_schemas["Task"]["input_data"][type]["properties"]["retired_field"] = {{"type", "string"}};
    const std::string change =
        fmt::format("Schema of type '{}' has changed for field 'input_data' of model 'Task'.", type);

    struct Case {
        const char* name;
        std::vector<schema::RegisteredModel> extra;
        bool is_removal_offered;
    };
    const Case cases[] = {
        {"the JSON alone", {}, true},
        {"with an SQL migration", {widget()}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        database::update_frozen_database_model_nested_json_schemas(frozen_schemas, frozen());
        const auto declared = tables_with(c.extra);
        test::LogCapture log;
        const MigrationBumpResult result = bump("Retire a field", declared);
        ASSERT_EQ(result.revision_id, revision_after_head(1, "retire_a_field"));
        EXPECT_EQ(result.json_changes, std::vector<std::string>{change});
        EXPECT_EQ(nlohmann::json::parse(test::read_file(frozen())),
                  nlohmann::json::parse(database::get_json_schemas_of_all_nested_models(declared).dump()))
            << "the frozen file holds the current schemas";
        std::string notice;
        for (const std::string& message : log.messages()) {
            if (message.find("potentially breaking") != std::string::npos) notice = message;
        }
        EXPECT_NE(notice.find("  - " + change + "\n"), std::string::npos) << notice;
        EXPECT_NE(notice.find((migrations() / kJsonMigrationExample).string()), std::string::npos) << notice;
        EXPECT_NE(notice.find("may not be needed at all"), std::string::npos) << notice;
        EXPECT_EQ(notice.find("can simply be removed") != std::string::npos, c.is_removal_offered) << notice;
        EXPECT_NE(notice.find("review the changes in " + frozen().string()), std::string::npos) << notice;
        EXPECT_EQ(has_message(log, "Generated SQL schema migration."), !c.extra.empty());
        const std::string script =
            test::read_file(revisions() / (revision_after_head(1, "retire_a_field") + ".postgresql.sql"));
        EXPECT_NE(script.find(change), std::string::npos) << script;
        EXPECT_EQ(bump("again", declared).revision_id, std::nullopt) << "the frozen file is current";
        // The next case starts from the same revisions.
        for (Dialect dialect : {Dialect::SQLITE, Dialect::POSTGRESQL})
            std::filesystem::remove(revisions() / database::revision_file_name(*result.revision_id, dialect));
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, MigrationBumpOnBackendsTest,
                         ::testing::Values(test::DatabaseBackend::SQLITE_FILE,
                                           test::DatabaseBackend::POSTGRESQL),
                         test::database_backend_name);

}  // namespace
}  // namespace drovanel::maint
