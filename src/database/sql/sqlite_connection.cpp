#include "database/sql/sqlite_connection.hpp"

#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/errors/assertion_error.hpp"
#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "database/sql/errors.hpp"

namespace drovanel::sql {
namespace {

// A text or blob of zero bytes must still be bound with a non-null pointer, or SQLite binds NULL.
constexpr char kEmpty[] = "";

// How many prepared statements a connection keeps: the service's fixed queries fit many times over.
constexpr std::size_t kKeptStatements = 64;

// One write lock per database file of this process, shared by the connections of every engine on it.
std::shared_ptr<FileWriterLock> writer_lock_of(const std::string& path) {
    static std::mutex mutex;
    static auto* locks = new std::map<std::string, std::weak_ptr<FileWriterLock>>();
    const std::lock_guard guard(mutex);
    std::erase_if(*locks, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<FileWriterLock>& kept = (*locks)[path];
    std::shared_ptr<FileWriterLock> lock = kept.lock();
    if (!lock) {
        lock = std::make_shared<FileWriterLock>();
        kept = lock;
    }
    return lock;
}

std::string statement_suffix(std::string_view statement) {
    if (statement.empty()) return {};
    return fmt::format("\n[SQL: {}]", statement);
}

}  // namespace

void SqliteCloser::operator()(sqlite3* db) const noexcept {
    sqlite3_close_v2(db);
}

void SqliteStatementFinalizer::operator()(sqlite3_stmt* statement) const noexcept {
    sqlite3_finalize(statement);
}

SqliteConnection::SqliteConnection(const std::string& filename, bool is_uri,
                                   std::chrono::milliseconds busy_timeout) {
    sqlite3* db = nullptr;
    // A connection is leased to one user at a time (engine.hpp), never used by two threads at once:
    // SQLite's own lock around every call, taken three times per column read, buys nothing.
    int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | (is_uri ? SQLITE_OPEN_URI : 0);
    int code = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
    db_.reset(db);
    if (code != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
        int extended = db ? sqlite3_extended_errcode(db) : code;
        throw DatabaseError(classify_sqlite_result(extended),
                            fmt::format("Could not open the SQLite database {}: {}", filename, message),
                            std::to_string(extended));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
    // The file's full path as SQLite resolved it (empty for an in-memory or temporary database).
    const char* path = sqlite3_db_filename(db, "main");
    if (path != nullptr && *path != '\0') {
        std::error_code ignored;
        const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ignored);
        writer_lock_ = writer_lock_of(canonical.empty() ? std::string(path) : canonical.string());
    }
    // A no-op inside a transaction: it must come first.
    run("PRAGMA foreign_keys=ON");
}

SqliteConnection::~SqliteConnection() {
    // Closing rolls back an open transaction; only then may the next writer of the file go on.
    statements_.clear();
    db_.reset();
    release_writer_lock();
}

void SqliteConnection::release_writer_lock() noexcept {
    if (!writing_.owns_lock()) return;
    writer_lock_->holder.store(std::thread::id());
    writing_.unlock();
}

void SqliteConnection::fail(std::string_view statement) const {
    int extended = sqlite3_extended_errcode(db_.get());
    throw DatabaseError(classify_sqlite_result(extended),
                        sqlite3_errmsg(db_.get()) + statement_suffix(statement), std::to_string(extended));
}

void SqliteConnection::run(const char* statement) {
    if (sqlite3_exec(db_.get(), statement, nullptr, nullptr, nullptr) != SQLITE_OK) fail(statement);
}

sqlite3_stmt* SqliteConnection::prepared(std::string_view statement) {
    // A run of one statement (the rows of a transaction's inserts) compares its text with the last
    // one's instead of hashing it each time.
    if (last_ != nullptr && statement == last_->first) return last_->second.get();
    if (auto kept = statements_.find(statement); kept != statements_.end()) {
        last_ = &*kept;
        return kept->second.get();
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_.get(), statement.data(), static_cast<int>(statement.size()), &raw, &tail) !=
        SQLITE_OK) {
        fail(statement);
    }
    SqliteStatementHandle handle(raw);
    if (!handle) throw ValueError("An empty statement");
    std::string_view rest(tail, statement.data() + statement.size() - tail);
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        throw ValueError(
            fmt::format("One statement at a time (scripts run through execute_script): {}", statement));
    }
    // Statements built from varying text (IN lists of any length) must not grow the cache unbounded.
    if (statements_.size() >= kKeptStatements) {
        last_ = nullptr;
        statements_.clear();
    }
    last_ = &*statements_.emplace(std::string(statement), std::move(handle)).first;
    return last_->second.get();
}

