#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors/assertion_error.hpp"
#include "database/sql/engine.hpp"
#include "database/sql/postgres_connection.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/failures.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::sql {
namespace {

using namespace std::chrono_literals;
using test::DatabaseBackend;
using test::failure_of;

Timestamp at(std::int64_t micros_since_epoch) {
    return Timestamp(std::chrono::microseconds(micros_since_epoch));
}

// The DatabaseError `body` throws; fails the test when it throws none or another kind of failure.
template <class Body>
DatabaseError database_error_of(Body&& body) {
    std::exception_ptr failure = failure_of(std::forward<Body>(body));
    const auto* error = exception_cast<DatabaseError>(failure);
    if (error == nullptr) {
        ADD_FAILURE() << "expected a DatabaseError, got " << (failure ? exception_text(failure) : "none");
        return DatabaseError(ErrorKind::OTHER, "none");
    }
    return *error;
}

class SqlEngineTest : public test::DatabaseTest {
  protected:
    std::string blob_type() const { return is_postgres() ? "BYTEA" : "BLOB"; }
    std::string time_type() const { return is_postgres() ? "TIMESTAMP WITH TIME ZONE" : "TIMESTAMP"; }
};

TEST_P(SqlEngineTest, EveryValueTypeReadsBackAsItWasWritten) {
    Engine engine(url());
    struct Case {
        const char* name;
        Value integer;
        Value real;
        Value text;
        Value blob;
        Value time;
    };
    const Case cases[] = {
        {"zeros and empties", 0, 0.0, "", Blob{}, at(0)},
        {"NULLs", nullptr, nullptr, nullptr, nullptr, nullptr},
        {"extremes", std::numeric_limits<std::int64_t>::max(), -1.7976931348623157e308,
         "it's \"quoted\"; -- not a comment", Blob{std::string("\0\x01\xff'", 4)}, at(4102444799999999)},
        {"negatives and fractions", std::numeric_limits<std::int64_t>::min(), 0.1,
         "h\xc3\xa9llo \xe2\x9c\x93", Blob{"bytes"}, at(1797256638123456)},
        {"time before 1970 to the microsecond", -1, 1e-300, "?", Blob{"?"}, at(-1234567)},
    };
    engine.transaction([&](Transaction& t) {
        t.execute_script(fmt::format(
            "CREATE TABLE v (id INTEGER PRIMARY KEY, i BIGINT, r DOUBLE PRECISION, t TEXT, b {}, at {})",
            blob_type(), time_type()));
        int id = 0;
        for (const auto& c : cases) {
            t.execute("INSERT INTO v (id, i, r, t, b, at) VALUES (?, ?, ?, ?, ?, ?)",
                      {++id, c.integer, c.real, c.text, c.blob, c.time});
        }
    });

    Result result = engine.transaction(
        [](Transaction& t) { return t.execute("SELECT i, r, t, b, at FROM v ORDER BY id"); });
    ASSERT_EQ(result.rows.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Row& row = result.rows[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(row.get<std::optional<std::int64_t>>("i"),
                  c.integer.is_null() ? std::nullopt : std::optional(*c.integer.get_if<std::int64_t>()));
        EXPECT_EQ(row.get<std::optional<double>>("r"),
                  c.real.is_null() ? std::nullopt : std::optional(*c.real.get_if<double>()));
        EXPECT_EQ(row.get<std::optional<std::string>>("t"),
                  c.text.is_null() ? std::nullopt : std::optional(*c.text.get_if<std::string>()));
        EXPECT_EQ(row.get<std::optional<Blob>>("b"),
                  c.blob.is_null() ? std::nullopt : std::optional(*c.blob.get_if<Blob>()));
        EXPECT_EQ(row.get<std::optional<Timestamp>>("at"),
                  c.time.is_null() ? std::nullopt : std::optional(*c.time.get_if<Timestamp>()));
    }

    // Rows handed out where the statement holds them read the same while they stand, and their
    // copies outlive the statement.
    std::vector<Row> copies;
    engine.transaction([&](Transaction& t) {
        t.for_each_row("SELECT i, r, t, b, at FROM v ORDER BY id", {}, [&](const RowView& view) {
            ASSERT_LT(copies.size(), std::size(cases));
            const Row& row = result.rows[copies.size()];
            SCOPED_TRACE(cases[copies.size()].name);
            EXPECT_EQ(view.get<std::optional<std::int64_t>>("i"), row.get<std::optional<std::int64_t>>("i"));
            EXPECT_EQ(view.get<std::optional<double>>("r"), row.get<std::optional<double>>("r"));
            EXPECT_EQ(view.get<std::optional<std::string>>("t"), row.get<std::optional<std::string>>("t"));
            EXPECT_EQ(view.get<std::optional<Blob>>("b"), row.get<std::optional<Blob>>("b"));
            EXPECT_EQ(view.get<std::optional<Timestamp>>("at"), row.get<std::optional<Timestamp>>("at"));
            copies.push_back(view.to_row());
        });
    });
    ASSERT_EQ(copies.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        for (std::size_t column = 0; column < copies[i].size(); ++column)
            EXPECT_EQ(copies[i][column], result.rows[i][column]);
    }
}

TEST_P(SqlEngineTest, FailuresAreClassifiedByKind) {
    Engine engine(url());
    engine.transaction([](Transaction& t) {
        t.execute_script(
            "CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
            "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES parent (id));"
            "INSERT INTO parent (id, name) VALUES (1, 'one');"
            "INSERT INTO child (id, parent_id) VALUES (10, 1);");
    });
    struct Case {
        const char* name;
        const char* statement;
        std::vector<Value> values;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"duplicate primary key",
         "INSERT INTO parent (id, name) VALUES (?, ?)",
         {1, "other"},
         ErrorKind::UNIQUE_VIOLATION},
        {"duplicate unique column",
         "INSERT INTO parent (id, name) VALUES (?, ?)",
         {2, "one"},
         ErrorKind::UNIQUE_VIOLATION},
        {"unknown parent",
         "INSERT INTO child (id, parent_id) VALUES (?, ?)",
         {11, 99},
         ErrorKind::FOREIGN_KEY_VIOLATION},
        {"parent still referenced", "DELETE FROM parent WHERE id = ?", {1}, ErrorKind::FOREIGN_KEY_VIOLATION},
        {"NULL into NOT NULL",
         "INSERT INTO parent (id, name) VALUES (?, ?)",
         {3, nullptr},
         ErrorKind::NOT_NULL_VIOLATION},
        {"syntax error", "SELEC 1", {}, ErrorKind::OTHER},
        {"missing table", "SELECT * FROM nowhere", {}, ErrorKind::OTHER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DatabaseError error = database_error_of(
            [&] { engine.transaction([&](Transaction& t) { t.execute(c.statement, c.values); }); });
        EXPECT_EQ(error.kind(), c.kind) << error.what();
        EXPECT_FALSE(error.code().empty());
    }
    auto count = engine.transaction([](Transaction& t) {
        return t.execute("SELECT count(*) FROM parent").rows.at(0).integer(0) * 100 +
               t.execute("SELECT count(*) FROM child").rows.at(0).integer(0);
    });
    EXPECT_EQ(count, 101) << "a refused statement changed nothing";
}

TEST_P(SqlEngineTest, ScriptsRunWholeWithSemicolonsInsideTriggerBodies) {
    Engine engine(url());
    const char* sqlite_script = R"(
        CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT NOT NULL);
        CREATE TABLE audit (item_id INTEGER NOT NULL, note TEXT NOT NULL);
        CREATE TRIGGER item_audit AFTER INSERT ON item BEGIN
            INSERT INTO audit (item_id, note) VALUES (NEW.id, 'added; first');
            INSERT INTO audit (item_id, note) VALUES (NEW.id, 'added; second');
        END;
    )";
    const char* postgres_script = R"(
        CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT NOT NULL);
        CREATE TABLE audit (item_id INTEGER NOT NULL, note TEXT NOT NULL);
        CREATE FUNCTION item_audit() RETURNS trigger AS $$
        BEGIN
            INSERT INTO audit (item_id, note) VALUES (NEW.id, 'added; first');
            INSERT INTO audit (item_id, note) VALUES (NEW.id, 'added; second');
            RETURN NEW;
        END;
        $$ LANGUAGE plpgsql;
        CREATE TRIGGER item_audit AFTER INSERT ON item FOR EACH ROW EXECUTE FUNCTION item_audit();
    )";
    engine.transaction(
        [&](Transaction& t) { t.execute_script(is_postgres() ? postgres_script : sqlite_script); });
    engine.transaction([](Transaction& t) {
        t.execute("INSERT INTO item (id, name) VALUES (?, ?)", {7, "seven"});
    });

    Result audit = engine.transaction(
        [](Transaction& t) { return t.execute("SELECT item_id, note FROM audit ORDER BY note"); });
    ASSERT_EQ(audit.rows.size(), 2u);
    EXPECT_EQ(audit.rows[0].integer(0), 7);
    EXPECT_EQ(audit.rows[0].text(1), "added; first");
    EXPECT_EQ(audit.rows[1].text(1), "added; second");
}

