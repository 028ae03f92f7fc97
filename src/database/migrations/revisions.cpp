#include "database/migrations/revisions.hpp"

#include <vector>

#include "database/migrations/revision_files.hpp"

namespace drovanel::database {

std::span<const Revision> migration_revisions() {
    // The embedded files never change while the program runs: chained once.
    static const std::vector<Revision> revisions = chain_revisions(embedded_revision_files());
    return revisions;
}

}  // namespace drovanel::database
