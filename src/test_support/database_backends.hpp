#pragma once

// Storage tests run on the three backends: a SQLite file, the in-memory SQLite database and
// PostgreSQL. The PostgreSQL cases use the throwaway cluster that scripts/test.sh starts and names in
// DROVANEL_TEST_POSTGRES_URL; each test gets a database of its own, dropped at its end. Without the
// variable those cases are skipped, except under CI=true, where they fail.
//
//   class MyTest : public test::DatabaseTest {};
//   TEST_P(MyTest, Works) { sql::Engine engine(url()); ... }
//   INSTANTIATE_TEST_SUITE_P(Backends, MyTest, test::kAllDatabaseBackends, test::database_backend_name);
//
// Header-only: only the programs of storage modules, which link the database library, include it.

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database/sql/errors.hpp"
#include "database/sql/postgres_connection.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::test {

enum class DatabaseBackend { SQLITE_FILE, SQLITE_MEMORY, POSTGRESQL };

inline const auto kAllDatabaseBackends = ::testing::Values(
    DatabaseBackend::SQLITE_FILE, DatabaseBackend::SQLITE_MEMORY, DatabaseBackend::POSTGRESQL);

// The backends on which one transaction can commit while another waits (the in-memory database
// runs one at a time).
inline const auto kConcurrentDatabaseBackends =
    ::testing::Values(DatabaseBackend::SQLITE_FILE, DatabaseBackend::POSTGRESQL);

inline std::string database_backend_name(const ::testing::TestParamInfo<DatabaseBackend>& info) {
    switch (info.param) {
        case DatabaseBackend::SQLITE_FILE:
            return "SqliteFile";
        case DatabaseBackend::SQLITE_MEMORY:
            return "SqliteMemory";
        case DatabaseBackend::POSTGRESQL:
            return "Postgresql";
    }
    return "Unknown";
}

inline constexpr const char* kTestPostgresUrlVariable = "DROVANEL_TEST_POSTGRES_URL";

// The cluster's URL, or absent when none was started.
inline std::optional<std::string> test_postgres_url() {
    const char* url = std::getenv(kTestPostgresUrlVariable);
    if (url == nullptr || *url == '\0') return std::nullopt;
    return std::string(url);
}

inline bool is_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// The cluster URL with another database name in its path.
inline std::string with_database_name(const std::string& url, const std::string& name) {
    std::size_t authority = url.find("://");
    std::size_t slash = url.find('/', authority == std::string::npos ? 0 : authority + 3);
    std::size_t query = url.find('?');
    std::string base = url.substr(0, std::min(slash, query));
    return base + "/" + name + (query == std::string::npos ? "" : url.substr(query));
}

class DatabaseTest : public ::testing::TestWithParam<DatabaseBackend> {
  protected:
    void SetUp() override {
        switch (GetParam()) {
            case DatabaseBackend::SQLITE_FILE:
                url_ = "sqlite:///" + (folder_.path() / "database.db").string();
                break;
            case DatabaseBackend::SQLITE_MEMORY:
                url_ = "sqlite:///:memory:";
                break;
            case DatabaseBackend::POSTGRESQL: {
                admin_url_ = test_postgres_url();
                if (!admin_url_) {
                    if (is_ci()) {
                        FAIL() << kTestPostgresUrlVariable
                               << " is not set under CI=true: scripts/test.sh starts the PostgreSQL cluster";
                    }
                    GTEST_SKIP() << "No PostgreSQL cluster (" << kTestPostgresUrlVariable
                                 << " is not set; scripts/test.sh starts one)";
                }
                std::random_device random;
                database_name_ = fmt::format("drovanel_test_{:08x}{:08x}", random(), random());
                sql::PostgresConnection(*admin_url_).execute_script("CREATE DATABASE " + database_name_);
                url_ = with_database_name(*admin_url_, database_name_);
                break;
            }
        }
    }

    void TearDown() override {
        if (database_name_.empty()) return;
        // FORCE ends the test's sessions, but waits only 5 s for them to go: a loaded machine can
        // take longer to end a backend, which is no fault of the test.
        for (int attempt = 1;; ++attempt) {
            try {
                sql::PostgresConnection(*admin_url_)
                    .execute_script("DROP DATABASE IF EXISTS " + database_name_ + " WITH (FORCE)");
                return;
            } catch (const sql::DatabaseError& error) {
                if (attempt == kDropAttempts ||
                    std::string_view(error.what()).find("is being accessed by other users") ==
                        std::string_view::npos)
                    throw;
            }
        }
    }

    const std::string& url() const { return url_; }
    bool is_postgres() const { return GetParam() == DatabaseBackend::POSTGRESQL; }
    const TempDir& folder() const { return folder_; }

  private:
    static constexpr int kDropAttempts = 4;

    TempDir folder_;
    std::string url_;
    std::optional<std::string> admin_url_;
    std::string database_name_;
};

}  // namespace drovanel::test
