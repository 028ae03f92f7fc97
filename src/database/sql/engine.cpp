#include "database/sql/engine.hpp"

#include <fmt/format.h>

#include "core/errors/assertion_error.hpp"
#include "core/log/log.hpp"
#include "database/sql/postgres_connection.hpp"
#include "database/sql/sqlite_connection.hpp"

namespace drovanel::sql {
namespace {

// The in-memory database's only connection waits at most this long for a lock (it has no rival
// connection, but SQLite's own locks still apply to it).
constexpr std::chrono::milliseconds kInMemoryBusyTimeout{10000};

// Idle connections kept: enough for a few concurrent transactions without holding many files or
// server processes.
constexpr std::size_t kKeptConnections = 4;

}  // namespace

void Transaction::release_savepoint(const std::string& name, bool is_rolled_back) noexcept {
    try {
        if (is_rolled_back) connection_.execute_script("ROLLBACK TO SAVEPOINT " + name);
        connection_.execute_script("RELEASE SAVEPOINT " + name);
    } catch (...) {
        // The connection is gone or the transaction is broken: the failure in hand says more.
        try {
            log::debug("Could not undo the savepoint {}: {}", name, exception_text(std::current_exception()));
        } catch (...) {
        }
    }
}

void Transaction::run_after_commit() {
    for (auto& step : after_commit_) {
        try {
            step();
        } catch (const TerminationRequest&) {
            throw;
        } catch (...) {
            throw AfterCommitError(std::current_exception());
        }
    }
}

std::unique_ptr<Connection> ConnectionPool::take() {
    const std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    std::unique_ptr<Connection> connection = std::move(idle_.back());
    idle_.pop_back();
    return connection;
}

void ConnectionPool::give_back(std::unique_ptr<Connection> connection) noexcept {
    if (!connection->is_reusable()) return;
    const std::lock_guard lock(mutex_);
    if (idle_.size() < capacity_) idle_.push_back(std::move(connection));
}

void ConnectionPool::clear() noexcept {
    std::vector<std::unique_ptr<Connection>> closing;
    const std::lock_guard lock(mutex_);
    closing.swap(idle_);
}

Engine::Engine(std::string url, EngineOptions options)
    : url_(std::move(url)), dialect_(dialect_of_url(url_)), options_(options), pool_(kKeptConnections) {
    if (dialect_ == Dialect::SQLITE && !is_in_memory()) sqlite_target_of_url(url_);  // refuses bad forms now
}

Engine::~Engine() = default;

ConnectionLease Engine::connect() {
    if (is_in_memory()) {
        if (shared_owner_.load() == std::this_thread::get_id()) {
            throw AssertionError("The in-memory database is already in use on this thread");
        }
        std::unique_lock lock(shared_mutex_);
        if (!shared_) shared_ = std::make_unique<SqliteConnection>(":memory:", false, kInMemoryBusyTimeout);
        shared_owner_.store(std::this_thread::get_id());
        return ConnectionLease(*shared_, std::move(lock), shared_owner_);
    }
    if (dialect_ == Dialect::POSTGRESQL) {
        // A new connection costs the server a process: kept ones are reused unless the server has
        // closed them meanwhile.
        while (auto kept = pool_.take()) {
            if (kept->is_reusable()) return ConnectionLease(std::move(kept), &pool_);
        }
        return ConnectionLease(std::make_unique<PostgresConnection>(url_), &pool_);
    }
    if (auto kept = pool_.take()) return ConnectionLease(std::move(kept), &pool_);
    SqliteTarget target = sqlite_target_of_url(url_);
    return ConnectionLease(
        std::make_unique<SqliteConnection>(target.filename, target.is_uri, options_.busy_timeout), &pool_);
}

void Engine::enable_write_ahead_log() {
    if (dialect_ != Dialect::SQLITE || is_in_memory()) return;
    ConnectionLease lease = connect();
    lease->execute("PRAGMA journal_mode=WAL");
}

}  // namespace drovanel::sql
