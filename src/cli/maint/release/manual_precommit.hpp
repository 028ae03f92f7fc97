#pragma once

// `drovanel_release manual-precommit`: the repository's commit hooks over the modified files and the
// branch's changes since `main`. Every step runs; any failure makes the status 1.

#include <filesystem>
#include <string>
#include <vector>

#include "cli/maint/release/release_commands.hpp"

namespace drovanel::maint {

// The hook runs in their order, for these modified files (`git ls-files -m`): the "pre-commit"
// stage and the manual hooks "tsc" and "eslint-lint" on the files (when there are any), then the
// same over `main`..`HEAD`. Debian's pre-commit 3.0 names the "pre-commit" stage "commit".
std::vector<std::vector<std::string>> pre_commit_runs(const std::vector<std::string>& modified_files);

int manual_precommit(const ReleaseContext& context);

}  // namespace drovanel::maint
