#pragma once

// Releases and their changes read from the repository's history. A release is the merge of an
// automated bump branch ("automated/bump-drovanel-v1.2.0"); every merge into main between two of them
// is one change.
//
//   const LocalGitRepo repo = LocalGitRepo::build_from_cwd();
//   const auto versions = get_versions(repo);             // newest first
//   const auto changes = get_merge_commits(repo, versions[1], versions[0]);

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/maint/changelog/merge_commit.hpp"
#include "core/git/computing_environment.hpp"

namespace drovanel::maint {

// The end version that stands for the current commit.
inline constexpr std::string_view kHeadVersion = "HEAD";

// Fetches the bump branches from origin (a failure is only a warning), then the versions of every
// bump merge in the history, newest first, each once. None: an error is logged and the list is empty.
std::vector<std::string> get_versions(const ComputingEnvironment& repo);

// The abbreviated hash of the newest bump merge of exactly this version on the current branch
// ("1.2.1" never takes the bump to 1.2.10); "HEAD" for "HEAD". None: an error is logged.
std::optional<std::string> find_bump_commit(const ComputingEnvironment& repo, std::string_view version);

// The bump commit's committer time (strict ISO 8601), when there is one.
std::optional<std::string> get_commit_timestamp(const ComputingEnvironment& repo, std::string_view version);

// The merges into main after the start version's bump up to the end version's, newest first, with
// the fields git alone gives. Empty when either bump is missing.
std::vector<MergeCommit> get_merge_commits(const ComputingEnvironment& repo, std::string_view start_version,
                                           std::string_view end_version);

}  // namespace drovanel::maint
