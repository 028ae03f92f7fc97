#pragma once

// Repository handles on a folder of this machine, the read operations every handle shares, and the
// two parsers of git's machine-readable output.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/concurrency/concurrency_group.hpp"
#include "core/errors/platform_errors.hpp"
#include "services/git_repo/git_repos.hpp"

namespace drovanel {

// The repository folder itself is gone: pollers and routes tell this from a git failure. Caught as
// FileNotFoundError, like a path missing inside an environment.
class GitRepoPathNotFoundError : public Error, public FileNotFoundError {
  public:
    GitRepoPathNotFoundError(std::filesystem::path path, std::exception_ptr cause = nullptr);
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Separates the entries of every machine-readable git output we read.
inline constexpr char kGitOutputDelimiter = '\0';
// How long the recent-branch scan may look at the reflog; every candidate costs a git process.
inline constexpr std::chrono::duration<double> kRecentBranchScanBudget{3.0};
inline constexpr std::size_t kMaxRecentBranches = 5;

// Counts of `git status --porcelain=v1 -z` entries. An entry counts as deleted when either code is
// "D", as unstaged when the work-tree code is not blank, "?" or "!", and then as untracked ("?"),
// nothing (ignored, "!") or staged (an index code). Entries shorter than two bytes are skipped.
GitRepoFileStatus parse_git_status_porcelain(std::string_view output, char delimiter = kGitOutputDelimiter);

// The pieces of a NUL-separated list: the piece after the last delimiter dropped, each stripped,
// empty ones dropped.
std::vector<std::string> split_git_output_list(std::string_view output);

// The checkout targets of a reflog (`--format=%gs`, newest first) that `is_branch` confirms, at most
// five, in order, without repeats. The scan stops once `budget` has passed on `clock` after `started`.
struct RecentBranchScan {
    std::function<bool(const std::string&)> is_branch;
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
    std::chrono::duration<double> budget = kRecentBranchScanBudget;
};
std::vector<std::string> scan_reflog_for_recent_branches(std::string_view reflog,
                                                         std::chrono::steady_clock::time_point started,
                                                         const RecentBranchScan& scan);

// `repo_relative_path` as a path under the repository root, or GitRepoError when it is absolute or
// its ".." leave the repository.
std::filesystem::path confine_to_repo(const std::filesystem::path& repo_relative_path,
                                      const std::optional<std::string>& repo_url, std::string_view operation);

// Every read operation, on top of `run_git` and `does_relative_file_exist`.
class GitRepoSharedReads : public virtual ReadOnlyGitRepo {
  public:
    // git's standard output for these arguments; a failure becomes GitRepoError.
    virtual std::string run_git(const std::vector<std::string>& args) const = 0;
    // Whether the path under the repository root exists.
    virtual bool does_relative_file_exist(const std::filesystem::path& repo_relative_path) const = 0;

    bool is_bare_repo() const override;
    std::vector<std::string> get_recent_branches() const override;
    std::string get_current_commit_hash() const override;
    std::string get_branch_head_commit_hash(const std::string& branch_name) const override;
    std::string get_current_git_branch() const override;
    AbsoluteGitReference get_absolute_reference_to_current_location() const override;
    int get_num_uncommitted_changes() const override;
    bool is_branch_ref(const std::string& branch) const override;
    std::vector<std::string> list_matching_folders(const std::string& pattern = {}) const override;
    std::vector<std::string> list_matching_files(
        const std::optional<std::string>& pattern = {}) const override;
    std::vector<std::string> list_untracked_files() const override;
    std::vector<std::string> list_staged(const std::optional<std::string>& diff_filter = {}) const override;
    std::vector<std::string> list_unstaged(const std::optional<std::string>& diff_filter = {}) const override;
    bool is_merge_in_progress() const override;
    bool is_rebase_in_progress() const override;
    bool is_cherry_pick_in_progress() const override;
    GitRepoStatus get_current_status(bool is_read_only_and_lockless = false) const override;
    std::string push_ref_to_remote(const std::string& remote, const std::string& local_ref,
                                   const std::string& remote_ref, bool is_forced = false) const override;

  private:
    // The folder of the state flags: the root of a bare repository, else ".git".
    std::filesystem::path git_folder() const;

    mutable std::once_flag bare_once_;
    mutable bool is_bare_ = false;
};

class LocalReadOnlyGitRepo : public GitRepoSharedReads {
  public:
    LocalReadOnlyGitRepo(std::filesystem::path repo_path, ConcurrencyGroup& concurrency_group)
        : repo_path_(std::move(repo_path)), concurrency_group_(&concurrency_group) {}

    std::filesystem::path get_repo_path() const override { return repo_path_; }
    std::string get_repo_url() const override { return "file://" + repo_path_.string(); }
    std::string run_git(const std::vector<std::string>& args) const override;
    bool does_relative_file_exist(const std::filesystem::path& repo_relative_path) const override;
    std::optional<std::string> read_file(const std::filesystem::path& repo_relative_path) const override;
    // repo_state_export.cpp
    void export_current_repo_state(const std::filesystem::path& target_folder) const override;

    // False without a .git folder or without a commit.
    bool has_any_commits() const;

  private:
    // git's standard output, failures as the runner raises them.
    std::string run_git_unconverted(const std::vector<std::string>& args) const;

    std::filesystem::path repo_path_;
    ConcurrencyGroup* concurrency_group_;
};

class LocalWritableGitRepo : public LocalReadOnlyGitRepo, public WritableGitRepo {
  public:
    using LocalReadOnlyGitRepo::LocalReadOnlyGitRepo;

    std::string run_git(const std::vector<std::string>& args) const override {
        return LocalReadOnlyGitRepo::run_git(args);
    }

    // The rest is local_git_repo_writes.cpp.

    // `git init` in an existing folder that is no repository yet; the identity is configured only
    // when both e-mail and name are given. GitRepoError with operation "init" or "config".
    static LocalWritableGitRepo from_new_repository(const std::filesystem::path& repo_path,
                                                    ConcurrencyGroup& concurrency_group,
                                                    const std::optional<std::string>& user_email = {},
                                                    const std::optional<std::string>& user_name = {});
    void stage_all_files() const;
    // The new commit's hash.
    std::string create_commit(const std::string& message, bool allow_empty = false) const;
};

// `git config --global <key>` stripped, or absent when git fails.
std::optional<std::string> get_global_git_config(const std::string& key, ConcurrencyGroup& concurrency_group);

}  // namespace drovanel
