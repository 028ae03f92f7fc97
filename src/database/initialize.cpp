#include "database/initialize.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "database/migrations/revisions.hpp"
#include "database/migrations/runner.hpp"
#include "database/models/tables.hpp"
#include "database/schema/tables.hpp"

namespace drovanel::database {
namespace {

// The PostgreSQL advisory lock of the schema set-up: any number fixed for this program.
constexpr std::int64_t kSetUpLockKey = 0x44726f76616e656c;  // "Drovanel"

}  // namespace

void initialize_db(sql::Engine& engine) {
    register_all_tables();
    engine.enable_write_ahead_log();
    engine.transaction(
        [&](sql::Transaction& transaction) { initialize_db_from_connection(transaction, engine.url()); });
}

void initialize_db_from_connection(sql::Transaction& transaction, std::string_view database_url) {
    register_all_tables();
    if (transaction.dialect() == sql::Dialect::POSTGRESQL) {
        // Several processes may start on one database at once: their set-ups take turns. The lock
        // lasts until this transaction ends, after the migrations (on a connection of their own) and
        // the triggers.
        transaction.execute("SELECT pg_advisory_xact_lock(?)", {kSetUpLockKey});
    }
    if (database_url == sql::kInMemorySqliteUrl) {
        try {
            upgrade_to_head(transaction, migration_revisions());
        } catch (const std::exception& error) {
            throw MigrationsFailedError(fmt::format("Failed to run migrations: {}", error.what()),
                                        std::current_exception());
        }
    } else {
        sql::Engine engine{std::string(database_url)};
        run_migrations(engine, migration_revisions());
    }
    for (const schema::RegisteredModel& model : schema::metadata().models()) {
        for (const std::string& statement :
             schema::metadata().triggers_of(model.table_name, transaction.dialect())) {
            transaction.execute_script(statement);
        }
    }
}

}  // namespace drovanel::database
