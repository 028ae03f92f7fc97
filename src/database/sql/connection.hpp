#pragma once

// One open database connection, SQLite or PostgreSQL, behind one small interface. Statements are
// fixed text with `?` placeholders; every value is bound. Scripts run whole (never split on ";":
// trigger and function bodies hold semicolons). Not thread-safe: one user at a time.

#include <initializer_list>
#include <span>
#include <string_view>

#include "database/sql/database_url.hpp"
#include "database/sql/value.hpp"

namespace drovanel::sql {

class Connection {
  public:
    virtual ~Connection() = default;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    virtual Dialect dialect() const = 0;

    // One statement with its values bound to the `?` placeholders in order. Fails with DatabaseError
    // (the database refused it) or ValueError (placeholders and values do not match).
    Result execute(std::string_view statement, std::span<const Value> values) {
        return do_execute(statement, values);
    }
    Result execute(std::string_view statement, std::initializer_list<Value> values = {}) {
        return do_execute(statement, std::span<const Value>(values.begin(), values.size()));
    }
    // The same, handing each row to `on_row` while the statement stands on it instead of copying the
    // rows out: texts and blobs are views of the statement's own buffers that end with the call
    // (RowView::to_row keeps a copy); `on_row` must not use this connection. Returns the rows
    // written, as Result::affected_rows.
    std::int64_t for_each_row(std::string_view statement, std::span<const Value> values,
                              const RowCallback& on_row) {
        return do_for_each_row(statement, values, on_row);
    }
    // Any number of statements without values, run whole by the database.
    void execute_script(std::string_view script) { do_execute_script(script); }

    // Transaction control (Engine::transaction drives it). SQLite begins lazily: reads before the
    // first write run on their own, and the first write issues BEGIN IMMEDIATE, which waits for the
    // write lock under the busy time-out. (A deferred transaction that has read fails its first write
    // at once with "database is locked" when another connection committed meanwhile.)
    virtual void begin() = 0;
    // Makes a begun transaction hold the write lock now (SQLite: BEGIN IMMEDIATE; PostgreSQL: the
    // writers' advisory lock), until its end.
    virtual void begin_writing() = 0;
    // On failure the transaction is rolled back before the error leaves.
    virtual void commit() = 0;
    // Failures are logged, not raised: the transaction ends either way.
    virtual void rollback() noexcept = 0;
    // Whether the next user may have this connection as it is (no transaction left open).
    virtual bool is_reusable() const noexcept { return false; }

  protected:
    virtual Result do_execute(std::string_view statement, std::span<const Value> values) = 0;
    virtual std::int64_t do_for_each_row(std::string_view statement, std::span<const Value> values,
                                         const RowCallback& on_row) = 0;
    virtual void do_execute_script(std::string_view script) = 0;
};

}  // namespace drovanel::sql
