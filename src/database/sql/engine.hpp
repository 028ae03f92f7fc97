#pragma once

// The engine of one database URL: opens connections and runs transactions. A SQLite file's
// connections are kept in a small pool once their user is done (opening one and reading the schema
// costs more than a small transaction); PostgreSQL opens a fresh connection for every use. The
// in-memory SQLite database exists only inside its connection and is therefore one connection shared
// by every user, one at a time (a mutex held for as long as a user has it).
//
//   Engine engine("sqlite:////data/database.db");
//   auto count = engine.transaction([&](Transaction& t) {
//       t.execute("INSERT INTO project (object_id, name) VALUES (?, ?)", {id, name});
//       return t.execute("SELECT count(*) FROM project").rows.at(0).integer(0);
//   });

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/errors/errors.hpp"
#include "core/utils/scope.hpp"
#include "database/sql/connection.hpp"
#include "database/sql/errors.hpp"

namespace drovanel::sql {

// Idle connections kept for the next user, at most `capacity` of them.
class ConnectionPool {
  public:
    explicit ConnectionPool(std::size_t capacity) : capacity_(capacity) {}

    // An idle connection, or null when there is none.
    std::unique_ptr<Connection> take();
    // Keeps the connection when it is reusable and there is room; closes it otherwise.
    void give_back(std::unique_ptr<Connection> connection) noexcept;
    // Closes every idle connection (before the database file is replaced under them).
    void clear() noexcept;

  private:
    std::size_t capacity_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

// A connection while its user has it: owned (closed at the end, or handed back to its pool), or the
// shared in-memory one (its mutex released at the end).
class ConnectionLease {
  public:
    explicit ConnectionLease(std::unique_ptr<Connection> owned, ConnectionPool* pool = nullptr)
        : owned_(std::move(owned)), pool_(pool), connection_(owned_.get()) {}
    ConnectionLease(Connection& shared, std::unique_lock<std::mutex> lock,
                    std::atomic<std::thread::id>& owner)
        : lock_(std::move(lock)), owner_(&owner), connection_(&shared) {}
    ConnectionLease(ConnectionLease&& other) noexcept
        : owned_(std::move(other.owned_)),
          pool_(std::exchange(other.pool_, nullptr)),
          lock_(std::move(other.lock_)),
          owner_(std::exchange(other.owner_, nullptr)),
          connection_(std::exchange(other.connection_, nullptr)) {}
    ConnectionLease& operator=(ConnectionLease&&) = delete;
    ~ConnectionLease() { release(); }

    // Closes the connection, or hands the shared one back, before the end of the lease.
    void release() noexcept {
        if (owner_) owner_->store(std::thread::id());
        owner_ = nullptr;
        if (lock_.owns_lock()) lock_.unlock();
        if (pool_ && owned_) pool_->give_back(std::move(owned_));
        pool_ = nullptr;
        owned_.reset();
        connection_ = nullptr;
    }

    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_; }

  private:
    std::unique_ptr<Connection> owned_;
    ConnectionPool* pool_ = nullptr;
    std::unique_lock<std::mutex> lock_;
    std::atomic<std::thread::id>* owner_ = nullptr;
    Connection* connection_;
};

// What the body of Engine::transaction works with.
class Transaction {
  public:
    explicit Transaction(Connection& connection) : connection_(connection) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    Dialect dialect() const { return connection_.dialect(); }
    Connection& connection() { return connection_; }

    Result execute(std::string_view statement, std::span<const Value> values) {
        return connection_.execute(statement, values);
    }
    Result execute(std::string_view statement, std::initializer_list<Value> values = {}) {
        return connection_.execute(statement, values);
    }
    // See Connection::for_each_row: rows as views of the statement's own buffers, none copied.
    std::int64_t for_each_row(std::string_view statement, std::span<const Value> values,
                              const RowCallback& on_row) {
        return connection_.for_each_row(statement, values, on_row);
    }
    void execute_script(std::string_view script) { connection_.execute_script(script); }

    // Runs `body` inside a savepoint: when it fails, its writes are undone and the transaction goes on
    // (the failure still leaves). On PostgreSQL a failed statement otherwise aborts the whole
    // transaction, so a failure that is caught and ignored (a unique violation of a concurrent insert)
    // must happen inside one.
    template <class Body>
    decltype(auto) savepoint(Body&& body);

    // Registers a step to run after the commit, in order. When one fails the rest are skipped and the
    // failure leaves the transaction as an AfterCommitError: the data stays committed.
    void after_commit(std::function<void()> step) { after_commit_.push_back(std::move(step)); }

    // Runs the registered steps (Engine::transaction calls it once the connection is released).
    void run_after_commit();

  private:
    void release_savepoint(const std::string& name, bool is_rolled_back) noexcept;

    Connection& connection_;
    int savepoint_count_ = 0;
    std::vector<std::function<void()>> after_commit_;
};

struct EngineOptions {
    // How long a SQLite connection waits for a lock another connection holds.
    std::chrono::milliseconds busy_timeout{5000};
};

class Engine {
  public:
    // Takes the URL without touching the database. ValueError for a URL of another kind.
    explicit Engine(std::string url, EngineOptions options = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    Dialect dialect() const { return dialect_; }
    // The URL as given, password included: for connecting only. Texts and logs use masked_url().
    const std::string& url() const { return url_; }
    std::string masked_url() const { return mask_database_url(url_); }
    bool is_in_memory() const { return url_ == kInMemorySqliteUrl; }

    // A kept or fresh connection, or the shared in-memory one (waiting for its current user). Taking
    // the shared one again on the thread that holds it fails instead of waiting for itself.
    ConnectionLease connect();
    // Closes the kept idle connections: the next users open fresh ones (after the file was replaced).
    void close_idle_connections() noexcept { pool_.clear(); }

    // Runs `body(Transaction&)` (or `body()`) inside one transaction on a connection of its own, and
    // returns what it returns. The body's normal end commits; a failure rolls back and leaves as it is.
    // Then the steps registered with after_commit run, on no connection.
    template <class Body>
    decltype(auto) transaction(Body&& body);

    // Switches a SQLite file to write-ahead logging (a lasting property of the file): readers go on
    // while one writer writes. Nothing for PostgreSQL and the in-memory database.
    void enable_write_ahead_log();

  private:
    std::string url_;
    Dialect dialect_;
    EngineOptions options_;
    std::mutex shared_mutex_;
    std::atomic<std::thread::id> shared_owner_;
    std::unique_ptr<Connection> shared_;
    ConnectionPool pool_;
};

template <class Body>
decltype(auto) Transaction::savepoint(Body&& body) {
    connection_.begin_writing();
    std::string name = "drovanel_savepoint_" + std::to_string(++savepoint_count_);
    connection_.execute_script("SAVEPOINT " + name);
    return run_scope(*this, body, [&](std::exception_ptr failure) {
        if (failure) {
            release_savepoint(name, true);
        } else {
            connection_.execute_script("RELEASE SAVEPOINT " + name);
        }
    });
}

template <class Body>
decltype(auto) Engine::transaction(Body&& body) {
    ConnectionLease lease = connect();
    Transaction transaction(*lease);
    lease->begin();
    auto finish = [&](std::exception_ptr failure) {
        if (failure) {
            lease->rollback();
        } else {
            lease->commit();
        }
        lease.release();
    };
    if constexpr (std::is_void_v<decltype(run_scope(transaction, body, finish))>) {
        run_scope(transaction, body, finish);
        transaction.run_after_commit();
    } else {
        auto result = run_scope(transaction, body, finish);
        transaction.run_after_commit();
        return result;
    }
}

}  // namespace drovanel::sql
