#include "database/sql/postgres_connection.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include "core/errors/assertion_error.hpp"
#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "database/sql/errors.hpp"
#include "database/sql/placeholders.hpp"

namespace drovanel::sql {
namespace {

// The writers' lock of every Drovanel process on the database: one transaction-scoped advisory lock
// (its key is "drovanel" in ASCII), released by the transaction's end.
constexpr const char* kWritersLockStatement = "SELECT pg_advisory_xact_lock(7237970105369257324)";

// Type oids of the built-in types (catalog/pg_type.h, which only the server headers ship).
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestampTzOid = 1184;
constexpr Oid kNumericOid = 1700;

std::string trimmed(std::string_view text) {
    std::size_t end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

void route_notice(void*, const PGresult* result) {
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
    const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    try {
        log::debug("PostgreSQL {}: {}", severity ? severity : "NOTICE", message ? message : "");
    } catch (...) {
    }
}

std::string format_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    return fmt::format("{}", value);
}

Blob decode_bytea(std::string_view text) {
    if (!text.starts_with("\\x")) throw AssertionError("PostgreSQL sent bytea in a form other than hex");
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw AssertionError("PostgreSQL sent a bytea with a character that is no hex digit");
    };
    Blob blob;
    blob.bytes.reserve((text.size() - 2) / 2);
    for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
        blob.bytes.push_back(static_cast<char>(nibble(text[i]) * 16 + nibble(text[i + 1])));
    }
    return blob;
}

template <class Number>
Number parse_number(std::string_view text, std::string_view column) {
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        throw AssertionError(fmt::format("PostgreSQL sent '{}' for the number column '{}'", text, column));
    }
    return value;
}

// A cell as a view of the result's own text; a bytea is decoded into `bytes`, which must outlive the
// view.
ValueView read_value(const PGresult* result, int row, int column, std::string_view name, std::string& bytes) {
    if (PQgetisnull(result, row, column)) return nullptr;
    std::string_view text(PQgetvalue(result, row, column), PQgetlength(result, row, column));
    switch (PQftype(result, column)) {
        case kInt2Oid:
        case kInt4Oid:
        case kInt8Oid:
        case kOidOid:
            return parse_number<std::int64_t>(text, name);
        case kBoolOid:
            return std::int64_t{text == "t" ? 1 : 0};
        case kFloat4Oid:
        case kFloat8Oid:
        case kNumericOid:
            return parse_number<double>(text, name);
        case kTimestampOid:
        case kTimestampTzOid: {
            auto time = parse_database_time(text);
            if (!time)
                throw AssertionError(
                    fmt::format("PostgreSQL sent '{}' for the time column '{}'", text, name));
            return *time;
        }
        case kByteaOid:
            bytes = decode_bytea(text).bytes;
            return ValueView::BlobBytes{bytes};
        default:
            return text;
    }
}

}  // namespace

void PostgresConnectionCloser::operator()(pg_conn* connection) const noexcept {
    PQfinish(connection);
}

void PostgresResultClearer::operator()(pg_result* result) const noexcept {
    PQclear(result);
}

PostgresConnection::PostgresConnection(std::string_view url) {
    std::string uri = libpq_uri_of_url(url);
    // Keywords after the URL override it: the session's time zone and formats are ours.
    const char* keywords[] = {
        "connect_timeout", "fallback_application_name", "dbname", "client_encoding", "options", nullptr};
    const char* values[] = {"10",
                            "drovanel",
                            uri.c_str(),
                            "UTF8",
                            "-c TimeZone=UTC -c DateStyle=ISO -c bytea_output=hex -c extra_float_digits=1",
                            nullptr};
    connection_.reset(PQconnectdbParams(keywords, values, 1));
    if (!connection_)
        throw DatabaseError(ErrorKind::CONNECTION_LOST, "Out of memory while connecting to PostgreSQL");
    if (PQstatus(connection_.get()) != CONNECTION_OK) {
        std::string message = trimmed(PQerrorMessage(connection_.get()));
        // libpq does not echo the password, but nothing here relies on it.
        if (const char* password = PQpass(connection_.get()); password && *password) {
            message = replace_all(std::move(message), password, "***");
        }
        throw DatabaseError(ErrorKind::CONNECTION_LOST,
                            fmt::format("Could not connect to {}: {}", mask_database_url(url), message));
    }
    PQsetNoticeReceiver(connection_.get(), &route_notice, nullptr);
}

void PostgresConnection::fail(const pg_result* result, std::string_view statement) const {
    const char* sqlstate = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const char* detail = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL) : nullptr;
    std::string message = primary ? std::string(primary) : trimmed(PQerrorMessage(connection_.get()));
    if (message.empty() && result) message = trimmed(PQresultErrorMessage(result));
    if (detail) message += fmt::format("\nDETAIL: {}", detail);
    if (!statement.empty()) message += fmt::format("\n[SQL: {}]", statement);
    ErrorKind kind = sqlstate ? classify_sqlstate(sqlstate) : ErrorKind::OTHER;
    if (PQstatus(connection_.get()) == CONNECTION_BAD) kind = ErrorKind::CONNECTION_LOST;
    throw DatabaseError(kind, message, sqlstate ? sqlstate : "");
}

PostgresResultHandle PostgresConnection::check(pg_result* raw, std::string_view statement) const {
    PostgresResultHandle result(raw);
    ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
        fail(result.get(), statement);
    }
    return result;
}