TEST_P(SqlEngineTest, ABodyThatFailsRollsBackAndOneThatReturnsCommits) {
    Engine engine(url());
    engine.transaction([](Transaction& t) { t.execute_script("CREATE TABLE n (id INTEGER PRIMARY KEY)"); });

    std::exception_ptr failure = failure_of([&] {
        engine.transaction([](Transaction& t) {
            t.execute("INSERT INTO n (id) VALUES (?)", {1});
            throw ValueError("body failed");
        });
    });
    ASSERT_NE(exception_cast<ValueError>(failure), nullptr) << "the body's failure leaves as it is";

    std::int64_t seen_inside = engine.transaction([](Transaction& t) {
        t.execute("INSERT INTO n (id) VALUES (?)", {2});
        return t.execute("SELECT count(*) FROM n").rows.at(0).integer(0);
    });
    EXPECT_EQ(seen_inside, 1) << "the transaction reads its own write and nothing of the rolled-back one";
    Result ids = engine.transaction([](Transaction& t) { return t.execute("SELECT id FROM n"); });
    ASSERT_EQ(ids.rows.size(), 1u);
    EXPECT_EQ(ids.rows[0].integer(0), 2);
}

// Connections and their prepared statements are kept between transactions: none may carry a read
// snapshot, bound values or a half-run statement into the next one.
TEST_P(SqlEngineTest, ATransactionSeesWhatOthersCommittedSinceTheEngineLastReadAndLeavesNothingHeld) {
    Engine engine(url());
    // The in-memory database lives in its engine's one connection: there the same engine writes.
    Engine second(url());
    Engine& other = engine.is_in_memory() ? engine : second;
    engine.transaction([](Transaction& t) { t.execute_script("CREATE TABLE k (id INTEGER PRIMARY KEY)"); });
    auto count = [&] {
        return engine.transaction(
            [](Transaction& t) { return t.execute("SELECT count(*) FROM k").rows.at(0).integer(0); });
    };
    EXPECT_EQ(count(), 0);
    other.transaction([](Transaction& t) { t.execute("INSERT INTO k (id) VALUES (?)", {1}); });
    EXPECT_EQ(count(), 1) << "a read after another engine's commit sees it";

    // The same statement fails half-way (a duplicate) and then runs again with other values.
    EXPECT_EQ(database_error_of([&] {
                  engine.transaction([](Transaction& t) { t.execute("INSERT INTO k (id) VALUES (?)", {1}); });
              }).kind(),
              ErrorKind::UNIQUE_VIOLATION);
    engine.transaction([](Transaction& t) { t.execute("INSERT INTO k (id) VALUES (?)", {2}); });
    EXPECT_EQ(count(), 2);

    // Another engine can take the write lock and change the schema: nothing of ours is still open.
    other.transaction([](Transaction& t) { t.execute_script("DROP TABLE k"); });
    EXPECT_EQ(database_error_of([&] { count(); }).kind(), ErrorKind::OTHER)
        << "the kept statement notices the dropped table";
}

