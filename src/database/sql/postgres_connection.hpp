#pragma once

#include <memory>
#include <string_view>

#include "database/sql/connection.hpp"

struct pg_conn;
struct pg_result;

namespace drovanel::sql {

struct PostgresConnectionCloser {
    void operator()(pg_conn* connection) const noexcept;
};
struct PostgresResultClearer {
    void operator()(pg_result* result) const noexcept;
};
using PostgresConnectionHandle = std::unique_ptr<pg_conn, PostgresConnectionCloser>;
using PostgresResultHandle = std::unique_ptr<pg_result, PostgresResultClearer>;

class PostgresConnection final : public Connection {
  public:
    // Connects to a "postgresql://" URL. The session runs in UTC with ISO dates; the server's notices
    // go to the log at debug level. A failure is a DatabaseError of kind CONNECTION_LOST whose text
    // holds the URL with its password masked.
    explicit PostgresConnection(std::string_view url);

    Dialect dialect() const override { return Dialect::POSTGRESQL; }
    void begin() override;
    // Takes the writers' lock of the database (a transaction-scoped advisory lock), so that a body
    // that read before its first write writes on what it read: writers go one at a time, as on SQLite.
    void begin_writing() override;
    void commit() override;
    void rollback() noexcept override;
    // Open, outside a transaction, and not closed by the server meanwhile (seen without waiting).
    bool is_reusable() const noexcept override;

    pg_conn* handle() const { return connection_.get(); }

  protected:
    Result do_execute(std::string_view statement, std::span<const Value> values) override;
    std::int64_t do_for_each_row(std::string_view statement, std::span<const Value> values,
                                 const RowCallback& on_row) override;
    void do_execute_script(std::string_view script) override;

  private:
    // Turns a failed result (or none) into a DatabaseError.
    [[noreturn]] void fail(const pg_result* result, std::string_view statement) const;
    PostgresResultHandle check(pg_result* result, std::string_view statement) const;
    // Runs one statement, handing each row of its result to `on_row`; the rows it wrote.
    std::int64_t run_statement(std::string_view statement, std::span<const Value> values,
                               std::shared_ptr<const std::vector<std::string>>& columns,
                               const RowCallback& on_row);

    PostgresConnectionHandle connection_;
    bool is_writing_ = false;
};

}  // namespace drovanel::sql
