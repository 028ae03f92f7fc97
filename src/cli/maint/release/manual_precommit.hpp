#pragma once

// `drovanel_release manual-precommit`: the repository's commit hooks over the modified files and the
// branch's changes since `main`. Every step runs; any failure makes the status 1.

#include "cli/maint/release/release_commands.hpp"

namespace drovanel::maint {

int manual_precommit(const ReleaseContext& context);

}  // namespace drovanel::maint
