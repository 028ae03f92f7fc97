#include <algorithm>
#include <latch>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/models/json.hpp"
#include "database/database_urls.hpp"
#include "database/initialize.hpp"
#include "database/migrations/offline.hpp"
#include "database/migrations/revisions.hpp"
#include "database/models/records.hpp"
#include "database/models/tables.hpp"
#include "database/schema/rows.hpp"
#include "interfaces/messages/message_types.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/failures.hpp"

namespace drovanel::database {
namespace {

using namespace std::chrono_literals;
using schema::Column;
using schema::ColumnType;
using test::failure_of;

Timestamp at(std::int64_t micros_since_epoch) {
    return Timestamp(std::chrono::microseconds(micros_since_epoch));
}

const schema::RegisteredModel& model(std::string_view table) {
    register_all_tables();
    return schema::metadata().model_of_table(table);
}

Project a_project() {
    Project project;
    project.created_at = at(978307200123456);  // 2001-01-01 00:00:00.123456 UTC
    project.organization_reference = OrganizationReference("org");
    project.name = "first";
    project.user_git_repo_url = "file:///repo";
    return project;
}

Task a_task(const ProjectID& project_id) {
    Task task;
    task.organization_reference = OrganizationReference("org");
    task.user_reference = UserReference("user");
    task.project_id = project_id;
    task.input_data = SendEmailTaskInputsV1{{}, "Hello", "it's a \"test\"; -- with ? marks"};
    return task;
}

class StorageTest : public test::DatabaseTest {
  protected:
    void SetUp() override {
        test::DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        engine_ = create_new_engine(url());
        initialize_db(*engine_);
    }

    sql::Engine& engine() { return *engine_; }

    template <class T>
    void store(const T& record, std::string_view table) {
        engine_->transaction([&](sql::Transaction& t) { schema::insert_snapshot(t, model(table), record); });
    }

    std::vector<sql::Row> rows(const std::string& query, std::initializer_list<sql::Value> values = {}) {
        return engine_->transaction([&](sql::Transaction& t) { return t.execute(query, values).rows; });
    }

    std::vector<std::string> trigger_names() {
        std::vector<std::string> names;
        for (const sql::Row& row :
             rows(is_postgres() ? "SELECT tgname FROM pg_trigger WHERE NOT tgisinternal ORDER BY tgname"
                                : "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name")) {
            names.push_back(row.text(0));
        }
        return names;
    }

    // The columns of `table` as the database reports them: name, type and nullability.
    std::vector<Column> columns_of(const std::string& table) {
        std::vector<Column> columns;
        const auto query =
            is_postgres()
                ? "SELECT column_name, data_type, is_nullable = 'YES' FROM information_schema.columns "
                  "WHERE table_schema = current_schema() AND table_name = ? ORDER BY ordinal_position"
                : "SELECT name, type, \"notnull\" = 0 FROM pragma_table_info(?) ORDER BY cid";
        for (const sql::Row& row : rows(query, {table})) {
            columns.push_back({row.text(0), type_of(row.text(1)), row.get<bool>(2)});
        }
        return columns;
    }

    ColumnType type_of(const std::string& reported) {
        const sql::Dialect dialect = is_postgres() ? sql::Dialect::POSTGRESQL : sql::Dialect::SQLITE;
        for (ColumnType type : {ColumnType::TEXT, ColumnType::JSON, ColumnType::INTEGER, ColumnType::FLOAT,
                                ColumnType::TIMESTAMP}) {
            if (schema::reported_column_type(type, dialect) == reported) return type;
        }
        if (reported == "bigint") return ColumnType::INTEGER;  // the identity column of PostgreSQL
        ADD_FAILURE() << "unexpected column type " << reported;
        return ColumnType::TEXT;
    }