std::int64_t SqliteConnection::run_statement(std::string_view statement, std::span<const Value> values,
                                             std::shared_ptr<const std::vector<std::string>>& columns,
                                             const RowCallback& on_row) {
    sqlite3_stmt* raw = prepared(statement);
    // A kept statement left mid-way would hold its read snapshot and its bound values.
    struct Reset {
        sqlite3_stmt* statement;
        ~Reset() {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    } reset{raw};
    int placeholder_count = sqlite3_bind_parameter_count(raw);
    if (static_cast<std::size_t>(placeholder_count) != values.size()) {
        throw ValueError(fmt::format("The statement has {} placeholders and {} values were given: {}",
                                     placeholder_count, values.size(), statement));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        int index = static_cast<int>(i) + 1;
        int code = std::visit(
            [&](const auto& value) -> int {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) {
                    return sqlite3_bind_null(raw, index);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    return sqlite3_bind_int64(raw, index, value);
                } else if constexpr (std::is_same_v<T, double>) {
                    return sqlite3_bind_double(raw, index, value);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    // The values outlive the statement's run (its bindings are cleared at the end):
                    // SQLite need not copy them.
                    return sqlite3_bind_text64(raw, index, value.empty() ? kEmpty : value.data(),
                                               value.size(), SQLITE_STATIC, SQLITE_UTF8);
                } else if constexpr (std::is_same_v<T, Blob>) {
                    return sqlite3_bind_blob64(raw, index, value.bytes.empty() ? kEmpty : value.bytes.data(),
                                               value.bytes.size(), SQLITE_STATIC);
                } else {
                    std::string text = format_sqlite_time(value);
                    return sqlite3_bind_text64(raw, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                               SQLITE_UTF8);
                }
            },
            values[i].variant());
        if (code != SQLITE_OK) fail(statement);
    }

    bool is_read_only = sqlite3_stmt_readonly(raw) != 0;
    if (!is_read_only) begin_writing();

    int column_count = sqlite3_column_count(raw);
    auto names = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < column_count; ++i) names->emplace_back(sqlite3_column_name(raw, i));
    columns = names;
    std::vector<ValueView> row(static_cast<std::size_t>(column_count));
    const RowView view(columns, row);
    while (true) {
        int code = sqlite3_step(raw);
        if (code == SQLITE_DONE) break;
        if (code != SQLITE_ROW) fail(statement);
        for (int i = 0; i < column_count; ++i) {
            ValueView& value = row[static_cast<std::size_t>(i)];
            switch (sqlite3_column_type(raw, i)) {
                case SQLITE_INTEGER:
                    value = static_cast<std::int64_t>(sqlite3_column_int64(raw, i));
                    break;
                case SQLITE_FLOAT:
                    value = sqlite3_column_double(raw, i);
                    break;
                case SQLITE_TEXT: {
                    // Valid until the statement steps on: the views end with the callback.
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
                    value = std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, i)));
                    break;
                }
                case SQLITE_BLOB: {
                    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(raw, i));
                    const int size = sqlite3_column_bytes(raw, i);
                    value = ValueView::BlobBytes{size > 0
                                                     ? std::string_view(bytes, static_cast<std::size_t>(size))
                                                     : std::string_view()};
                    break;
                }
                default:
                    value = nullptr;
            }
        }
        on_row(view);
    }
    return is_read_only ? 0 : sqlite3_changes64(db_.get());
}

Result SqliteConnection::do_execute(std::string_view statement, std::span<const Value> values) {
    Result result;
    result.affected_rows = run_statement(statement, values, result.columns,
                                         [&](const RowView& row) { result.rows.push_back(row.to_row()); });
    return result;
}

std::int64_t SqliteConnection::do_for_each_row(std::string_view statement, std::span<const Value> values,
                                               const RowCallback& on_row) {
    std::shared_ptr<const std::vector<std::string>> columns;
    return run_statement(statement, values, columns, on_row);
}

void SqliteConnection::do_execute_script(std::string_view script) {
    begin_writing();
    std::string text(script);
    if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail({});
}

void SqliteConnection::begin() {
    if (state_ != TransactionState::NONE)
        throw AssertionError("A transaction is already open on this connection");
    state_ = TransactionState::PENDING;
}

void SqliteConnection::begin_writing() {
    if (state_ != TransactionState::PENDING) return;
    if (writer_lock_) {
        // This thread writing on another connection to the file would wait for itself.
        if (writer_lock_->holder.load() == std::this_thread::get_id()) {
            throw DatabaseError(ErrorKind::BUSY,
                                "database is locked (another transaction of this thread is writing to it)",
                                std::to_string(SQLITE_BUSY));
        }
        writing_ = std::unique_lock(writer_lock_->mutex);
        writer_lock_->holder.store(std::this_thread::get_id());
    }
    try {
        run("BEGIN IMMEDIATE");
    } catch (...) {
        release_writer_lock();
        throw;
    }
    state_ = TransactionState::BEGUN;
}

void SqliteConnection::commit() {
    TransactionState state = state_;
    state_ = TransactionState::NONE;
    if (state != TransactionState::BEGUN) return;
    // Some failures (a full disk, an I/O error) make SQLite roll the transaction back on its own.
    if (sqlite3_get_autocommit(db_.get())) {
        release_writer_lock();
        throw DatabaseError(ErrorKind::OTHER,
                            "The transaction was rolled back by the database before its commit");
    }
    if (sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        int extended = sqlite3_extended_errcode(db_.get());
        std::string message = sqlite3_errmsg(db_.get());
        state_ = TransactionState::BEGUN;
        rollback();
        throw DatabaseError(classify_sqlite_result(extended), message, std::to_string(extended));
    }
    release_writer_lock();
}

bool SqliteConnection::is_reusable() const noexcept {
    return state_ == TransactionState::NONE && sqlite3_get_autocommit(db_.get()) != 0;
}

void SqliteConnection::rollback() noexcept {
    TransactionState state = state_;
    state_ = TransactionState::NONE;
    if (state != TransactionState::BEGUN || sqlite3_get_autocommit(db_.get())) {
        release_writer_lock();
        return;
    }
    if (sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) {
        try {
            log::warning("Rolling back a SQLite transaction failed: {}", sqlite3_errmsg(db_.get()));
        } catch (...) {
        }
    }
    release_writer_lock();
}

}  // namespace drovanel::sql
