#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "database/sql/connection.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace drovanel::sql {

struct SqliteCloser {
    void operator()(sqlite3* db) const noexcept;
};
struct SqliteStatementFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept;
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStatementHandle = std::unique_ptr<sqlite3_stmt, SqliteStatementFinalizer>;

// The writers of one database file in this process queue here before BEGIN IMMEDIATE: SQLite's busy
// handler sleeps and polls, so that among many waiting writers some lose every poll until their
// time-out ends. The busy time-out then only arbitrates between processes.
struct FileWriterLock {
    std::mutex mutex;
    std::atomic<std::thread::id> holder;
};

class SqliteConnection final : public Connection {
  public:
    // Opens a file (creating it when missing) or, with `is_uri`, an SQLite URI filename; ":memory:"
    // opens a private in-memory database. Foreign keys are switched on before any transaction and
    // the connection waits up to `busy_timeout` for a lock another connection holds (the C API's
    // own default is not to wait at all).
    SqliteConnection(const std::string& filename, bool is_uri, std::chrono::milliseconds busy_timeout);
    ~SqliteConnection() override;

    Dialect dialect() const override { return Dialect::SQLITE; }
    void begin() override;
    void begin_writing() override;
    void commit() override;
    void rollback() noexcept override;
    bool is_reusable() const noexcept override;

    sqlite3* handle() const { return db_.get(); }

  protected:
    Result do_execute(std::string_view statement, std::span<const Value> values) override;
    std::int64_t do_for_each_row(std::string_view statement, std::span<const Value> values,
                                 const RowCallback& on_row) override;
    void do_execute_script(std::string_view script) override;

  private:
    enum class TransactionState { NONE, PENDING, BEGUN };

    // Text-keyed lookup without building a string for each execute.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>()(text);
        }
    };

    [[noreturn]] void fail(std::string_view statement) const;
    void release_writer_lock() noexcept;
    void run(const char* statement);
    // Binds and steps one statement, handing each row to `on_row`; the rows it wrote.
    std::int64_t run_statement(std::string_view statement, std::span<const Value> values,
                               std::shared_ptr<const std::vector<std::string>>& columns,
                               const RowCallback& on_row);
    // The statement prepared once and kept (reset after each use); checked when first prepared.
    sqlite3_stmt* prepared(std::string_view statement);

    // The in-process write lock of this connection's database file (none for the in-memory database),
    // held from BEGIN IMMEDIATE to the end of the transaction. Declared before db_: released only once
    // the connection, and with it an open transaction, is closed.
    std::shared_ptr<FileWriterLock> writer_lock_;
    std::unique_lock<std::mutex> writing_;
    SqliteHandle db_;
    TransactionState state_ = TransactionState::NONE;
    // Declared after db_: finalised before the connection closes.
    std::unordered_map<std::string, SqliteStatementHandle, TextHash, std::equal_to<>> statements_;
    // The statement prepared or found last, while it is kept.
    std::pair<const std::string, SqliteStatementHandle>* last_ = nullptr;
};

}  // namespace drovanel::sql
