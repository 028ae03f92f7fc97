#include "database/sql/errors.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include <sqlite3.h>

namespace drovanel::sql {

namespace {

// SQLite result codes are written as decimal numbers below 2^16; PostgreSQL's SQLSTATEs are always
// five characters.
std::optional<int> sqlite_result_code(const std::string& code) {
    if (code.empty() || code.size() > 4) return std::nullopt;
    if (!std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return std::stoi(code);
}

}  // namespace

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

bool is_irrecoverable_exception(const std::exception_ptr& exception) {
    if (!exception) return false;
    if (const auto* group = exception_cast<BaseExceptionGroup>(exception)) {
        return group->exceptions().size() == 1 && is_irrecoverable_exception(group->exceptions().front());
    }
    const auto* error = exception_cast<DatabaseError>(exception);
    if (error == nullptr) return false;
    const auto code = sqlite_result_code(error->code());
    if (code) {
        const int primary = *code & 0xff;
        if (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) return true;
    } else if (!error->code().empty()) {
        return false;  // a PostgreSQL failure
    }
    const std::string_view text = error->what();
    return text.find("disk I/O error") != std::string_view::npos ||
           text.find("unable to open database file") != std::string_view::npos;
}

}  // namespace drovanel::sql
