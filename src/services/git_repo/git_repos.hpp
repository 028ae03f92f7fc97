#pragma once

// The handles through which the system touches a git repository. Every operation raises
// GitRepoError when its git command fails; one whose repository folder is gone raises a
// FileNotFoundError.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/git_repo/git_repo_types.hpp"

namespace drovanel {

class ReadOnlyGitRepo {
  public:
    virtual ~ReadOnlyGitRepo() = default;

    virtual std::filesystem::path get_repo_path() const = 0;
    virtual std::string get_repo_url() const = 0;
    virtual bool is_bare_repo() const = 0;
    // Most recent first.
    virtual std::vector<std::string> get_recent_branches() const = 0;
    virtual std::string get_current_commit_hash() const = 0;
    virtual std::string get_branch_head_commit_hash(const std::string& branch_name) const = 0;
    // "HEAD" when detached.
    virtual std::string get_current_git_branch() const = 0;
    virtual AbsoluteGitReference get_absolute_reference_to_current_location() const = 0;
    // Changed paths, untracked ones included.
    virtual int get_num_uncommitted_changes() const = 0;
    // Whether a local branch of that name exists; never raises for a missing one.
    virtual bool is_branch_ref(const std::string& branch) const = 0;
    // Tracked folders, each ending in "/", whose path contains the pattern (any case).
    virtual std::vector<std::string> list_matching_folders(const std::string& pattern = {}) const = 0;
    // Tracked and untracked files, filtered like the folders when a pattern is given.
    virtual std::vector<std::string> list_matching_files(
        const std::optional<std::string>& pattern = {}) const = 0;
    // Untracked files, ignored ones included.
    virtual std::vector<std::string> list_untracked_files() const = 0;
    virtual std::vector<std::string> list_staged(
        const std::optional<std::string>& diff_filter = {}) const = 0;
    virtual std::vector<std::string> list_unstaged(
        const std::optional<std::string>& diff_filter = {}) const = 0;
    // The file's text in the work tree; absent when it does not exist. A path that leaves the
    // repository is refused with GitRepoError.
    virtual std::optional<std::string> read_file(const std::filesystem::path& repo_relative_path) const = 0;
    virtual bool is_merge_in_progress() const = 0;
    virtual bool is_rebase_in_progress() const = 0;
    virtual bool is_cherry_pick_in_progress() const = 0;
    // With the flag git takes no optional index lock, so a poller never disturbs the user's own git.
    virtual GitRepoStatus get_current_status(bool is_read_only_and_lockless = false) const = 0;
};

class WritableGitRepo : public virtual ReadOnlyGitRepo {
  public:
    // git's standard output for these arguments, run in the repository.
    virtual std::string run_git(const std::vector<std::string>& args) const = 0;
};

}  // namespace drovanel
