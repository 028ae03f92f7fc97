#include "database/sql/errors.hpp"

#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/concurrency/concurrency_errors.hpp"

namespace drovanel::sql::errors_test {

template <class E>
std::exception_ptr thrown(E error) {
    try {
        throw error;
    } catch (...) {
        return std::current_exception();
    }
}

std::exception_ptr database_error(const std::string& text, const std::string& code) {
    return thrown(DatabaseError(ErrorKind::OTHER, text, code));
}

TEST(IrrecoverableExceptionTest, OnlySqliteFailuresNoRetryCanMend) {
    struct Row {
        std::string label;
        std::exception_ptr failure;
        bool expected;
    };
    const auto io_error = database_error("disk I/O error", "10");
    const std::vector<Row> rows = {
        {"cannot open", database_error("unable to open database file", "14"), true},
        {"I/O error", io_error, true},
        // Extended codes: SQLITE_IOERR_READ, SQLITE_IOERR_FSYNC, SQLITE_CANTOPEN_ISDIR.
        {"I/O error reading", database_error("some other text", "266"), true},
        {"I/O error syncing", database_error("some other text", "1034"), true},
        {"cannot open a folder", database_error("some other text", "526"), true},
        {"open failure as the layer words it",
         database_error("Could not open the SQLite database /x/db: unable to open database file", "14"),
         true},
        {"text without a code", database_error("disk I/O error", ""), true},
        {"locked", database_error("database is locked", "5"), false},
        {"busy snapshot", database_error("database is locked", "517"), false},
        {"constraint", database_error("UNIQUE constraint failed: task.id", "2067"), false},
        // PostgreSQL's own I/O error class is not SQLite's.
        {"PostgreSQL I/O error", database_error("could not write block: disk I/O error", "58030"), false},
        {"not a database failure", thrown(ValueError("unable to open database file")), false},
        {"one failure in a group", thrown(ConcurrencyExceptionGroup("group", {io_error})), true},
        {"two failures in a group",
         thrown(ConcurrencyExceptionGroup("group", {io_error, database_error("database is locked", "5")})),
         false},
        {"nothing", nullptr, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(is_irrecoverable_exception(row.failure), row.expected);
    }
}

}  // namespace drovanel::sql::errors_test