    std::vector<std::string> primary_key_of(const std::string& table) {
        std::vector<std::string> key;
        const auto query =
            is_postgres()
                ? "SELECT k.column_name FROM information_schema.table_constraints c "
                  "JOIN information_schema.key_column_usage k ON k.constraint_name = c.constraint_name "
                  "AND k.table_name = c.table_name WHERE c.table_schema = current_schema() "
                  "AND c.table_name = ? AND c.constraint_type = 'PRIMARY KEY' ORDER BY k.ordinal_position"
                : "SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk";
        for (const sql::Row& row : rows(query, {table})) key.push_back(row.text(0));
        return key;
    }

    // "name: column -> table.column" (SQLite keeps no constraint names: "column -> table.column").
    std::set<std::string> foreign_keys_of(const std::string& table) {
        std::set<std::string> keys;
        const auto query = is_postgres()
                               ? "SELECT c.constraint_name, k.column_name, u.table_name, u.column_name "
                                 "FROM information_schema.table_constraints c "
                                 "JOIN information_schema.key_column_usage k ON k.constraint_name = "
                                 "c.constraint_name AND k.table_name = c.table_name "
                                 "JOIN information_schema.constraint_column_usage u ON u.constraint_name = "
                                 "c.constraint_name "
                                 "WHERE c.table_schema = current_schema() AND c.table_name = ? AND "
                                 "c.constraint_type = 'FOREIGN KEY'"
                               : "SELECT '', \"from\", \"table\", \"to\" FROM pragma_foreign_key_list(?)";
        for (const sql::Row& row : rows(query, {table})) {
            keys.insert((is_postgres() ? row.text(0) + ": " : "") + row.text(1) + " -> " + row.text(2) + "." +
                        row.text(3));
        }
        return keys;
    }

    // "name: columns" of the unique constraints (SQLite: "columns" only).
    std::set<std::string> unique_constraints_of(const std::string& table) {
        std::set<std::string> constraints;
        const auto query =
            is_postgres()
                ? "SELECT c.constraint_name, string_agg(k.column_name, ',' ORDER BY k.ordinal_position) "
                  "FROM information_schema.table_constraints c JOIN information_schema.key_column_usage k "
                  "ON k.constraint_name = c.constraint_name AND k.table_name = c.table_name "
                  "WHERE c.table_schema = current_schema() AND c.table_name = ? AND c.constraint_type = "
                  "'UNIQUE' "
                  "GROUP BY c.constraint_name"
                : "SELECT '', group_concat(i.name, ',') FROM pragma_index_list(?) l, "
                  "pragma_index_info(l.name) i "
                  "WHERE l.origin = 'u' GROUP BY l.name";
        for (const sql::Row& row : rows(query, {table})) {
            constraints.insert((is_postgres() ? row.text(0) + ": " : "") + row.text(1));
        }
        return constraints;
    }