std::int64_t PostgresConnection::run_statement(std::string_view statement, std::span<const Value> values,
                                               std::shared_ptr<const std::vector<std::string>>& columns,
                                               const RowCallback& on_row) {
    NumberedStatement numbered = number_placeholders(statement);
    if (numbered.placeholder_count != values.size()) {
        throw ValueError(fmt::format("The statement has {} placeholders and {} values were given: {}",
                                     numbered.placeholder_count, values.size(), statement));
    }
    std::size_t count = values.size();
    std::vector<std::string> texts(count);
    std::vector<Oid> types(count, 0);
    std::vector<const char*> pointers(count, nullptr);
    std::vector<int> lengths(count, 0);
    std::vector<int> formats(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) {
                    return;
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    texts[i] = std::to_string(value);
                    types[i] = kInt8Oid;
                } else if constexpr (std::is_same_v<T, double>) {
                    texts[i] = format_double(value);
                    types[i] = kFloat8Oid;
                } else if constexpr (std::is_same_v<T, std::string>) {
                    // Type left open: the server takes it as the column's type (text, JSON, a time...).
                    texts[i] = value;
                } else if constexpr (std::is_same_v<T, Blob>) {
                    texts[i] = value.bytes;
                    types[i] = kByteaOid;
                    formats[i] = 1;
                } else {
                    texts[i] = format_postgres_time(value);
                    types[i] = kTimestampTzOid;
                }
                pointers[i] = texts[i].c_str();
                lengths[i] = static_cast<int>(texts[i].size());
            },
            values[i].variant());
    }
    PostgresResultHandle result =
        check(PQexecParams(connection_.get(), numbered.text.c_str(), static_cast<int>(count), types.data(),
                           pointers.data(), lengths.data(), formats.data(), 0),
              statement);

    const PGresult* raw = result.get();
    int column_count = PQnfields(raw);
    auto names = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < column_count; ++i) names->emplace_back(PQfname(raw, i));
    columns = names;
    // The texts stay the result's own while it lives: the views end with the callback.
    std::vector<ValueView> row(static_cast<std::size_t>(column_count));
    std::vector<std::string> bytes(static_cast<std::size_t>(column_count));
    const RowView view(columns, row);
    int row_count = PQntuples(raw);
    for (int r = 0; r < row_count; ++r) {
        for (int c = 0; c < column_count; ++c) {
            const auto index = static_cast<std::size_t>(c);
            row[index] = read_value(raw, r, c, (*names)[index], bytes[index]);
        }
        on_row(view);
    }
    std::string_view command = PQcmdStatus(result.get());
    if (command.starts_with("INSERT") || command.starts_with("UPDATE") || command.starts_with("DELETE") ||
        command.starts_with("MERGE")) {
        const char* tuples = PQcmdTuples(result.get());
        if (tuples && *tuples) return parse_number<std::int64_t>(tuples, "affected rows");
    }
    return 0;
}

Result PostgresConnection::do_execute(std::string_view statement, std::span<const Value> values) {
    Result result;
    result.affected_rows = run_statement(statement, values, result.columns,
                                         [&](const RowView& row) { result.rows.push_back(row.to_row()); });
    return result;
}

std::int64_t PostgresConnection::do_for_each_row(std::string_view statement, std::span<const Value> values,
                                                 const RowCallback& on_row) {
    std::shared_ptr<const std::vector<std::string>> columns;
    return run_statement(statement, values, columns, on_row);
}

void PostgresConnection::do_execute_script(std::string_view script) {
    std::string text(script);
    check(PQexec(connection_.get(), text.c_str()), {});
}

void PostgresConnection::begin() {
    if (PQtransactionStatus(connection_.get()) != PQTRANS_IDLE) {
        throw AssertionError("A transaction is already open on this connection");
    }
    check(PQexec(connection_.get(), "BEGIN"), "BEGIN");
}

void PostgresConnection::begin_writing() {
    if (is_writing_ || PQtransactionStatus(connection_.get()) != PQTRANS_INTRANS) return;
    check(PQexec(connection_.get(), kWritersLockStatement), kWritersLockStatement);
    is_writing_ = true;
}

void PostgresConnection::commit() {
    // However the commit ends, the transaction has, and its advisory lock with it.
    is_writing_ = false;
    if (PQtransactionStatus(connection_.get()) == PQTRANS_INERROR) {
        rollback();
        throw DatabaseError(
            ErrorKind::OTHER,
            "The transaction was aborted by an earlier failed statement and has been rolled back "
            "(a failure the transaction goes on after needs a savepoint)");
    }
    PostgresResultHandle result = check(PQexec(connection_.get(), "COMMIT"), "COMMIT");
    if (std::strcmp(PQcmdStatus(result.get()), "ROLLBACK") == 0) {
        throw DatabaseError(ErrorKind::OTHER,
                            "The database rolled the transaction back instead of committing it");
    }
}

bool PostgresConnection::is_reusable() const noexcept {
    pg_conn* connection = connection_.get();
    if (PQstatus(connection) != CONNECTION_OK || PQtransactionStatus(connection) != PQTRANS_IDLE)
        return false;
    // An idle connection has nothing to read unless the server said something since: a notice, or
    // its termination message and the end of the stream. Reading until nothing is pending finds
    // the end (a read that gets the message stops before it).
    for (int reads = 0; reads < 8; ++reads) {
        pollfd pending{.fd = PQsocket(connection), .events = POLLIN, .revents = 0};
        if (::poll(&pending, 1, 0) <= 0) return PQstatus(connection) == CONNECTION_OK;
        if (PQconsumeInput(connection) == 0) return false;
    }
    return false;
}

void PostgresConnection::rollback() noexcept {
    is_writing_ = false;
    if (PQtransactionStatus(connection_.get()) == PQTRANS_IDLE) return;
    PostgresResultHandle result(PQexec(connection_.get(), "ROLLBACK"));
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        try {
            log::debug("Rolling back a PostgreSQL transaction failed: {}",
                       trimmed(PQerrorMessage(connection_.get())));
        } catch (...) {
        }
    }
}

}  // namespace drovanel::sql
