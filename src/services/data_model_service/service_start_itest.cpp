// Starting the service on a SQLite file: the single-instance lock, the backup and its restore, the
// downgrade question and the parent watch. The exit codes are asserted on processes of their own
// (the child program of testdata/), since they end the process that runs the service.

#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/settings.hpp"
#include "core/concurrency/concurrency_errors.hpp"
#include "core/errors/assertion_error.hpp"
#include "database/database_urls.hpp"
#include "database/initialize.hpp"
#include "database/migrations/runner.hpp"
#include "database/schema/rows.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "test_support/failures.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

extern char** environ;

namespace drovanel {
namespace {

using test::failure_of;

struct Child {
    pid_t pid = -1;
    int stdin_fd = -1;
    int output_fd = -1;  // standard output and error together
};

Child spawn_child(const std::vector<std::string>& arguments) {
    int input[2];
    int output[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    std::vector<std::string> all{DROVANEL_SERVICE_CHILD};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    Child child;
    EXPECT_EQ(::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    child.stdin_fd = input[1];
    child.output_fd = output[0];
    return child;
}

// Reads the child's output until it ends (or until `until` appears), without waiting for its exit.
std::string read_output(const Child& child, std::string_view until = {}) {
    std::string text;
    char buffer[4096];
    while (until.empty() || text.find(until) == std::string::npos) {
        const ssize_t count = ::read(child.output_fd, buffer, sizeof buffer);
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

int exit_code_of(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

struct Finished {
    int exit_code;
    std::string output;
};

Finished run_child(const std::vector<std::string>& arguments) {
    Child child = spawn_child(arguments);
    ::close(child.stdin_fd);
    std::string output = read_output(child);
    ::close(child.output_fd);
    return {exit_code_of(child.pid), std::move(output)};
}

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ServiceStartTest : public ::testing::Test {
  protected:
    std::filesystem::path database() const { return folder_.path() / "database.db"; }
    std::string url() const { return "sqlite:///" + database().string(); }

    // A database as a newer version left it: stamped with a revision this program does not know.
    void make_newer_database() {
        auto engine = database::create_new_engine(url());
        database::initialize_db(*engine);
        engine->transaction([](sql::Transaction& t) {
            t.execute("UPDATE migration_version SET version_num = '9999_future'");
        });
    }

    test::TempDir folder_;
};

TEST_F(ServiceStartTest, ASecondServiceOnTheSameDatabaseExitsWithFive) {
    Child holder = spawn_child({"hold", url()});
    ASSERT_NE(read_output(holder, "started").find("started"), std::string::npos);

    const Finished second = run_child({"start", url(), "0.2"});
    EXPECT_EQ(second.exit_code, 5) << second.output;
    // The holder wrote its process id into the lock file: the refused one names it.
    EXPECT_NE(
        second.output.find(fmt::format("The database {} is in use by another Drovanel instance (PID {}).",
                                       database().string(), holder.pid)),
        std::string::npos)
        << second.output;

    // Another database in the same folder has a lock of its own.
    const Finished elsewhere =
        run_child({"start", "sqlite:///" + (folder_.path() / "other.db").string(), "0.2"});
    EXPECT_EQ(elsewhere.exit_code, 0) << elsewhere.output;

    ::close(holder.stdin_fd);
    read_output(holder);
    ::close(holder.output_fd);
    EXPECT_EQ(exit_code_of(holder.pid), 0);
    EXPECT_TRUE(std::filesystem::exists(folder_.path() / "database.lock"));
}

TEST_F(ServiceStartTest, ANewerDatabaseWithARefusingDowngradeCallbackExitsWithThreeAndIsRestored) {
    make_newer_database();
    const std::string before = contents(database());
    // A reader keeps SQLite's -wal and -shm files beside the database; the restore must remove them.
    auto reader_engine = database::create_new_engine(url());
    sql::ConnectionLease reader = reader_engine->connect();
    reader->execute("SELECT count(*) FROM project");
    ASSERT_TRUE(std::filesystem::exists(database().string() + "-shm"));

    const Finished refused = run_child({"downgrade", url(), "false"});
    EXPECT_EQ(refused.exit_code, 3) << refused.output;
    EXPECT_NE(refused.output.find("asked about " + database().string()), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find(
                  "Drovanel database is not compatible (have you downgraded Drovanel?). Terminating."),
              std::string::npos)
        << refused.output;
    const std::filesystem::path backup = folder_.path() / "database.backup";
    ASSERT_TRUE(std::filesystem::exists(backup));
    EXPECT_EQ(contents(database()), contents(backup));
    EXPECT_EQ(contents(database()), before);
    EXPECT_FALSE(std::filesystem::exists(database().string() + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(database().string() + "-shm"));
    reader.release();

    // A callback that says it reset the database but did not: the second failure stands.
    const Finished accepted = run_child({"downgrade", url(), "true"});
    EXPECT_EQ(accepted.exit_code, 3) << accepted.output;
}

TEST_F(ServiceStartTest, TheParentWatchExitsWithFourWhenTheParentIsGone) {
    // Orphans of our children come to us, so that their exit code can be read.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const Finished parent = run_child({"orphan", url()});
    ASSERT_EQ(parent.exit_code, 0) << parent.output;
    const pid_t orphan =
        static_cast<pid_t>(std::stol(parent.output.substr(parent.output.rfind("started") + 7)));
    EXPECT_EQ(exit_code_of(orphan), 4);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(ServiceStartTest, ADowngradeCallbackThatResetsTheDatabaseLetsTheStartGoOn) {
    make_newer_database();
    std::vector<std::string> asked;
    SQLDataModelService::register_on_downgrade_detected_should_retry([&](const std::string& asked_url) {
        asked.push_back(asked_url);
        // As the program's reset does: a write-ahead log left behind would be replayed into the new file.
        for (const std::string suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(database().string() + suffix);
        return true;
    });
    auto service = std::make_shared<SQLDataModelService>(database::create_new_engine(url()),
                                                         std::make_shared<ConcurrencyGroup>("test"));
    std::exception_ptr failure = failure_of([&] {
        service->run([&] {
            service->run_transaction(RequestID(), [](DataModelTransaction& t) { t.get_projects(); });
        });
    });
    SQLDataModelService::register_on_downgrade_detected_should_retry(
        [](const std::string&) { return false; });
    EXPECT_EQ(failure, nullptr) << (failure ? exception_text(failure) : "");
    EXPECT_EQ(asked, std::vector<std::string>{url()});
}

TEST_F(ServiceStartTest, StartingOnANewDatabaseMakesNoBackupAndAnExistingOneIsBackedUp) {
    auto start_once = [&] {
        auto service = std::make_shared<SQLDataModelService>(database::create_new_engine(url()),
                                                             std::make_shared<ConcurrencyGroup>("test"));
        service->run([&] {
            std::exception_ptr again = failure_of([&] { service->start(); });
            ASSERT_NE(exception_cast<AssertionError>(again), nullptr);
            EXPECT_STREQ(exception_cast<AssertionError>(again)->what(),
                         "SQLDataModelService can only be started once.");
            service->run_transaction(RequestID(), [](DataModelTransaction& t) {
                Project project;
                project.organization_reference = OrganizationReference("org");
                project.name = "p";
                t.upsert_project(project);
            });
        });
    };
    start_once();
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "database.backup"));
    start_once();  // the same process holds the lock already: no wait
    EXPECT_TRUE(std::filesystem::exists(folder_.path() / "database.backup"));
    // The backup was taken after a checkpoint, so the file alone holds the first project.
    auto engine = database::create_new_engine("sqlite:///" + (folder_.path() / "database.backup").string());
    EXPECT_EQ(engine->transaction([](sql::Transaction& t) {
        return t.execute("SELECT count(*) FROM project_latest").rows.at(0).integer(0);
    }),
              1);
}

TEST_F(ServiceStartTest, ALockedDatabaseIsLoggedWithWhatElseWasRunning) {
    auto engine = std::make_shared<sql::Engine>(
        url(), sql::EngineOptions{.busy_timeout = std::chrono::milliseconds(50)});
    auto service = std::make_shared<SQLDataModelService>(engine, std::make_shared<ConcurrencyGroup>("test"));
    service->run([&] {
        // Another writer holds the write lock throughout.
        auto other = database::create_new_engine(url());
        sql::ConnectionLease writer = other->connect();
        writer->execute_script("BEGIN IMMEDIATE");
        test::LogCapture capture;
        std::exception_ptr failure = failure_of([&] {
            service->run_transaction(RequestID(), [](DataModelTransaction& t) {
                Project project;
                project.organization_reference = OrganizationReference("org");
                project.name = "p";
                t.upsert_project(project);
            });
        });
        writer->execute_script("ROLLBACK");
        ASSERT_TRUE(sql::is_database_error(failure, sql::ErrorKind::BUSY))
            << (failure ? exception_text(failure) : "");
        const auto records = capture.records();
        const auto logged = std::find_if(records.begin(), records.end(), [](const log::Record& record) {
            return record.message.starts_with("Database is locked, inspect extra data to see why");
        });
        ASSERT_NE(logged, records.end());
        const std::string summary = logged->field_text("transaction_summary");
        EXPECT_TRUE(summary.starts_with("Took ")) << summary;
        EXPECT_NE(summary.find("s to run this transaction, which failed:\n"), std::string::npos) << summary;
        EXPECT_NE(summary.find("0 other active transactions:\n"), std::string::npos) << summary;
        EXPECT_NE(summary.find("service_start_itest.cpp"), std::string::npos)
            << "the caller's stack: " << summary;
    });
}

TEST_F(ServiceStartTest, ReadOnlyModeWantsAReadOnlyUrl) {
    auto service = std::make_shared<SQLDataModelService>(database::create_new_engine(url()),
                                                         std::make_shared<ConcurrencyGroup>("test"),
                                                         SQLDataModelServiceOptions{.is_read_only = true});
    std::exception_ptr failure = failure_of([&] { service->start(); });
    EXPECT_NE(exception_cast<ReadOnlyConnectionStringExpectedError>(failure), nullptr)
        << (failure ? exception_text(failure) : "no failure");
}

Project a_started_project(const std::string& name = "p") {
    Project project;
    project.organization_reference = OrganizationReference("org");
    project.name = name;
    return project;
}

bool was_logged(const test::LogCapture& capture, const log::Level& level, const std::string& message) {
    for (const log::Record& record : capture.records()) {
        if (record.level.no == level.no && record.message == message) return true;
    }
    return false;
}

TEST_F(ServiceStartTest, BuildFromSettingsMakesAMissingDatabaseFolder) {
    struct Case {
        std::string name;
        std::filesystem::path folder;
        bool is_missing;
    };
    const std::vector<Case> cases = {
        {"missing with its parents", folder_.path() / "data" / "nested", true},
        {"already there", folder_.path(), false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(std::filesystem::exists(row.folder), !row.is_missing);
        DrovanelSettings settings;
        settings.DATABASE_URL = "sqlite:///" + (row.folder / "database.db").string();
        test::LogCapture capture;
        auto service =
            SQLDataModelService::build_from_settings(settings, std::make_shared<ConcurrencyGroup>("test"));
        EXPECT_TRUE(std::filesystem::is_directory(row.folder));
        EXPECT_EQ(was_logged(capture, log::kInfo, "Creating database directory: " + row.folder.string()),
                  row.is_missing);
        // The service then keeps its database there.
        service->run([&] {
            service->run_transaction(RequestID(),
                                     [](DataModelTransaction& t) { t.upsert_project(a_started_project()); });
        });
        EXPECT_TRUE(std::filesystem::exists(row.folder / "database.db"));
    }
}

// The backup may only be replaced by a database that passes the check: a damaged, emptied or missing
// file beside a good backup stops the start and leaves both files as they were.
TEST_F(ServiceStartTest, OnlyADatabaseThatPassesItsCheckReplacesTheBackup) {
    struct Row {
        std::string name;
        std::function<void(const std::filesystem::path&)> damage;
        bool has_backup;
        bool is_started;
    };
    const auto garble_a_page = [](const std::filesystem::path& database) {
        // The fourth page of the file, well inside the schema's tables.
        std::fstream file(database, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(3 * 4096);
        const std::string garbage(4096, '\x5a');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    };
    const auto empty = [](const std::filesystem::path& database) {
        std::filesystem::resize_file(database, 0);
    };
    const std::vector<Row> rows = {
        {"good file", [](const std::filesystem::path&) {}, true, true},
        {"garbled page", garble_a_page, true, false},
        {"zero bytes", empty, true, false},
        {"missing file", [](const std::filesystem::path& database) { std::filesystem::remove(database); },
         true, false},
        // Nothing to lose yet: an empty file without a backup is a new database.
        {"zero bytes without a backup", empty, false, true},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const std::filesystem::path folder = folder_.path() / std::to_string(i);
        const std::filesystem::path database = folder / "database.db";
        const std::filesystem::path backup = folder / "database.backup";
        std::filesystem::create_directories(folder);
        auto start = [&] {
            auto service = std::make_shared<SQLDataModelService>(
                database::create_new_engine("sqlite:///" + database.string()),
                std::make_shared<ConcurrencyGroup>("test"));
            return failure_of([&] {
                service->run([&] {
                    service->run_transaction(
                        RequestID(), [](DataModelTransaction& t) { t.upsert_project(a_started_project()); });
                });
            });
        };
        ASSERT_EQ(start(), nullptr);
        if (row.has_backup) {
            ASSERT_EQ(start(), nullptr);
            ASSERT_TRUE(std::filesystem::exists(backup));
        }
        row.damage(database);
        const bool was_there = std::filesystem::exists(database);
        const std::string damaged = contents(database);
        const std::string kept = contents(backup);

        std::exception_ptr failure = start();
        if (row.is_started) {
            EXPECT_EQ(failure, nullptr) << exception_text(failure);
            continue;
        }
        const auto* group = exception_cast<ConcurrencyExceptionGroup>(failure);
        ASSERT_NE(group, nullptr) << (failure ? exception_text(failure) : "no failure");
        const auto* refused = exception_cast<DatabaseCheckFailedError>(group->main_exception());
        ASSERT_NE(refused, nullptr) << exception_text(failure);
        EXPECT_NE(std::string_view(refused->what()).find(database.string()), std::string_view::npos)
            << refused->what();
        EXPECT_NE(std::string_view(refused->what()).find(backup.string()), std::string_view::npos)
            << refused->what();
        EXPECT_EQ(std::filesystem::exists(database), was_there);
        EXPECT_EQ(contents(database), damaged);
        EXPECT_EQ(contents(backup), kept);
    }
}

TEST_F(ServiceStartTest, AFailingMigrationRestoresTheBackupAndLeavesTheStart) {
    const Project project = a_started_project();
    {
        auto engine = database::create_new_engine(url());
        database::initialize_db(*engine);
        engine->transaction([&](sql::Transaction& t) {
            schema::insert_snapshot(t, schema::metadata().model_of_table("project"), project);
            // Without its revision the database looks unmigrated: the first script then meets the
            // tables it would make.
            t.execute("DELETE FROM migration_version");
        });
    }
    auto service = std::make_shared<SQLDataModelService>(database::create_new_engine(url()),
                                                         std::make_shared<ConcurrencyGroup>("test"));
    test::LogCapture capture;
    std::exception_ptr failure = failure_of([&] { service->run([] { ADD_FAILURE() << "started"; }); });

    // The start's own failure, as the service's group reports it.
    const auto* group = exception_cast<ConcurrencyExceptionGroup>(failure);
    ASSERT_NE(group, nullptr) << (failure ? exception_text(failure) : "no failure");
    const auto* failed = exception_cast<database::MigrationsFailedError>(group->main_exception());
    ASSERT_NE(failed, nullptr) << exception_text(failure);
    EXPECT_FALSE(failed->is_likely_a_result_of_drovanel_downgrade());
    EXPECT_TRUE(was_logged(capture, log::kInfo,
                           "database migration failed: Restoring original db file from backup location."));
    EXPECT_TRUE(was_logged(
        capture, log::kError,
        "database startup: failed to run migrations for the newest version. Please contact support."));
    EXPECT_EQ(contents(database()), contents(folder_.path() / "database.backup"));
    EXPECT_FALSE(std::filesystem::exists(database().string() + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(database().string() + "-shm"));
    // The restored file still holds the data, and the service that failed to start refuses work.
    auto engine = database::create_new_engine(url());
    EXPECT_EQ(engine->transaction([](sql::Transaction& t) {
        return t.execute("SELECT count(*) FROM project_latest").rows.at(0).integer(0);
    }),
              1);
    EXPECT_NE(exception_cast<AttemptedOperationBeforeStartError>(
                  failure_of([&] { service->run_transaction(RequestID(), [](DataModelTransaction&) {}); })),
              nullptr);
}

TEST_F(ServiceStartTest, ReadOnlyModeReadsAndRefusesEveryWrite) {
    const Project project = a_started_project();
    {
        auto writer = std::make_shared<SQLDataModelService>(database::create_new_engine(url()),
                                                            std::make_shared<ConcurrencyGroup>("test"));
        writer->run([&] {
            writer->run_transaction(RequestID(), [&](DataModelTransaction& t) { t.upsert_project(project); });
        });
    }
    const std::string before = contents(database());
    auto reader = std::make_shared<SQLDataModelService>(
        database::create_new_engine(database::convert_sqlite_url_to_read_only_format(url())),
        std::make_shared<ConcurrencyGroup>("test"), SQLDataModelServiceOptions{.is_read_only = true});
    reader->run([&] {
        reader->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            const std::vector<Project> projects = t.get_projects();
            ASSERT_EQ(projects.size(), 1U);
            EXPECT_EQ(projects[0], project);
            EXPECT_EQ(t.get_project(project.object_id), project);
        });
        struct Write {
            std::string name;
            std::function<void(DataModelTransaction&)> body;
        };
        const std::vector<Write> writes = {
            {"upsert_project",
             [&](DataModelTransaction& t) {
                 Project renamed = project;
                 renamed.name = "renamed";
                 t.upsert_project(renamed);
             }},
            {"insert_notification",
             [](DataModelTransaction& t) {
                 Notification notification;
                 notification.user_reference = UserReference("user");
                 notification.message = "done";
                 t.insert_notification(notification);
             }},
            {"get_or_create_user_settings",
             [](DataModelTransaction& t) { t.get_or_create_user_settings(UserReference("user")); }},
        };
        for (const Write& write : writes) {
            SCOPED_TRACE(write.name);
            std::exception_ptr failure =
                failure_of([&] { reader->run_transaction(RequestID(), write.body); });
            ASSERT_NE(exception_cast<sql::DatabaseError>(failure), nullptr)
                << (failure ? exception_text(failure) : "no failure");
            EXPECT_NE(exception_text(failure).find("attempt to write a readonly database"), std::string::npos)
                << exception_text(failure);
        }
    });
    EXPECT_EQ(contents(database()), before);
    // Nor does a read-only service back the file up.
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "database.backup"));
}

}  // namespace
}  // namespace drovanel
