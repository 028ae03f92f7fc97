#pragma once

// The revisions of the database schema, oldest first: the SQL files of migrations/revisions/, which
// the build embeds. Each later revision must carry existing databases forward, data migrations of
// JSON columns included when a nested record's schema changes. Texts of released revisions never change.

#include <span>

#include "database/migrations/runner.hpp"

namespace drovanel::database {

std::span<const Revision> migration_revisions();

}  // namespace drovanel::database
