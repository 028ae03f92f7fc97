#pragma once

// Keeps the task's branch at one commit in the user's repository and in the agent's repository
// inside the container, while the task is paired. It watches the loose ref file of the branch on
// both sides; when their contents differ it fast-forwards the side that did not change to the one
// that did, and tries the opposite direction once when that fails. Diverged histories and a branch
// gone from either side are pause notices: the user resolves them. Working trees are the file-tree
// sync's business, so a moved checked-out branch only gets its index reset.
//
//   auto branch_sync = RepoBranchSyncReconciler::build("feature/x", user_repo, environment);
//   if (!branch_sync->is_user_head_equal_to_agent_head()) ...   // the session's start-up checks
//   LocalSyncPathBatchScheduler scheduler(..., {branch_sync, ...});

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/git_repo/local_git_repos.hpp"
#include "services/git_repo/remote_git_repos.hpp"
#include "services/local_sync/path_batch_scheduler.hpp"

namespace drovanel {

class Environment;

inline constexpr std::string_view LOCAL_GIT_SYNC_TAG = "local_git_sync";
// Ref events in a row that changed nothing before the watcher is reported as suspicious.
inline constexpr std::int64_t kSuspiciousGitSyncEventThreshold = 100000;

// One side of the branch sync: the repository, where its ref file of the branch lies, and how
// commits are brought into it.
class BranchSyncRepo {
  public:
    BranchSyncRepo(std::shared_ptr<const GitRepoSharedReads> repo, std::string branch_name);
    virtual ~BranchSyncRepo() = default;
    BranchSyncRepo(const BranchSyncRepo&) = delete;
    BranchSyncRepo& operator=(const BranchSyncRepo&) = delete;

    const GitRepoSharedReads& repo() const { return *repo_; }
    // For readers that must outlive this side (the session's git-state guardian).
    const std::shared_ptr<const GitRepoSharedReads>& shared_repo() const { return repo_; }
    const std::string& branch_name() const { return branch_name_; }
    const std::string& url() const { return url_; }
    // "refs/heads/<branch>".
    const std::string& head_ref() const { return head_ref_; }
    // "refs/heads" in a bare repository, else ".git/refs/heads".
    const std::filesystem::path& head_refs_relpath() const { return head_refs_relpath_; }
    // The folder of the branch heads, on this side (a host path, or a path inside the environment).
    virtual std::filesystem::path head_refs_dir() const = 0;
    // A branch with slashes lies in nested folders.
    std::filesystem::path head_ref_pointer_relpath() const { return head_refs_relpath_ / branch_name_; }
    // The loose ref file of the branch on this side; what the watchers report for it.
    const std::filesystem::path& head_ref_pointer_path() const { return head_ref_pointer_path_; }

    bool does_head_ref_pointer_file_exist() const;
    // Whether the branch is there: its loose ref file, or a packed ref that still resolves.
    bool does_head_ref_exist() const;
    // The ref file's commit without its line end; a packed ref's commit when the loose file is gone
    // (git gc, git pack-refs); none when the branch does not resolve.
    std::optional<std::string> read_head_ref_content() const;
    // Modification time in epoch seconds of the ref file, or of packed-refs when that holds the
    // branch; 0 when neither exists.
    virtual double head_ref_pointer_file_last_modified() const = 0;
    std::string get_branch_head_commit() const;
    bool is_branch_checked_out() const;
    // Whether `commit` is an ancestor of this side's branch; false too when this side lacks it.
    bool is_this_branch_child_of(const std::string& commit) const;

    // Fast-forwards this side's branch to `from`'s (only a fast-forward succeeds; GitRepoError
    // otherwise) and resets the index when the branch is checked out here and moved. The new head.
    std::string fetch_and_reset_mixed_on_branch(const BranchSyncRepo& from);

  protected:
    struct BranchState {
        std::string head;
        bool is_checked_out = false;
    };
    BranchState read_branch_state() const;

    // Fetches `from`'s branch into this side's; `update_head_ok` lets it move the checked-out branch.
    virtual void bring_commits_in(const BranchSyncRepo& from, bool update_head_ok) = 0;
    // Completes construction: derived classes know the ref folder only once built.
    void set_head_ref_pointer_path(std::filesystem::path path) { head_ref_pointer_path_ = std::move(path); }

  private:
    std::shared_ptr<const GitRepoSharedReads> repo_;
    std::string branch_name_;
    std::string url_;
    std::string head_ref_;
    std::filesystem::path head_refs_relpath_;
    std::filesystem::path head_ref_pointer_path_;
};

// The user's repository on this machine; the session owns the handle.
class UserBranchSyncRepo final : public BranchSyncRepo {
  public:
    UserBranchSyncRepo(std::shared_ptr<LocalWritableGitRepo> repo, std::string branch_name);

    LocalWritableGitRepo& writable_repo() const { return *writable_repo_; }
    std::filesystem::path head_refs_dir() const override;
    double head_ref_pointer_file_last_modified() const override;

