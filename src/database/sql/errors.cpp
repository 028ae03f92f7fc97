#include "database/sql/errors.hpp"

#include <sqlite3.h>

namespace drovanel::sql {

std::string_view to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::UNIQUE_VIOLATION:
            return "UNIQUE_VIOLATION";
        case ErrorKind::FOREIGN_KEY_VIOLATION:
            return "FOREIGN_KEY_VIOLATION";
        case ErrorKind::NOT_NULL_VIOLATION:
            return "NOT_NULL_VIOLATION";
        case ErrorKind::BUSY:
            return "BUSY";
        case ErrorKind::SERIALIZATION_FAILURE:
            return "SERIALIZATION_FAILURE";
        case ErrorKind::CONNECTION_LOST:
            return "CONNECTION_LOST";
        case ErrorKind::OTHER:
            return "OTHER";
    }
    return "OTHER";
}

AfterCommitError::AfterCommitError(std::exception_ptr cause)
    : Error("The transaction was committed, then a step after the commit failed: " + exception_text(cause),
            cause) {}

ErrorKind classify_sqlite_result(int extended_code) {
    switch (extended_code) {
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_PRIMARYKEY:
            return ErrorKind::UNIQUE_VIOLATION;
        case SQLITE_CONSTRAINT_FOREIGNKEY:
            return ErrorKind::FOREIGN_KEY_VIOLATION;
        case SQLITE_CONSTRAINT_NOTNULL:
            return ErrorKind::NOT_NULL_VIOLATION;
        default:
            break;
    }
    switch (extended_code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ErrorKind::BUSY;
        default:
            return ErrorKind::OTHER;
    }
}

ErrorKind classify_sqlstate(std::string_view sqlstate) {
    if (sqlstate == "23505") return ErrorKind::UNIQUE_VIOLATION;
    if (sqlstate == "23503") return ErrorKind::FOREIGN_KEY_VIOLATION;
    if (sqlstate == "23502") return ErrorKind::NOT_NULL_VIOLATION;
    if (sqlstate == "55P03") return ErrorKind::BUSY;  // lock_not_available
    if (sqlstate == "40001" || sqlstate == "40P01") return ErrorKind::SERIALIZATION_FAILURE;
    // Class 08 (connection exception); the server shutting down or not yet accepting connections.
    if (sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03") {
        return ErrorKind::CONNECTION_LOST;
    }
    return ErrorKind::OTHER;
}

bool is_database_error(const std::exception_ptr& failure, ErrorKind kind) {
    const auto* error = exception_cast<DatabaseError>(failure);
    return error != nullptr && error->kind() == kind;
}

}  // namespace drovanel::sql