    std::shared_ptr<sql::Engine> engine_;
};

TEST_P(StorageTest, TheMigratedSchemaIsTheOneDerivedFromTheRecords) {
    std::set<std::string> expected_tables;
    for (const schema::TableDefinition* table : schema::metadata().tables()) {
        SCOPED_TRACE(table->name);
        expected_tables.insert(table->name);
        std::vector<Column> expected = table->columns;
        if (is_postgres() && table->has_insertion_sequence)
            expected.back().is_nullable = false;  // an identity
        EXPECT_EQ(columns_of(table->name), expected);
        EXPECT_EQ(primary_key_of(table->name), std::vector<std::string>{table->primary_key});
        std::set<std::string> foreign_keys;
        for (const schema::ForeignKey& key : table->constraints.foreign_keys) {
            foreign_keys.insert((is_postgres() ? key.name + ": " : "") + key.column + " -> " +
                                key.referenced_table + "." + key.referenced_column);
        }
        EXPECT_EQ(foreign_keys_of(table->name), foreign_keys);
        std::set<std::string> unique;
        for (const schema::UniqueConstraint& constraint : table->constraints.unique) {
            std::string columns;
            for (const std::string& column : constraint.columns)
                columns += (columns.empty() ? "" : ",") + column;
            unique.insert((is_postgres() ? constraint.name + ": " : "") + columns);
        }
        EXPECT_EQ(unique_constraints_of(table->name), unique);
    }
    std::set<std::string> tables;
    for (const sql::Row& row :
         rows(is_postgres()
                  ? "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()"
                  : "SELECT name FROM sqlite_master WHERE type = 'table'")) {
        if (row.text(0) != kMigrationVersionTable) tables.insert(row.text(0));
    }
    EXPECT_EQ(tables, expected_tables);
}

TEST_P(StorageTest, ASecondVersionUpdatesTheLatestRowAndKeepsTheFirstCreationTime) {
    const Project first = a_project();
    const Timestamp before = std::chrono::floor<std::chrono::seconds>(get_current_time());
    store(first, "project");
    const Project second = evolve(first, [](Project& p) {
        p.created_at = get_current_time();
        p.name = "second";
        p.user_git_repo_url = std::nullopt;
    });
    store(second, "project");
    const Timestamp after = get_current_time();

    std::vector<sql::Row> latest = rows("SELECT * FROM project_latest");
    ASSERT_EQ(latest.size(), 1u);
    const Project read = schema::decode_row<Project>("project_latest", latest[0]);
    EXPECT_EQ(read.name, "second");
    EXPECT_EQ(read.user_git_repo_url, std::nullopt);
    EXPECT_EQ(read.created_at, first.created_at) << "the first version's time, to the microsecond";
    EXPECT_TRUE(is_content_equal(read, second));

    std::vector<sql::Row> snapshots = rows("SELECT created_at, name FROM project ORDER BY name");
    ASSERT_EQ(snapshots.size(), 2u);
    for (const sql::Row& snapshot : snapshots) {
        SCOPED_TRACE(snapshot.text(1));
        // Stamped by the database at the insert, whatever the client sent.
        EXPECT_GE(snapshot.time(0), before);
        EXPECT_LE(snapshot.time(0), after);
    }
}

TEST_P(StorageTest, ATaskOfAnUnknownProjectFailsThroughTheTrigger) {
    std::exception_ptr failure = failure_of([&] { store(a_task(ProjectID()), "task"); });
    EXPECT_TRUE(sql::is_database_error(failure, sql::ErrorKind::FOREIGN_KEY_VIOLATION))
        << (failure ? exception_text(failure) : "no failure");
    EXPECT_TRUE(rows("SELECT snapshot_id FROM task").empty()) << "the insert was rolled back";
}

TEST_P(StorageTest, InitialisingAgainLeavesOneCopyOfEachTrigger) {
    std::vector<std::string> expected =
        is_postgres() ? std::vector<std::string>{"project_before_insert", "task_before_insert",
                                                 "user_settings_before_insert"}
                      : std::vector<std::string>{"project_before_insert",
                                                 "set_project_created_at",
                                                 "set_saved_agent_message_insertion_sequence",
                                                 "set_task_created_at",
                                                 "set_user_settings_created_at",
                                                 "task_before_insert",
                                                 "user_settings_before_insert"};
    EXPECT_EQ(trigger_names(), expected);
    initialize_db(engine());
    EXPECT_EQ(trigger_names(), expected);
    store(a_project(), "project");
    EXPECT_EQ(rows("SELECT object_id FROM project_latest").size(), 1u) << "the trigger still fires once";
}

TEST_P(StorageTest, ADatabaseOfANewerVersionFailsAsADowngrade) {
    engine().transaction(
        [](sql::Transaction& t) { t.execute("UPDATE migration_version SET version_num = '9999_future'"); });
    // On PostgreSQL the URL carries a password (the test cluster trusts any): no text may show it.
    const std::string password = "s3cret-pass";
    std::string start_url = url();
    if (is_postgres()) start_url.insert(start_url.find('@'), ":" + password);
    auto start_engine = is_postgres() ? create_new_engine(start_url) : engine_;
    std::exception_ptr failure = failure_of([&] { initialize_db(*start_engine); });
    const auto* error = exception_cast<MigrationsFailedError>(failure);
    ASSERT_NE(error, nullptr) << (failure ? exception_text(failure) : "no failure");
    EXPECT_TRUE(error->is_likely_a_result_of_drovanel_downgrade()) << error->what();
    const std::string expected_start =
        GetParam() == test::DatabaseBackend::SQLITE_MEMORY
            ? "Failed to run migrations: "
            : "Failed to run migrations on " + sql::mask_database_url(start_url) + ": ";
    EXPECT_TRUE(std::string_view(error->what()).starts_with(expected_start)) << error->what();
    EXPECT_NE(std::string_view(error->what()).find("Can't locate revision identified by '9999_future'"),
              std::string_view::npos);
    EXPECT_EQ(format_exception(failure).find(password), std::string::npos) << format_exception(failure);
}

TEST_P(StorageTest, RecordsReadBackEqualToWhatWasStored) {
    const Project project = a_project();
    store(project, "project");
    Task task = a_task(project.object_id);
    task.max_seconds = 90.5;
    task.current_state = SendEmailTaskStateV1{{}, true};
    task.outcome = TaskState::FAILED;
    task.error = SerializedException::build(std::make_exception_ptr(ValueError("it broke")));
    store(task, "task");
    Task child = a_task(project.object_id);
    child.parent_task_id = task.object_id;
    child.input_data = CacheReposInputsV1{};
    store(child, "task");
    Task agent_task = a_task(project.object_id);
    AgentTaskInputsV1 inputs;
    inputs.image_config = LocalDockerImageConfig{{}, "Dockerfile"};
    inputs.environment_config = LocalDockerEnvironmentConfig{};
    inputs.git_hash = "0123abcd";
    inputs.initial_branch = "main";
    agent_task.input_data = inputs;
    AgentTaskStateV1 state;
    state.image = LocalDockerImage{DockerImageID("sha256:abc"), project.object_id};
    state.title = "Fix the bug";
    agent_task.current_state = state;
    store(agent_task, "task");
    ChatInputUserMessage chat;
    chat.text = "Fix the bug";
    chat.model_name = LLMModel::CLAUDE_4_SONNET;
    const SavedAgentMessage saved = SavedAgentMessage::build(chat, task.object_id);
    store(saved, "saved_agent_message");
    Notification notification;
    notification.user_reference = UserReference("user");
    notification.message = "Done";
    notification.task_id = task.object_id;
    notification.url = "https://example.com/task";
    store(notification, "notification");
    UserSettings settings;
    settings.user_reference = UserReference("user");
    settings.allowed_product_logging = ProductLoggingPermissionLevel::OPEN_SOURCE;
    store(settings, "user_settings");

    auto one = [&](const std::string& table, const ObjectID& id) {
        std::vector<sql::Row> found = rows("SELECT * FROM " + table + " WHERE object_id = ?", {id.str()});
        EXPECT_EQ(found.size(), 1u) << table;
        return found.at(0);
    };
    EXPECT_EQ(schema::decode_row<Project>("project_latest", one("project_latest", project.object_id)),
              project);
    EXPECT_EQ(schema::decode_row<Task>("task_latest", one("task_latest", task.object_id)), task);
    EXPECT_EQ(schema::decode_row<Task>("task_latest", one("task_latest", child.object_id)), child);
    EXPECT_EQ(schema::decode_row<Task>("task_latest", one("task_latest", agent_task.object_id)), agent_task);
    EXPECT_EQ(schema::decode_row<SavedAgentMessage>("saved_agent_message",
                                                    one("saved_agent_message", saved.object_id)),
              saved);
    EXPECT_EQ(schema::decode_row<Notification>("notification", one("notification", notification.object_id)),
              notification);
    EXPECT_EQ(schema::decode_row<UserSettings>("user_settings_latest",
                                               one("user_settings_latest", settings.object_id)),
              settings);
}

TEST_P(StorageTest, MessagesOfATaskReadBackInTheOrderTheyWereStoredWhenTheirTimesTie) {
    const Project project = a_project();
    store(project, "project");
    const Task task = a_task(project.object_id);
    store(task, "task");
    // Ids made later sort later: store them in the opposite order.
    std::vector<SavedAgentMessage> messages;
    for (int i = 0; i < 5; ++i) {
        ChatInputUserMessage chat;
        chat.text = std::to_string(i);
        messages.push_back(SavedAgentMessage::build(chat, task.object_id));
        messages.back().created_at = at(1797256638123456);
    }
    std::reverse(messages.begin(), messages.end());
    engine().transaction([&](sql::Transaction& t) {
        for (const SavedAgentMessage& message : messages)
            schema::insert_snapshot(t, model("saved_agent_message"), message);
    });

    std::vector<SavedAgentMessage> read;
    for (const sql::Row& row :
         rows("SELECT * FROM saved_agent_message WHERE task_id = ? ORDER BY created_at, insertion_sequence",
              {task.object_id.str()})) {
        read.push_back(schema::decode_row<SavedAgentMessage>("saved_agent_message", row));
    }
    EXPECT_EQ(read, messages);
}

TEST_P(StorageTest, ARowWhoseJsonNoLongerDecodesNamesTableIdAndFieldAndTheOthersStillLoad) {
    const Project project = a_project();
    store(project, "project");
    std::vector<Task> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(a_task(project.object_id));
        tasks.back().created_at = at(1797256638000000 + i);
        store(tasks.back(), "task");
    }
    struct Case {
        const char* name;
        const char* input_data;
        const char* reason;
    };
    const Case cases[] = {
        {"a required field gone", R"({"object_type": "SendEmailTaskInputsV1", "message": "m"})", "subject"},
        {"a tag no class has any more", R"({"object_type": "RetiredTaskInputsV0"})", "RetiredTaskInputsV0"},
        {"not JSON at all", "{", "JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto write = [&] {
            engine().transaction([&](sql::Transaction& t) {
                t.execute("UPDATE task_latest SET input_data = ? WHERE object_id = ?",
                          {c.input_data, tasks[1].object_id.str()});
            });
        };
        if (std::string_view(c.input_data) == "{") {
            // Refused as it is written: by PostgreSQL's JSON type, by SQLite's outline index.
            EXPECT_THROW(write(), sql::DatabaseError);
            continue;
        }
        write();
        std::vector<Task> loaded;
        std::vector<std::string> failures;
        for (const sql::Row& row : rows("SELECT * FROM task_latest ORDER BY created_at")) {
            try {
                loaded.push_back(schema::decode_row<Task>("task_latest", row));
            } catch (const schema::StoredRecordError& error) {
                EXPECT_EQ(error.table(), "task_latest");
                EXPECT_EQ(error.object_id(), tasks[1].object_id.str());
                EXPECT_EQ(error.field(), "input_data");
                failures.push_back(error.what());
            }
        }
        EXPECT_EQ(loaded, (std::vector<Task>{tasks[0], tasks[2]}));
        ASSERT_EQ(failures.size(), 1u);
        for (const std::string& part : {std::string("task_latest"), tasks[1].object_id.str(),
                                        std::string("input_data"), std::string(c.reason)}) {
            EXPECT_NE(failures[0].find(part), std::string::npos) << failures[0] << " lacks " << part;
        }
    }
}

TEST_P(StorageTest, AStoredMessageWhoseColumnsDisagreeWithItsJsonIsRefusedByName) {
    const Project project = a_project();
    store(project, "project");
    const Task task = a_task(project.object_id);
    store(task, "task");
    const SavedAgentMessage saved = SavedAgentMessage::build(ChatInputUserMessage{}, task.object_id);
    store(saved, "saved_agent_message");
    engine().transaction(
        [](sql::Transaction& t) { t.execute("UPDATE saved_agent_message SET source = 'AGENT'"); });

    std::exception_ptr failure = failure_of([&] {
        schema::decode_row<SavedAgentMessage>("saved_agent_message",
                                              rows("SELECT * FROM saved_agent_message").at(0));
    });
    const auto* error = exception_cast<schema::StoredRecordError>(failure);
    ASSERT_NE(error, nullptr) << (failure ? exception_text(failure) : "no failure");
    EXPECT_EQ(error->object_id(), saved.object_id.str());
    EXPECT_EQ(error->field(), "") << "the record as a whole";
    EXPECT_NE(std::string_view(error->what())
                  .find("SavedAgentMessage source AGENT does not match message source USER."),
              std::string_view::npos)
        << error->what();
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageTest, test::kAllDatabaseBackends, test::database_backend_name);

class OfflineMigrationTest : public test::DatabaseTest {};

TEST_P(OfflineMigrationTest, TheRenderedScriptBuildsTheSameDatabaseAsTheRunner) {
    auto engine = create_new_engine(url());
    const sql::Dialect dialect = engine->dialect();
    const std::string script = render_offline_sql(dialect, migration_revisions());
    EXPECT_TRUE(script.starts_with("BEGIN;")) << script;
    EXPECT_TRUE(script.ends_with("COMMIT;\n")) << script;
    EXPECT_NE(script.find("INSERT INTO migration_version (version_num) VALUES ('0001_initial');"),
              std::string::npos);
    {
        sql::ConnectionLease connection = engine->connect();
        connection->execute_script(script);
    }
    EXPECT_EQ(engine->transaction([](sql::Transaction& t) { return get_current_revision(t); }),
              std::string(migration_revisions().back().id));
    // The runner finds the database current; the triggers then work on the tables the script made.
    initialize_db(*engine);
    engine->transaction(
        [&](sql::Transaction& t) { schema::insert_snapshot(t, model("project"), a_project()); });
    EXPECT_EQ(engine->transaction([](sql::Transaction& t) {
        return t.execute("SELECT count(*) FROM project_latest").rows.at(0).integer(0);
    }),
              1);

    // From a revision on, the script only records the step; from an unknown one it fails.
    const Revision chain[] = {migration_revisions()[0],
                              {.id = "0002_it's",
                               .down_revision = "0001_initial",
                               .sqlite_script = "SELECT 1;",
                               .postgresql_script = "SELECT 1;"}};
    EXPECT_NE(render_offline_sql(dialect, chain, "0001_initial")
                  .find("UPDATE migration_version SET version_num = '0002_it''s' WHERE version_num = "
                        "'0001_initial';"),
              std::string::npos);
    EXPECT_NE(exception_cast<MigrationCommandError>(
                  failure_of([&] { render_offline_sql(dialect, chain, "0003"); })),
              nullptr);
}

INSTANTIATE_TEST_SUITE_P(Backends, OfflineMigrationTest, test::kAllDatabaseBackends,
                         test::database_backend_name);

class LookupIndexMigrationTest : public test::DatabaseTest {};

// A database of the first revision gets the lookup indexes: one task's messages are then read through
// the index in their order, with no sort of the whole table, and the messages of one type without
// reading every message; the task list's index replaces the plain one by project, whose lookups it
// serves; a program that knows only the first revision takes the upgraded database
// for one written by a newer version.
TEST_P(LookupIndexMigrationTest, TheFirstRevisionsDatabaseGetsTheIndexesAndAnOlderProgramSeesADowngrade) {
    auto engine = create_new_engine(url());
    const auto first_revision = migration_revisions().first(1);
    engine->transaction([&](sql::Transaction& t) { upgrade_to_head(t, first_revision); });
    initialize_db(*engine);

    const bool is_postgresql = engine->dialect() == sql::Dialect::POSTGRESQL;
    const auto lines = [&](const std::string& query) {
        return engine->transaction([&](sql::Transaction& t) {
            // A table this small is otherwise scanned whole: ask how the index would serve.
            if (is_postgresql)
                t.execute_script("SET LOCAL enable_seqscan = off; SET LOCAL enable_bitmapscan = off;");
            std::string text;
            for (const sql::Row& row : t.execute(query).rows) text += row.text(row.size() - 1) + "\n";
            return text;
        });
    };
    EXPECT_EQ(
        lines(is_postgresql ? "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() "
                              "AND indexname LIKE 'ix\\_%' ORDER BY indexname"
                            : "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'ix\\_%' "
                              "ESCAPE '\\' ORDER BY name"),
        "ix_saved_agent_message_object_type\nix_saved_agent_message_task_id\nix_task_latest_outline\n"
        "ix_task_latest_user_reference\n");
    const std::string plan =
        lines(std::string(is_postgresql ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") +
              "SELECT * FROM saved_agent_message WHERE task_id = 'tsk_1' ORDER BY created_at ASC, "
              "insertion_sequence ASC");
    EXPECT_NE(plan.find("ix_saved_agent_message_task_id"), std::string::npos) << plan;
    EXPECT_EQ(plan.find(is_postgresql ? "Sort" : "TEMP B-TREE"), std::string::npos) << plan;
    const std::string type_plan =
        lines(std::string(is_postgresql ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") +
              "SELECT * FROM saved_agent_message WHERE " +
              (is_postgresql ? "message->>'object_type'" : "json_extract(message, '$.object_type')") +
              " = 'AgentSnapshotRunnerMessage' ORDER BY task_id, created_at ASC, insertion_sequence ASC");
    EXPECT_NE(type_plan.find("ix_saved_agent_message_object_type"), std::string::npos) << type_plan;
    EXPECT_EQ(type_plan.find(is_postgresql ? "Sort" : "TEMP B-TREE"), std::string::npos) << type_plan;

    const std::exception_ptr failure = failure_of([&] { run_migrations(*engine, first_revision); });
    const auto* error = exception_cast<MigrationsFailedError>(failure);
    ASSERT_NE(error, nullptr) << (failure ? exception_text(failure) : "no failure");
    EXPECT_TRUE(error->is_likely_a_result_of_drovanel_downgrade()) << error->what();
    EXPECT_NE(
        std::string_view(error->what())
            .find(fmt::format("Can't locate revision identified by '{}'", migration_revisions().back().id)),
        std::string_view::npos)
        << error->what();
}

INSTANTIATE_TEST_SUITE_P(Backends, LookupIndexMigrationTest, test::kAllDatabaseBackends,
                         test::database_backend_name);

// Set-up on PostgreSQL, where several processes may start on one database at once.
class PostgresSetUpTest : public StorageTest {
  protected:
    // The function behind the project table's trigger: its body, and the transaction that wrote it.
    std::optional<std::pair<std::string, std::string>> refresh_function() {
        const auto found = rows(
            "SELECT prosrc, xmin::text FROM pg_proc WHERE oid = to_regprocedure('refresh_project_latest()')");
        if (found.empty()) return std::nullopt;
        return std::pair{found[0].text(0), found[0].text(1)};
    }
};

// Two starts at once, each on connections of its own, on a new and on a set-up database: both start.
// The 20 pairs run side by side, each on a database of its own, each pair let go at once.
TEST_P(PostgresSetUpTest, TwoStartsAtOnceBothSucceed) {
    const std::string admin_url = *test::test_postgres_url();
    constexpr int kPairs = 20;
    std::vector<std::string> names;
    for (int pair = 0; pair < kPairs; ++pair)
        names.push_back(fmt::format("drovanel_race_{}_{}", ::getpid(), pair));
    // Made and dropped side by side as well: one after the other, the drops alone take seconds.
    auto for_each_database = [&](auto statement_of) {
        std::vector<std::thread> threads;
        for (const std::string& name : names) {
            threads.emplace_back(
                [&, name] { sql::PostgresConnection(admin_url).execute_script(statement_of(name)); });
        }
        for (std::thread& thread : threads) thread.join();
    };
    for_each_database([](const std::string& name) { return "CREATE DATABASE " + name; });
    for (const char* phase : {"new database", "set-up database"}) {
        SCOPED_TRACE(phase);
        std::vector<std::unique_ptr<std::latch>> together;
        std::vector<std::exception_ptr> failures(2 * kPairs);
        std::vector<std::thread> starts;
        for (int pair = 0; pair < kPairs; ++pair) {
            together.push_back(std::make_unique<std::latch>(2));
            for (int side = 0; side < 2; ++side) {
                starts.emplace_back([&, pair, side] {
                    auto engine = create_new_engine(test::with_database_name(admin_url, names[pair]));
                    together[pair]->arrive_and_wait();
                    failures[2 * pair + side] = failure_of([&] { initialize_db(*engine); });
                });
            }
        }
        for (std::thread& start : starts) start.join();
        for (std::size_t i = 0; i < failures.size(); ++i) {
            EXPECT_EQ(failures[i], nullptr) << "pair " << i / 2 << ": " << exception_text(failures[i]);
        }
    }
    for_each_database([](const std::string& name) { return "DROP DATABASE " + name + " WITH (FORCE)"; });
}

// A start leaves the trigger functions that are current as they are (replacing one waits for every
// transaction using it), and puts back one that is missing or changed.
TEST_P(PostgresSetUpTest, TriggerFunctionsAreWrittenOnlyWhenMissingOrChanged) {
    const auto original = refresh_function();
    ASSERT_TRUE(original.has_value());
    struct Row {
        std::string name;
        std::string change;
        bool is_rewritten;
    };
    const std::vector<Row> table = {
        {"current", "", false},
        {"changed",
         "CREATE OR REPLACE FUNCTION refresh_project_latest() RETURNS TRIGGER AS $$ "
         "BEGIN RETURN NEW; END; $$ LANGUAGE plpgsql",
         true},
        {"missing", "DROP FUNCTION refresh_project_latest() CASCADE", true},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        if (!row.change.empty())
            engine().transaction([&](sql::Transaction& t) { t.execute_script(row.change); });
        const auto before = refresh_function();
        initialize_db(engine());
        const auto after = refresh_function();
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->first, original->first);
        EXPECT_EQ(before.has_value() && before->second == after->second, !row.is_rewritten);
        EXPECT_EQ(trigger_names(), (std::vector<std::string>{"project_before_insert", "task_before_insert",
                                                             "user_settings_before_insert"}));
    }
    store(a_project(), "project");
    EXPECT_EQ(rows("SELECT object_id FROM project_latest").size(), 1u) << "the trigger fires once";
}

INSTANTIATE_TEST_SUITE_P(Backends, PostgresSetUpTest, ::testing::Values(test::DatabaseBackend::POSTGRESQL),
                         test::database_backend_name);

TEST(StorageStartUp, APostgresqlPasswordAppearsInNoErrorText) {
    const std::string password = "s3cret-pass";
    auto engine =
        create_new_engine("postgresql://drovanel:" + password + "@127.0.0.1:1/drovanel?connect_timeout=2");
    std::exception_ptr failure = failure_of([&] { initialize_db(*engine); });
    ASSERT_TRUE(sql::is_database_error(failure, sql::ErrorKind::CONNECTION_LOST))
        << (failure ? exception_text(failure) : "no failure");
    for (std::exception_ptr current = failure; current;) {
        const std::string text = exception_text(current);
        EXPECT_EQ(text.find(password), std::string::npos) << text;
        const auto* base = exception_cast<BaseException>(current);
        current = base ? base->cause() : nullptr;
    }
    EXPECT_NE(exception_text(failure).find("postgresql://drovanel:***@127.0.0.1:1/drovanel"),
              std::string::npos)
        << exception_text(failure);
}

}  // namespace
}  // namespace drovanel::database
