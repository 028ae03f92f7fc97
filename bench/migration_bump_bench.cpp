// drovanel_bump_migrations with nothing to do (the revisions read from their folder and run from
// scratch on an in-memory database, both schemas inspected and compared, the frozen JSON Schemas
// read and compared with the current ones) against the bare in-memory migration run it starts from.
// The ratio of the two is the figure.

#include <benchmark/benchmark.h>

#include "cli/maint/migrations/migration_bump.hpp"
#include "core/log/log.hpp"
#include "core/utils/files.hpp"
#include "database/migrations/json_schemas.hpp"
#include "database/migrations/revisions.hpp"
#include "database/models/tables.hpp"
#include "database/sql/database_url.hpp"

namespace drovanel::migration_bump_bench {

void quiet() {
    static const bool is_removed = log::remove_sink(log::kDefaultConsoleSinkId);  // lines are not measured
    (void)is_removed;
}

void bare_in_memory_migration(benchmark::State& state) {
    quiet();
    for (auto _ : state) {
        sql::Engine engine{std::string(sql::kInMemorySqliteUrl)};
        engine.transaction([](sql::Transaction& transaction) {
            database::upgrade_to_head(transaction, database::migration_revisions());
        });
    }
}
BENCHMARK(bare_in_memory_migration)->Unit(benchmark::kMillisecond);

void bump_with_nothing_to_do(benchmark::State& state) {
    quiet();
    register_all_tables();
    // A copy: the bump writes into its folder when the source tree's tables did change.
    const TemporaryFolder folder;
    copy_dir(database::frozen_json_schemas_path().parent_path(), folder.path() / "migrations");
    for (auto _ : state) {
        const maint::MigrationBumpResult result =
            maint::bump_migrations({.message = "bench",
                                    .migrations_folder = folder.path() / "migrations",
                                    .models = schema::metadata().models()});
        if (result.revision_id) {
            state.SkipWithError("the declared tables differ from the revisions");
            break;
        }
    }
}
BENCHMARK(bump_with_nothing_to_do)->Unit(benchmark::kMillisecond);

}  // namespace drovanel::migration_bump_bench