TEST_P(SqlEngineTest, ASavepointKeepsTheTransactionAliveAfterAUniqueViolation) {
    Engine engine(url());
    engine.transaction([](Transaction& t) { t.execute_script("CREATE TABLE u (id INTEGER PRIMARY KEY)"); });

    engine.transaction([](Transaction& t) {
        t.execute("INSERT INTO u (id) VALUES (?)", {1});
        std::exception_ptr failure =
            failure_of([&] { t.savepoint([&] { t.execute("INSERT INTO u (id) VALUES (?)", {1}); }); });
        EXPECT_TRUE(is_database_error(failure, ErrorKind::UNIQUE_VIOLATION)) << exception_text(failure);
        t.execute("INSERT INTO u (id) VALUES (?)", {2});
        EXPECT_EQ(t.savepoint([&] { return t.execute("SELECT count(*) FROM u").rows.at(0).integer(0); }), 2);
    });
    Result ids = engine.transaction([](Transaction& t) { return t.execute("SELECT id FROM u ORDER BY id"); });
    ASSERT_EQ(ids.rows.size(), 2u);
    EXPECT_EQ(ids.rows[1].integer(0), 2);
}

TEST_P(SqlEngineTest, AFailureCaughtWithoutASavepointFailsTheCommitOnlyOnPostgresql) {
    Engine engine(url());
    engine.transaction([](Transaction& t) { t.execute_script("CREATE TABLE u (id INTEGER PRIMARY KEY)"); });

    std::exception_ptr failure = failure_of([&] {
        engine.transaction([](Transaction& t) {
            t.execute("INSERT INTO u (id) VALUES (?)", {1});
            (void)failure_of([&] { t.execute("INSERT INTO u (id) VALUES (?)", {1}); });
        });
    });
    std::int64_t stored = engine.transaction(
        [](Transaction& t) { return t.execute("SELECT count(*) FROM u").rows.at(0).integer(0); });
    if (is_postgres()) {
        // The whole transaction was aborted: a silent commit would lose the first insert unseen.
        EXPECT_NE(exception_cast<DatabaseError>(failure), nullptr) << exception_text(failure);
        EXPECT_EQ(stored, 0);
    } else {
        // SQLite undoes only the failed statement.
        EXPECT_EQ(failure, nullptr) << exception_text(failure);
        EXPECT_EQ(stored, 1);
    }
}

