#pragma once

// Preparing the database at start-up: write-ahead logging, migrations to the newest revision, and
// the triggers that keep the `_latest` tables current (re-created at every start, after the
// migrations, so that a migration may drop and rebuild tables freely).

#include <string_view>

#include "database/sql/engine.hpp"

namespace drovanel::database {

// Registers the tables (register_all_tables), switches a SQLite file to write-ahead logging on a
// connection of its own, migrates, and creates the triggers in one transaction. Migration failures
// leave as MigrationsFailedError; trigger failures as they are.
void initialize_db(sql::Engine& engine);

// The migration and trigger half of initialize_db inside the caller's transaction. The migrations
// run in a transaction of their own against `database_url`, except for the in-memory database,
// which exists only within this connection and is migrated on it ("Failed to run migrations:
// <error>" when that fails). On PostgreSQL the caller's transaction first takes an advisory lock,
// so that processes starting on one database at once set it up one after the other; the trigger
// functions are written only when missing or changed.
void initialize_db_from_connection(sql::Transaction& transaction, std::string_view database_url);

}  // namespace drovanel::database