  protected:
    // From the agent's repository URL, by a non-forced fetch.
    void bring_commits_in(const BranchSyncRepo& from, bool update_head_ok) override;

  private:
    std::shared_ptr<LocalWritableGitRepo> writable_repo_;
};

// The agent's repository in the environment's workspace; git runs there through the environment.
class AgentBranchSyncRepo final : public BranchSyncRepo {
  public:
    AgentBranchSyncRepo(Environment& environment, std::string branch_name);

    Environment& environment() const { return *environment_; }
    std::filesystem::path head_refs_dir() const override;
    double head_ref_pointer_file_last_modified() const override;

  protected:
    // The user's branch is pushed into a temporary branch, which the agent's repository then fetches
    // from itself without force; the temporary branch goes on every way out.
    void bring_commits_in(const BranchSyncRepo& from, bool update_head_ok) override;

  private:
    Environment* environment_;
};

// Reconciles the ref files of both sides: relevance compares their contents with the last ones seen.
class FileContentDivergenceReconciler : public LocalSyncBatchReconciler {
  public:
    FileContentDivergenceReconciler(std::string tag, std::int64_t suspicious_event_threshold)
        : LocalSyncBatchReconciler(std::move(tag)), suspicious_event_threshold_(suspicious_event_threshold) {}

  protected:
    // The last seen content of each watched file, and the idle count behind the suspicious report.
    mutable std::mutex state_lock_;
    mutable std::map<std::filesystem::path, std::string> last_seen_content_by_path_;
    mutable std::int64_t events_since_last_change_ = 0;
    mutable bool is_suspicious_watcher_reported_ = false;
    std::int64_t suspicious_event_threshold_;
};

class RepoBranchSyncReconciler final : public FileContentDivergenceReconciler {
  public:
    // Fetches the agent's branch into the user's repository when the user lacks it; AssertionError
    // "Likely invalid branch: ..." caused by the git error when that fails. Both the user's handle and
    // the environment outlive the reconciler.
    static std::shared_ptr<RepoBranchSyncReconciler> build(
        const std::string& branch_name, std::shared_ptr<LocalWritableGitRepo> user_repo,
        Environment& agent_environment,
        std::int64_t suspicious_event_threshold = kSuspiciousGitSyncEventThreshold);

    const std::string& branch_name() const { return user_repo_->branch_name(); }
    UserBranchSyncRepo& user_repo() const { return *user_repo_; }
    AgentBranchSyncRepo& agent_repo() const { return *agent_repo_; }

    std::vector<std::filesystem::path> dirs_to_watch() const override;
    std::vector<std::filesystem::path> local_dirs_to_watch() const override;
    std::vector<std::filesystem::path> environment_dirs_to_watch() const override;
    // The user's ref file, then the agent's.
    std::vector<std::filesystem::path> exact_paths_to_react_to() const;

    // The session's start-up queries.
    bool does_agent_branch_exist() const;
    bool is_agent_branch_checked_out() const;
    bool is_user_head_different_from_agent_head() const { return !is_user_head_equal_to_agent_head(); }
    bool is_user_head_equal_to_agent_head() const;
    bool is_user_a_fastforward_ahead_of_agent() const;
    bool is_agent_a_fastforward_ahead_of_user() const;

    // On the observer's dispatch thread.
    bool is_relevant_subpath(const std::filesystem::path& path) const override;
    // On the scheduler's timer thread: NewNoticesInSyncHandlingError for a known pause.
    void handle_path_changes(const std::vector<std::filesystem::path>& relevant_paths,
                             bool is_recovering_from_pause) override;
    NoticeTuple get_notices() override;

    // Whether a sync ran: false for equal heads. ValueError for a path other than the ref files.
    bool sync_heads(const std::filesystem::path& changed_path);
    // `to_repo` from `from_repo`, else once the other way round; the reverse failure propagates. The
    // head both sides now share.
    std::string fetch_and_reset_mixed_with_reverse_retry(BranchSyncRepo& to_repo, BranchSyncRepo& from_repo);
    // Equal heads, or one side's head an ancestor of the other's branch.
    bool is_currently_easily_syncable() const;

  private:
    RepoBranchSyncReconciler(std::unique_ptr<UserBranchSyncRepo> user_repo,
                             std::unique_ptr<AgentBranchSyncRepo> agent_repo,
                             std::int64_t suspicious_event_threshold);

    // For the heads read from the ref files (none: missing).
    std::optional<LocalSyncNoticeOfPause> missing_ref_notice(
        const std::optional<std::string>& user_head, const std::optional<std::string>& agent_head) const;
    // "user@<8> agent@<8>".
    static std::string describe_heads(const std::string& user_head, const std::string& agent_head);

    std::unique_ptr<UserBranchSyncRepo> user_repo_;
    std::unique_ptr<AgentBranchSyncRepo> agent_repo_;
};

}  // namespace drovanel