TEST_P(SqlEngineTest, AStepAfterTheCommitThatFailsIsReportedAsSuchAndTheDataStays) {
    Engine engine(url());
    engine.transaction([](Transaction& t) { t.execute_script("CREATE TABLE n (id INTEGER PRIMARY KEY)"); });
    std::vector<std::string> ran;

    std::exception_ptr failure = failure_of([&] {
        engine.transaction([&](Transaction& t) {
            t.execute("INSERT INTO n (id) VALUES (?)", {1});
            t.after_commit([&] { ran.push_back("first"); });
            t.after_commit([&] { throw ValueError("callback failed"); });
            t.after_commit([&] { ran.push_back("third"); });
        });
    });
    const auto* error = exception_cast<AfterCommitError>(failure);
    ASSERT_NE(error, nullptr) << exception_text(failure);
    EXPECT_NE(exception_cast<ValueError>(error->cause()), nullptr);
    EXPECT_EQ(ran, std::vector<std::string>{"first"});
    EXPECT_EQ(engine.transaction([](Transaction& t) { return t.execute("SELECT id FROM n").rows.size(); }),
              1u);

    (void)failure_of([&] {
        engine.transaction([&](Transaction& t) {
            t.after_commit([&] { ran.push_back("after a failed body"); });
            throw ValueError("body failed");
        });
    });
    EXPECT_EQ(ran, std::vector<std::string>{"first"}) << "no step runs after a rollback";
}

TEST_P(SqlEngineTest, RacingWritersThatReadFirstAllCommit) {
    Engine engine(url());
    engine.enable_write_ahead_log();
    engine.transaction([](Transaction& t) {
        t.execute_script(
            "CREATE TABLE counter (id INTEGER PRIMARY KEY, value INTEGER NOT NULL);"
            "CREATE TABLE entry (writer INTEGER NOT NULL, n INTEGER NOT NULL);"
            "INSERT INTO counter (id, value) VALUES (1, 0);");
    });
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    std::string first_failure;
    std::mutex failure_mutex;
    auto writer = [&](int id) {
        for (int n = 0; n < kRounds; ++n) {
            std::exception_ptr failure = failure_of([&] {
                engine.transaction([&](Transaction& t) {
                    // A read first: a deferred SQLite transaction would then fail its write at once.
                    t.execute("SELECT value FROM counter WHERE id = 1");
                    t.execute("UPDATE counter SET value = value + 1 WHERE id = 1");
                    t.execute("INSERT INTO entry (writer, n) VALUES (?, ?)", {id, n});
                });
            });
            if (failure) {
                const std::lock_guard lock(failure_mutex);
                if (failures++ == 0) first_failure = exception_text(failure);
            }
        }
    };
    std::thread a(writer, 1);
    std::thread b(writer, 2);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0) << first_failure;
    EXPECT_EQ(engine.transaction([](Transaction& t) {
        return t.execute("SELECT value FROM counter").rows.at(0).integer(0);
    }),
              2 * kRounds);
}

