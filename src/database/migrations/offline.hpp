#pragma once

// The migrations as SQL text instead of being run: for a database the program cannot reach, or for
// review. One transaction; values written into the statements.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "database/migrations/runner.hpp"
#include "database/sql/database_url.hpp"

namespace drovanel::database {

// The script that brings a database of `dialect` from `from_revision` (absent: a database never
// migrated) to the last of `revisions`: the version table, each later revision's script in order,
// and the statement recording the new revision. MigrationCommandError for a revision outside the chain.
std::string render_offline_sql(sql::Dialect dialect, std::span<const Revision> revisions,
                               std::optional<std::string_view> from_revision = std::nullopt);

}  // namespace drovanel::database
