#pragma once

// The git helpers written against a ComputingEnvironment (computing_environment.hpp holds the few the
// rest of the core calls): each a short composition of one or a few git commands. Helpers that
// run a shell line quote every value in it as one word; helpers that expect failures as answers run
// git without logging its errors.
//
// Public surface: every function below outside `git_detail`. The agents and the task set-up call
// them on the copy inside an environment through services/git_repo's EnvironmentWorkspace.
// `git_detail` is for this folder and its tests.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/git/computing_environment.hpp"
#include "core/git/git_data_types.hpp"
#include "core/models/time.hpp"
#include "core/threads/events.hpp"

namespace drovanel {

// A patch could not be applied.
class PatchApplicationError : public Error {
  public:
    using Error::Error;
};

// A helper ran out of time waiting for git.
class GitTimeoutError : public Error {
  public:
    using Error::Error;
};

// State of the repository.
bool are_all_commits_pushed(const ComputingEnvironment& environment);
bool are_all_remote_commits_pulled(const ComputingEnvironment& environment);
bool is_repo_conflicted(const ComputingEnvironment& environment);
bool is_detached_head(const ComputingEnvironment& environment);

// Branches.
std::string get_branch_name(const ComputingEnvironment& environment, bool is_error_logged = true);
void rename_branch(const ComputingEnvironment& environment, const std::string& old_name,
                   const std::string& new_name, bool force_if_exists = true);
// Empty when the branch has none.
std::string get_branch_description(const ComputingEnvironment& environment, const std::string& branch_name);
void set_branch_description(const ComputingEnvironment& environment, const std::string& branch_name,
                            const std::string& description);
bool is_branch_exists(const ComputingEnvironment& environment, const std::string& branch_name);
std::string get_branch_commit(const ComputingEnvironment& environment, const std::string& branch_name);
std::vector<std::string> get_all_branch_names_pointing_to_commit(const ComputingEnvironment& environment,
                                                                 const std::string& commit_hash);
bool is_branch_child_of_branch(const ComputingEnvironment& environment, const std::string& child_branch_name,
                               const std::string& parent_branch_name);
bool is_commit_on_branch(const ComputingEnvironment& environment, const std::string& commit_hash,
                         const std::string& branch_name, bool local_only = true);
bool is_branch_present(const ComputingEnvironment& environment, const std::string& branch_name);
std::string fetch_and_get_first_entry_in_fetch_head(const ComputingEnvironment& environment,
                                                    const std::string& remote,
                                                    const std::vector<std::string>& fetch_refs);
void fetch_branch(const ComputingEnvironment& environment, const std::string& branch_name);
std::string create_reset_and_checkout_branch(const ComputingEnvironment& environment,
                                             const std::string& branch_name);
std::string switch_branch(const ComputingEnvironment& environment, const std::string& branch_name);
std::string delete_branch(const ComputingEnvironment& environment, const std::string& branch_name,
                          bool delete_remote);
void update_branch_to_hash(const ComputingEnvironment& environment, const std::string& branch_name,
                           const std::string& git_hash);
// The current branch afterwards.
std::string switch_and_create_branch_if_needed(const ComputingEnvironment& environment,
                                               const std::string& branch_name);
std::string merge_branches(const ComputingEnvironment& environment, const std::string& base_branch_name,
                           const std::string& merge_branch_name, bool is_moving_to_base_branch = true);
std::string get_merge_base(const ComputingEnvironment& environment, const std::string& branch_name,
                           const std::string& target_branch);
// The local branches that branched off the target most recently (from its log's decorations).
std::optional<std::vector<std::string>> get_most_recent_sibling_branch_of_branch(
    const ComputingEnvironment& environment, const std::string& target_branch_name);
// "main", "master", "trunk" or "development" (the given default first), else origin's HEAD.
std::string get_main_branch_name_for_repo(const ComputingEnvironment& environment,
                                          const std::optional<std::string>& default_branch = std::nullopt);

// Commits and checkouts.
std::string checkout_hash(const ComputingEnvironment& environment, const std::string& git_hash);
void force_add(const ComputingEnvironment& environment, const std::vector<std::string>& paths);
void git_add(const ComputingEnvironment& environment, const std::vector<std::string>& paths);
std::string convert_datetime_to_git_timestamp(Timestamp time);
Timestamp convert_git_timestamp_to_datetime(std::string_view timestamp);
CommitTimestamp get_commit_ts_for_current_time();
std::string get_tree_hash_for_commit(const ComputingEnvironment& environment, const std::string& commit);
CommitTimestamp get_commit_timestamp(const ComputingEnvironment& environment, const std::string& commit);
void tag_commit(const ComputingEnvironment& environment, const std::string& tag,
                const std::string& commit_hash);
std::string get_parent_commit_hash(const ComputingEnvironment& environment, const std::string& commit_hash);
std::string get_nth_commit_ago(const ComputingEnvironment& environment, const std::string& commit_hash, int n,
                               bool is_error_logged = true);
std::string get_initial_repo_commit_hash(const ComputingEnvironment& environment,
                                         const std::string& commit_hash = "HEAD");
// The nth commit before, or the root commit when the history is shorter.
std::string get_upto_nth_commit_ago(const ComputingEnvironment& environment, const std::string& commit_hash,
                                    int n);
std::string get_commit_message(const ComputingEnvironment& environment, const std::string& commit_hash);
int get_commit_count_between_hashes(const ComputingEnvironment& environment, const std::string& old_hash,
                                    const std::string& new_hash);
void fetch_and_checkout_hash(const ComputingEnvironment& environment, const std::string& git_hash,
                             bool is_error_logged = true);
void fetch_ref_and_checkout_hash(const ComputingEnvironment& environment, const std::string& ref,
                                 const std::string& git_hash, bool is_error_logged = true);
// Retries a hash that may not have arrived yet: at most 5 attempts, random exponential waits.
void wait_for_git_hash_to_checkout(const ComputingEnvironment& environment, const std::string& git_hash);
// Tries every 0.5 s until `timeout` has passed, then GitTimeoutError.
void wait_for_git_hash_with_ref_to_checkout(const ComputingEnvironment& environment,
                                            const std::string& git_hash, const std::string& ref,
                                            Seconds timeout = Seconds(20));
void force_checkout_git_hash_immediate_on_branch(const ComputingEnvironment& environment,
                                                 const std::string& git_hash, const std::string& branch_name);
// Succeeds once `<path>/.git/index.lock` is gone; at most 50 attempts with random exponential waits.
void wait_for_git_index_lock_to_be_free(const std::filesystem::path& local_sync_repo_path);

// Pushing.
std::string git_push(const ComputingEnvironment& environment, const std::string& branch_name);
std::string force_push(const ComputingEnvironment& environment, const std::string& branch_name);
// Pushes the commit onto the branch of origin, fetching it first when this repository lacks it.
void force_push_commit(const ComputingEnvironment& environment, const std::string& commit,
                       const std::string& branch_name);
// Repeats `force_push_commit` with doubling waits from 0.5 s until `timeout`, then GitTimeoutError.
void force_push_commit_with_retry(const ComputingEnvironment& environment, const std::string& commit,
                                  const std::string& branch_name, Seconds timeout = Seconds(30));

// Files and diffs.
std::vector<std::string> get_staged_files(const ComputingEnvironment& environment);
std::vector<std::string> get_unstaged_files(const ComputingEnvironment& environment);
void restore_all_staged_files(const ComputingEnvironment& environment);
void restore_all_unstaged_changes(const ComputingEnvironment& environment);
// A blank patch changes nothing (and writes no file).
void apply_patch_without_git(const ComputingEnvironment& environment, const std::string& diff);
void apply_patch_via_git_with_conflict_markers(const ComputingEnvironment& environment,
                                               const std::string& git_diff, bool is_error_logged = true);
void apply_patch_via_git(const ComputingEnvironment& environment, const std::string& git_diff,
                         bool is_error_logged = true);
std::vector<std::string> get_git_folder_paths(const ComputingEnvironment& environment);
struct GitDiffOptions {
    std::optional<std::string> commit_hash;
    bool staged = false;
    bool is_error_logged = true;
    bool include_binary = true;
};
std::string get_git_diff(const ComputingEnvironment& environment, const GitDiffOptions& options = {});
std::string get_diff_between_hashes(const ComputingEnvironment& environment, const std::string& old_hash,
                                    const std::string& new_hash);
std::string get_patch_for_commit(const ComputingEnvironment& environment, const std::string& commit_hash);
std::vector<std::string> get_untracked_files(const ComputingEnvironment& environment);
std::string get_untracked_file_diff(const ComputingEnvironment& environment, const std::string& file_path,
                                    bool include_binary = true);
// Staged, unstaged, and against the base.
std::tuple<std::string, std::string, std::string> get_staged_unstaged_and_combined_diffs(
    const ComputingEnvironment& environment, const std::string& base_commit = "HEAD");
std::vector<std::string> get_unmerged_blob_hashes(const ComputingEnvironment& environment);
std::vector<std::string> get_staged_blob_hashes(const ComputingEnvironment& environment);
std::string get_blob_content_by_hash(const ComputingEnvironment& environment, const std::string& blob_hash);
std::map<std::string, std::string> get_unmerged_and_staged_blob_contents_by_hash(
    const ComputingEnvironment& environment);
void write_blob_content(const ComputingEnvironment& environment, const std::string& blob_hash,
                        const std::string& blob_content);
void write_blob_content_by_hash(const ComputingEnvironment& environment,
                                const std::map<std::string, std::string>& blob_content_by_hash);
std::vector<std::string> get_modified_files_with_conflicts(const ComputingEnvironment& environment);
std::vector<std::string> get_conflicted_pathnames(const ComputingEnvironment& environment);
std::map<std::string, std::string> get_conflicted_contents_by_path(const ComputingEnvironment& environment);
std::vector<std::string> get_modified_pathnames(const ComputingEnvironment& environment);
std::map<std::string, std::string> get_modified_file_contents_by_path(
    const ComputingEnvironment& environment);
std::string get_repo_url(const ComputingEnvironment& environment);

namespace git_detail {
// How long force pushes and hash checkouts wait between tries; tests shorten them.
struct GitWaits {
    Seconds not_our_ref = Seconds(2);
    Seconds push_window = Seconds(10);
    Seconds hash_poll = Seconds(0.5);
    Seconds first_push_retry = Seconds(0.5);
};
GitWaits& git_waits();
// The lines of the text, without empty ones.
std::vector<std::string> non_empty_lines(std::string_view text);
}  // namespace git_detail

}  // namespace drovanel