TEST_P(SqlEngineTest, AWriterThatCannotGetTheLockInTimeFailsAsBusy) {
    if (GetParam() == DatabaseBackend::SQLITE_MEMORY) GTEST_SKIP() << "one shared connection has no rival";
    Engine engine(url(), {.busy_timeout = 50ms});
    engine.transaction([](Transaction& t) {
        t.execute_script(
            "CREATE TABLE n (id INTEGER PRIMARY KEY, v INTEGER); INSERT INTO n (id, v) VALUES (1, 0);");
    });
    ConnectionLease holder = engine.connect();
    holder->begin();
    holder->execute("UPDATE n SET v = 1 WHERE id = 1");

    DatabaseError error = database_error_of([&] {
        engine.transaction([&](Transaction& t) {
            if (is_postgres()) t.execute("SET LOCAL lock_timeout = '50ms'");
            t.execute("UPDATE n SET v = 2 WHERE id = 1");
        });
    });
    EXPECT_EQ(error.kind(), ErrorKind::BUSY) << error.what();
    if (!is_postgres()) {
        EXPECT_TRUE(std::string_view(error.what()).starts_with("database is locked")) << error.what();
    }
    holder->rollback();
}

INSTANTIATE_TEST_SUITE_P(Backends, SqlEngineTest, test::kAllDatabaseBackends, test::database_backend_name);

TEST(SqlEngineInMemory, IsOneDatabaseSharedByEveryTransactionAndThread) {
    Engine engine{std::string(kInMemorySqliteUrl)};
    engine.transaction([](Transaction& t) { t.execute_script("CREATE TABLE n (id INTEGER PRIMARY KEY)"); });
    std::thread other(
        [&] { engine.transaction([](Transaction& t) { t.execute("INSERT INTO n (id) VALUES (1)"); }); });
    other.join();
    EXPECT_EQ(engine.transaction([](Transaction& t) { return t.execute("SELECT id FROM n").rows.size(); }),
              1u);

    engine.transaction([&](Transaction&) {
        EXPECT_NE(exception_cast<AssertionError>(failure_of([&] { engine.connect(); })), nullptr)
            << "a nested use on the same thread would wait for itself";
    });
}

