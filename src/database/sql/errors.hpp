#pragma once

// The failures of the SQL layer, classified so that callers branch on a kind instead of a driver's
// code or text.

#include <string>
#include <string_view>

#include "core/errors/errors.hpp"

namespace drovanel::sql {

enum class ErrorKind {
    UNIQUE_VIOLATION,
    FOREIGN_KEY_VIOLATION,
    NOT_NULL_VIOLATION,
    // SQLite's "database is locked" after the busy time-out; PostgreSQL's lock time-out.
    BUSY,
    // The database gave up on the transaction and asks for it to be run again (serialisation
    // failure, deadlock).
    SERIALIZATION_FAILURE,
    // No usable connection: it broke, the server went away, or it could not be made.
    CONNECTION_LOST,
    OTHER,
};

std::string_view to_string(ErrorKind kind);

// A statement, connection or transaction failed in the database. The text begins with the
// database's own message ("database is locked", "duplicate key value violates ...").
class DatabaseError : public Error {
  public:
    DatabaseError(ErrorKind kind, const std::string& message, std::string code = {},
                  std::exception_ptr cause = nullptr)
        : Error(message, std::move(cause)), kind_(kind), code_(std::move(code)) {}

    ErrorKind kind() const noexcept { return kind_; }
    // SQLite's extended result code as a number ("2067") or PostgreSQL's SQLSTATE ("23505"); empty
    // when the failure has none.
    const std::string& code() const noexcept { return code_; }

  private:
    ErrorKind kind_;
    std::string code_;
};

// The transaction was committed, then a step registered to run after the commit failed: the data
// stays written. The failed step's exception is the cause.
class AfterCommitError : public Error {
  public:
    explicit AfterCommitError(std::exception_ptr cause);
};

// Kinds of SQLite's extended result codes and of PostgreSQL's SQLSTATEs.
ErrorKind classify_sqlite_result(int extended_code);
ErrorKind classify_sqlstate(std::string_view sqlstate);

// True when `failure` is a DatabaseError of that kind.
bool is_database_error(const std::exception_ptr& failure, ErrorKind kind);

// True only for SQLite failures that no retry can mend: an I/O error or a database file that
// cannot be opened (by SQLite's result code or by its text). A group holding a single failure is
// looked into.
bool is_irrecoverable_exception(const std::exception_ptr& exception);

}  // namespace drovanel::sql
