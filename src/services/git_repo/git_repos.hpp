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
    // The file's text in the work tree; absent when it does not exist or is no file (a folder, an
    // uninitialised submodule). A path that leaves the repository is refused with GitRepoError.
    virtual std::optional<std::string> read_file(const std::filesystem::path& repo_relative_path) const = 0;
    virtual bool is_merge_in_progress() const = 0;
    virtual bool is_rebase_in_progress() const = 0;
    virtual bool is_cherry_pick_in_progress() const = 0;
    // With the flag git takes no optional index lock, so a poller never disturbs the user's own git.
    virtual GitRepoStatus get_current_status(bool is_read_only_and_lockless = false) const = 0;

    // Writes the uncommitted state into the existing folder (its git folder less objects, the
    // unstaged changes as a patch, the untracked files as a tar archive). Only a repository with a
    // folder on this machine can; the default raises NotImplementedError.
    virtual void export_current_repo_state(const std::filesystem::path& target_folder) const;
    // Every handle can push: it changes the remote, not this repository. Returns git's output.
    // Refs that are empty, hold ":" or begin with "+" are refused (AssertionError) before git runs.
    virtual std::string push_ref_to_remote(const std::string& remote, const std::string& local_ref,
                                           const std::string& remote_ref, bool is_forced = false) const = 0;
};

struct GitFetchOptions {
    bool dry_run = false;
    bool force = false;
    // Lets the fetch move the checked-out branch without touching the work tree.
    bool dangerously_update_head_ok = false;
};

struct GitPullOptions {
    // A conflicted merge is aborted instead of being left in progress.
    bool should_abort_on_conflict = false;
    bool is_fast_forward_only = false;
    // The pull is refused, before git runs, when another branch is checked out.
    std::optional<std::string> assert_local_branch_equals_to;
};

// The write operations are shared by every writable handle (git_repo_writes.cpp): they run git
// only through `run_git`, so a repository on this machine and one inside an environment behave alike.
class WritableGitRepo : public virtual ReadOnlyGitRepo {
  public:
    // git's standard output for these arguments, run in the repository.
    virtual std::string run_git(const std::vector<std::string>& args) const = 0;

    virtual void fetch_remote_branch_into_local(const std::string& local_branch, const std::string& remote,
                                                const std::string& remote_branch,
                                                const GitFetchOptions& options = {}) const;
    // False when git fails with exit code 1 (the expected refusal); other failures raise.
    virtual bool maybe_fetch_remote_branch_into_local(const std::string& local_branch,
                                                      const std::string& remote,
                                                      const std::string& remote_branch,
                                                      const GitFetchOptions& options = {}) const;
    // A merge that git refuses or that conflicts is a result, never an exception.
    virtual GitRepoMergeResult merge_from_ref(const std::string& ref,
                                              const std::optional<std::string>& commit_message = {}) const;
    // Conflicts and merges blocked by local changes are results; a pull that fails for another
    // reason (unknown branch, unreachable remote) raises GitRepoError.
    virtual GitRepoMergeResult pull_from_remote(const std::string& remote, const std::string& remote_branch,
                                                const GitPullOptions& options = {}) const;
    // Whether the branch exists locally, fetched from `remote_repo` under its own name when missing.
    virtual bool ensure_local_branch_has_remote_branch_ref(const std::string& remote_repo,
                                                           const std::string& remote_branch) const;
    // Whether anything was stashed.
    virtual bool create_git_stash(const std::string& stash_message) const;
    virtual void git_checkout_branch(const std::string& branch_name) const;
    // Discards every uncommitted change and untracked file (ignored files stay).
    virtual void reset_working_directory() const;
    // Pops the stash whose message is exactly `stash_message`.
    virtual void restore_git_stash(const std::string& stash_message) const;
    // False when no such tag existed.
    virtual bool delete_tag(const std::string& tag_name) const;
    // At HEAD when no start point is given; fails when the branch exists.
    virtual void create_branch(const std::string& branch_name,
                               const std::optional<std::string>& start_point = {}) const;

  private:
    // The outcome of a failed merge or pull, or none when the failure must be raised as it is.
    std::optional<GitRepoMergeResult> classify_merge_failure(const GitRepoError& failure,
                                                             bool is_fast_forward_only,
                                                             bool should_abort_on_conflict,
                                                             bool is_pull) const;
};

}  // namespace drovanel