// SQLite's busy handler sleeps and polls: among many writers of one process some lose every poll
// until their time-out ends. Writers of one file in one process queue in the process instead, across
// engines too, so that the busy time-out only arbitrates between processes: 64 writers whose queue
// lasts longer than the time-out all commit.
TEST(SqliteWriters, ManyWritersOfOneProcessQueueInsteadOfTimingOut) {
    test::TempDir folder;
    const std::string url = "sqlite:///" + (folder.path() / "database.db").string();
    Engine first(url, {.busy_timeout = 100ms});
    Engine second(url, {.busy_timeout = 100ms});
    first.enable_write_ahead_log();
    first.transaction(
        [](Transaction& t) { t.execute_script("CREATE TABLE entry (writer INTEGER, n INTEGER)"); });
    constexpr int kWriters = 64;
    constexpr int kRounds = 3;
    std::atomic<int> failures{0};
    std::mutex failure_mutex;
    std::string first_failure;
    std::vector<std::thread> writers;
    for (int id = 0; id < kWriters; ++id) {
        writers.emplace_back([&, id] {
            Engine& engine = id % 2 == 0 ? first : second;
            for (int n = 0; n < kRounds; ++n) {
                std::exception_ptr failure = failure_of([&] {
                    engine.transaction([&](Transaction& t) {
                        t.execute("INSERT INTO entry (writer, n) VALUES (?, ?)", {id, n});
                        // A transaction that takes a while: 64 of them last longer than the time-out.
                        std::this_thread::sleep_for(2ms);
                    });
                });
                if (failure) {
                    const std::lock_guard lock(failure_mutex);
                    if (failures++ == 0) first_failure = exception_text(failure);
                }
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(failures.load(), 0) << first_failure;
    EXPECT_EQ(first.transaction([](Transaction& t) {
        return t.execute("SELECT count(*) FROM entry").rows.at(0).integer(0);
    }),
              kWriters * kRounds);
}

class PostgresEngineTest : public test::DatabaseTest {};

TEST_P(PostgresEngineTest, SessionsRunInUtcAndNoticesGoToTheDebugLog) {
    test::LogCapture capture;
    Engine engine(url());
    engine.transaction([](Transaction& t) {
        EXPECT_EQ(t.execute("SHOW TimeZone").rows.at(0).text(0), "UTC");
        Row row = t.execute("SELECT TIMESTAMPTZ '2026-01-01 12:00:00.000001+02', ?::timestamptz::text",
                            {at(1767225600000000)})
                      .rows.at(0);
        EXPECT_EQ(row.time(0), at(1767261600000001));
        EXPECT_EQ(row.text(1), "2026-01-01 00:00:00+00");
        t.execute_script("DO $$ BEGIN RAISE NOTICE 'hello from plpgsql'; END $$");
    });
    bool is_logged = false;
    for (const auto& record : capture.records()) {
        if (record.message.find("hello from plpgsql") != std::string::npos) {
            is_logged = true;
            EXPECT_EQ(record.level.no, log::kDebug.no);
        }
    }
    EXPECT_TRUE(is_logged);
}

TEST_P(PostgresEngineTest, SerialisationFailuresAndLostConnectionsAreClassified) {
    Engine engine(url());
    engine.transaction([](Transaction& t) {
        t.execute_script("CREATE TABLE n (id INTEGER PRIMARY KEY, v INTEGER); INSERT INTO n VALUES (1, 0);");
    });

    DatabaseError serialisation = database_error_of([&] {
        engine.transaction([&](Transaction& t) {
            t.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
            t.execute("SELECT v FROM n");
            engine.transaction([](Transaction& other) { other.execute("UPDATE n SET v = 1 WHERE id = 1"); });
            t.execute("UPDATE n SET v = 2 WHERE id = 1");
        });
    });
    EXPECT_EQ(serialisation.kind(), ErrorKind::SERIALIZATION_FAILURE) << serialisation.what();

    ConnectionLease victim = engine.connect();
    std::int64_t pid = victim->execute("SELECT pg_backend_pid()").rows.at(0).integer(0);
    engine.transaction([&](Transaction& t) { t.execute("SELECT pg_terminate_backend(?::integer)", {pid}); });
    DatabaseError lost = database_error_of([&] { victim->execute("SELECT 1"); });
    EXPECT_EQ(lost.kind(), ErrorKind::CONNECTION_LOST) << lost.what();
}

// A connection costs the server a process: one transaction after another runs on the same one,
// two at a time on two, and one the server ended meanwhile is replaced, not handed out.
TEST_P(PostgresEngineTest, ConnectionsAreReusedUntilTheServerEndsThem) {
    Engine engine(url());
    const auto backend = [](Transaction& t) {
        return t.execute("SELECT pg_backend_pid()").rows.at(0).integer(0);
    };
    const std::int64_t first = engine.transaction(backend);
    EXPECT_EQ(engine.transaction(backend), first);
    engine.transaction([&](Transaction& outer) {
        EXPECT_EQ(backend(outer), first);
        EXPECT_NE(engine.transaction(backend), first);
    });

    Engine other(url());
    // Waits for the server process's end, so that its connection has been closed.
    other.transaction(
        [&](Transaction& t) { t.execute("SELECT pg_terminate_backend(?::integer, 10000)", {first}); });
    std::int64_t after = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::exception_ptr failure = failure_of([&] { after = engine.transaction(backend); });
        EXPECT_FALSE(failure) << exception_text(failure);
        EXPECT_NE(after, first);
    }
}

TEST_P(PostgresEngineTest, AFailedConnectNamesTheUrlWithoutItsPassword) {
    test::LogCapture capture;
    std::string cluster = *test::test_postgres_url();
    std::size_t user_end = cluster.find('@');
    ASSERT_NE(user_end, std::string::npos);
    std::string with_password = cluster.substr(0, user_end) + ":hunter2secret" + cluster.substr(user_end);
    struct Case {
        const char* name;
        std::string url;
    };
    const Case cases[] = {
        {"unknown database", test::with_database_name(with_password, "no_such_database")},
        {"nothing listening", "postgresql://postgres:hunter2secret@127.0.0.1:1/postgres"},
        {"password as a parameter", "postgresql://postgres@127.0.0.1:1/postgres?password=hunter2secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(c.url);
        std::exception_ptr failure = failure_of([&] { engine.transaction([](Transaction&) {}); });
        ASSERT_TRUE(is_database_error(failure, ErrorKind::CONNECTION_LOST)) << exception_text(failure);
        std::string text = format_exception(failure);
        EXPECT_EQ(text.find("hunter2secret"), std::string::npos) << text;
        EXPECT_NE(text.find("***"), std::string::npos) << text;
        EXPECT_EQ(engine.masked_url().find("hunter2secret"), std::string::npos);
    }
    for (const auto& message : capture.messages())
        EXPECT_EQ(message.find("hunter2secret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, PostgresEngineTest, ::testing::Values(DatabaseBackend::POSTGRESQL),
                         test::database_backend_name);

}  // namespace
}  // namespace drovanel::sql
