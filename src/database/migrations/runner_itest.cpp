#include <vector>

#include <gtest/gtest.h>

#include "database/database_urls.hpp"
#include "database/migrations/runner.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/failures.hpp"

namespace drovanel::database {
namespace {

using test::failure_of;

// A chain of two revisions; each dialect's script holds a body with semicolons of its own.
const Revision kRevisions[] = {
    {
        .id = "0001_note",
        .down_revision = "",
        .sqlite_script = R"(
            CREATE TABLE note (id INTEGER PRIMARY KEY, body TEXT NOT NULL, stamped TEXT);
            CREATE TRIGGER note_stamp AFTER INSERT ON note BEGIN
                UPDATE note SET stamped = 'sqlite; trigger' WHERE id = NEW.id;
            END;
        )",
        .postgresql_script = R"(
            CREATE TABLE note (id INTEGER PRIMARY KEY, body TEXT NOT NULL, stamped TEXT);
            CREATE FUNCTION note_stamp() RETURNS trigger AS $$
            BEGIN
                NEW.stamped := 'postgresql; trigger';
                RETURN NEW;
            END;
            $$ LANGUAGE plpgsql;
            CREATE TRIGGER note_stamp BEFORE INSERT ON note FOR EACH ROW EXECUTE FUNCTION note_stamp();
        )",
    },
    {
        .id = "0002_note_author",
        .down_revision = "0001_note",
        .sqlite_script = "ALTER TABLE note ADD COLUMN author TEXT;",
        .postgresql_script = "ALTER TABLE note ADD COLUMN author TEXT;",
    },
};

class MigrationRunnerTest : public test::DatabaseTest {
  protected:
    std::optional<std::string> revision_of(sql::Engine& engine) {
        return engine.transaction([](sql::Transaction& t) { return get_current_revision(t); });
    }
};

TEST_P(MigrationRunnerTest, UpgradesAFreshDatabaseThroughEveryRevisionOnce) {
    auto engine = create_new_engine(url());
    EXPECT_EQ(revision_of(*engine), std::nullopt);

    run_migrations(*engine, std::span(kRevisions).first(1));
    EXPECT_EQ(revision_of(*engine), "0001_note");
    run_migrations(*engine, kRevisions);
    run_migrations(*engine, kRevisions);
    EXPECT_EQ(revision_of(*engine), "0002_note_author");

    engine->transaction([&](sql::Transaction& t) {
        t.execute("INSERT INTO note (id, body, author) VALUES (?, ?, ?)", {1, "hello", "me"});
        sql::Row row = t.execute("SELECT stamped, author FROM note").rows.at(0);
        EXPECT_EQ(row.text(0), is_postgres() ? "postgresql; trigger" : "sqlite; trigger");
        EXPECT_EQ(row.text(1), "me");
        EXPECT_EQ(t.execute("SELECT count(*) FROM migration_version").rows.at(0).integer(0), 1);
    });
}

TEST_P(MigrationRunnerTest, ADatabaseAtAnUnknownRevisionLooksLikeADowngrade) {
    auto engine = create_new_engine(url());
    run_migrations(*engine, kRevisions);
    engine->transaction(
        [](sql::Transaction& t) { t.execute("UPDATE migration_version SET version_num = '0003_future'"); });

    std::exception_ptr failure = failure_of([&] { run_migrations(*engine, kRevisions); });
    const auto* error = exception_cast<MigrationsFailedError>(failure);
    ASSERT_NE(error, nullptr) << exception_text(failure);
    EXPECT_TRUE(error->is_likely_a_result_of_drovanel_downgrade());
    EXPECT_NE(exception_cast<MigrationCommandError>(error->cause()), nullptr);
    EXPECT_NE(std::string_view(error->what()).find("Can't locate revision identified by '0003_future'"),
              std::string_view::npos)
        << error->what();
    EXPECT_EQ(revision_of(*engine), "0003_future");
}

TEST_P(MigrationRunnerTest, AFailingScriptChangesNothingAndIsNoDowngrade) {
    auto engine = create_new_engine(url());
    run_migrations(*engine, std::span(kRevisions).first(1));
    const Revision broken[] = {
        kRevisions[0],
        {.id = "0002_broken",
         .down_revision = "0001_note",
         .sqlite_script = "ALTER TABLE note ADD COLUMN extra TEXT; CREATE TABLE oops (;",
         .postgresql_script = "ALTER TABLE note ADD COLUMN extra TEXT; CREATE TABLE oops (;"},
    };

    std::exception_ptr failure = failure_of([&] { run_migrations(*engine, broken); });
    const auto* error = exception_cast<MigrationsFailedError>(failure);
    ASSERT_NE(error, nullptr) << exception_text(failure);
    EXPECT_FALSE(error->is_likely_a_result_of_drovanel_downgrade());
    EXPECT_NE(exception_cast<sql::DatabaseError>(error->cause()), nullptr);
    std::string expected_start = GetParam() == test::DatabaseBackend::SQLITE_MEMORY
                                     ? "Failed to run migrations: "
                                     : "Failed to run migrations on " + sql::mask_database_url(url()) + ": ";
    EXPECT_TRUE(std::string_view(error->what()).starts_with(expected_start)) << error->what();
    EXPECT_EQ(revision_of(*engine), "0001_note");
    engine->transaction([](sql::Transaction& t) {
        EXPECT_NE(failure_of([&] { t.savepoint([&] { t.execute("SELECT extra FROM note"); }); }), nullptr)
            << "the half-run script was rolled back";
    });
}

INSTANTIATE_TEST_SUITE_P(Backends, MigrationRunnerTest, test::kAllDatabaseBackends,
                         test::database_backend_name);

TEST(ReadOnlySqliteUrl, ReadsTheFileAndRefusesWrites) {
    test::TempDir folder;
    std::string url = "sqlite:///" + (folder.path() / "database.db").string();
    create_new_engine(url)->transaction([](sql::Transaction& t) {
        t.execute_script("CREATE TABLE n (id INTEGER PRIMARY KEY); INSERT INTO n (id) VALUES (1);");
    });

    auto read_only = create_new_engine(convert_sqlite_url_to_read_only_format(url));
    EXPECT_EQ(
        read_only->transaction([](sql::Transaction& t) { return t.execute("SELECT id FROM n").rows.size(); }),
        1u);
    EXPECT_NE(
        failure_of([&] {
            read_only->transaction([](sql::Transaction& t) { t.execute("INSERT INTO n (id) VALUES (2)"); });
        }),
        nullptr);
}

}  // namespace
}  // namespace drovanel::database
