#include "database/initialize.hpp"

#include <fmt/format.h>

#include "database/migrations/revisions.hpp"
#include "database/migrations/runner.hpp"
#include "database/models/tables.hpp"
#include "database/schema/tables.hpp"

namespace drovanel::database {

void initialize_db(sql::Engine& engine) {
    register_all_tables();
    engine.enable_write_ahead_log();
    engine.transaction(
        [&](sql::Transaction& transaction) { initialize_db_from_connection(transaction, engine.url()); });
}

void initialize_db_from_connection(sql::Transaction& transaction, std::string_view database_url) {
    register_all_tables();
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
