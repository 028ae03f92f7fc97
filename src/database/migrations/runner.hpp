#pragma once

// Our own small schema-migration runner: an ordered chain of revisions, each holding one script per
// dialect, and a one-row version table inside the database naming the revision it stands at.

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/errors/errors.hpp"
#include "database/sql/engine.hpp"

namespace drovanel::database {

// The table holding the database's current revision.
inline constexpr std::string_view kMigrationVersionTable = "migration_version";

struct Revision {
    std::string_view id;
    // The revision this one follows; empty for the first.
    std::string_view down_revision;
    std::string_view sqlite_script;
    std::string_view postgresql_script;
};

// The runner could not carry out its command: the database's revision is not in the chain ("Can't
// locate revision identified by '<rev>'": written by a newer version), or it holds several.
class MigrationCommandError : public Error {
  public:
    using Error::Error;
};

// Any failure while migrating, with the underlying error as its cause.
class MigrationsFailedError : public Error {
  public:
    MigrationsFailedError(const std::string& message, std::exception_ptr cause)
        : Error(message, std::move(cause)) {}

    // The database stands at a revision this program's chain does not contain: it was written by a
    // newer version of the program.
    bool is_likely_a_result_of_drovanel_downgrade() const;
};

// The database's revision, or absent for a database never migrated (no version table or no row).
std::optional<std::string> get_current_revision(sql::Transaction& transaction);

// Brings the database to the last revision of `revisions` inside the caller's transaction: makes the
// version table when missing, runs the scripts of the revisions after the current one in order (each
// whole, in the connection's dialect) and records the new revision. Nothing when it is current already.
// MigrationCommandError for a revision outside the chain; a failing script's DatabaseError leaves as it is.
void upgrade_to_head(sql::Transaction& transaction, std::span<const Revision> revisions);

// The same in a transaction of its own; every failure leaves as MigrationsFailedError "Failed to run
// migrations on <URL with its password masked>: <error>" ("Failed to run migrations: <error>" for the
// in-memory database).
void run_migrations(sql::Engine& engine, std::span<const Revision> revisions);

}  // namespace drovanel::database
