#include "database/migrations/runner.hpp"

#include <fmt/format.h>

#include "core/errors/assertion_error.hpp"
#include "core/log/log.hpp"

namespace drovanel::database {
namespace {

constexpr std::string_view kDowngradeMarker = "Can't locate revision identified by";

void check_chain(std::span<const Revision> revisions) {
    std::string_view previous;
    for (const Revision& revision : revisions) {
        if (revision.id.empty() || revision.down_revision != previous) {
            throw AssertionError(
                fmt::format("The revision '{}' does not follow '{}'", revision.id, previous));
        }
        previous = revision.id;
    }
}

}  // namespace

bool MigrationsFailedError::is_likely_a_result_of_drovanel_downgrade() const {
    const auto* command_error = exception_cast<MigrationCommandError>(cause());
    return command_error != nullptr &&
           std::string_view(command_error->what()).find(kDowngradeMarker) != std::string_view::npos;
}

std::optional<std::string> get_current_revision(sql::Transaction& transaction) {
    transaction.execute_script(
        fmt::format("CREATE TABLE IF NOT EXISTS {} (version_num VARCHAR(64) NOT NULL PRIMARY KEY)",
                    kMigrationVersionTable));
    sql::Result result =
        transaction.execute(fmt::format("SELECT version_num FROM {}", kMigrationVersionTable));
    if (result.rows.empty()) return std::nullopt;
    if (result.rows.size() > 1) {
        throw MigrationCommandError(
            fmt::format("The database stands at {} revisions at once", result.rows.size()));
    }
    return result.rows[0].text(0);
}

void upgrade_to_head(sql::Transaction& transaction, std::span<const Revision> revisions) {
    check_chain(revisions);
    std::optional<std::string> current = get_current_revision(transaction);
    std::size_t next = 0;
    if (current) {
        while (next < revisions.size() && revisions[next].id != *current) ++next;
        if (next == revisions.size()) {
            throw MigrationCommandError(fmt::format("{} '{}'", kDowngradeMarker, *current));
        }
        ++next;
    }
    for (; next < revisions.size(); ++next) {
        const Revision& revision = revisions[next];
        log::info("Running upgrade {} -> {}", current.value_or("<base>"), revision.id);
        transaction.execute_script(transaction.dialect() == sql::Dialect::SQLITE
                                       ? revision.sqlite_script
                                       : revision.postgresql_script);
        if (current) {
            transaction.execute(
                fmt::format("UPDATE {} SET version_num = ? WHERE version_num = ?", kMigrationVersionTable),
                {revision.id, *current});
        } else {
            transaction.execute(
                fmt::format("INSERT INTO {} (version_num) VALUES (?)", kMigrationVersionTable),
                {revision.id});
        }
        current = std::string(revision.id);
    }
}

void run_migrations(sql::Engine& engine, std::span<const Revision> revisions) {
    try {
        engine.transaction([&](sql::Transaction& transaction) { upgrade_to_head(transaction, revisions); });
    } catch (const std::exception& error) {
        std::string text = engine.is_in_memory() ? fmt::format("Failed to run migrations: {}", error.what())
                                                 : fmt::format("Failed to run migrations on {}: {}",
                                                               engine.masked_url(), error.what());
        throw MigrationsFailedError(text, std::current_exception());
    }
}

}  // namespace drovanel::database
