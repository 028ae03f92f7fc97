#pragma once

// The file-tree sync of a pairing session. The names are those of the original design, which drove
// Mutagen; the tools underneath are Unison 2.52 for the two-way session (the user's side preferred,
// every conflict and deletion included) and `rsync -a --delete` for the one-way replica, both
// reaching the container through the program's own ssh client folder with one connection master per
// container endpoint ("the daemon"). Nothing watches on its own: the pairing session decides when to
// flush, and a flush names the paths that changed.
//
// A session is a folder `<data folder>/unison/<name>/` holding its profile ("sync.prf", written
// atomically) and Unison's archives; the far side keeps its archives in `$HOME/.drovanel-sync/<name>`.
//
//   auto session = create_bidirectional_user_prioritized_sync(user_folder,
//   environment.get_repo_url_for_mutagen(),
//                                                             mutagen_sync_name_for(project_id, task_id),
//                                                             group, &environment.get_snapshot_guard());
//   auto reconciler = std::make_shared<MutagenSyncSessionReconciler>(session, guardian_notices, stop_event);

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/enum.hpp>

#include "core/concurrency/concurrency_group.hpp"
#include "core/ids/object_ids.hpp"
#include "core/primitives/shared_exclusive_lock.hpp"
#include "core/processes/process_errors.hpp"
#include "core/threads/events.hpp"
#include "services/local_sync/local_sync_errors.hpp"
#include "services/local_sync/path_batch_scheduler.hpp"

namespace drovanel {

inline constexpr std::string_view LOCAL_FILETREE_SYNC_TAG = "local_filetree_sync";
// Every session this program makes begins with it.
inline constexpr std::string_view kMutagenSessionPrefix = "drovanel-";
// The one-way set-up session of a pairing is the pairing's name followed by it.
inline constexpr std::string_view kMutagenInitSessionSuffix = "-init";
// Where the container keeps its copies of the sync tools.
inline constexpr std::string_view kContainerUnisonPath = "/telvo/nix_bin/unison";
inline constexpr std::string_view kContainerRsyncPath = "/telvo/nix_bin/rsync";
// Flushes naming more paths than this flush the whole tree.
inline constexpr std::size_t kMaxPathScopedFlushPaths = 1000;

// Never transferred, relative to each synced root, in this order: ".git/", "node_modules/",
// ".venv/", "build/", "dist/", ".claude/".
const std::vector<std::string>& default_sync_exclusions();

// "drovanel-<project id>-<task id>", every underscore of either id a hyphen.
std::string mutagen_sync_name_for(const ProjectID& project_id, const TaskID& task_id);
std::string mutagen_sync_name_for(std::string_view project_id, std::string_view task_id);

enum class MutagenSyncStep {
    // The local folder becomes an exact replica of the agent's workspace (git-ignored and excluded
    // paths left alone).
    OVERWRITE_LOCAL_WITH_REMOTE,
    // Both sides sync; the user's side wins every conflict, deletions included.
    BIDIRECTIONAL_USER_ALWAYS_WINS,
};
BOOST_DESCRIBE_ENUM(MutagenSyncStep, OVERWRITE_LOCAL_WITH_REMOTE, BIDIRECTIONAL_USER_ALWAYS_WINS)
std::string_view to_string(MutagenSyncStep step);
// "one-way-replica" or "two-way-resolved".
std::string_view sync_mode_of(MutagenSyncStep step);

// The parts of a remote URL "user@host:port:/path" (an IPv6 host may come in brackets).
struct RemoteSyncEndpoint {
    std::string user;
    std::string host;
    int port = 0;
    std::string path;

    // "ssh://user@host:port//path", brackets around an IPv6 host.
    std::string unison_root() const;
    // "user@host" for ssh, brackets left off.
    std::string ssh_destination() const;
};
// ValueError for a URL not of that form.
RemoteSyncEndpoint parse_remote_mutagen_url(std::string_view url);

// `<data folder>/unison`: one folder per session.
std::filesystem::path mutagen_session_store_folder();
// The session's folder in the store; a name with anything but letters, digits and hyphens is
// refused (AssertionError), since it becomes a path here and in the container.
std::filesystem::path mutagen_session_folder(std::string_view session_name);
// The far side's archive folder, as the remote shell reads it: "$HOME/.drovanel-sync/<name>".
std::string remote_archive_folder_for(std::string_view session_name);

// The ssh options that share one connection master per endpoint (ControlMaster=auto,
// ControlPersist=60, ControlPath under the store or a short runtime folder).
std::vector<std::string> ssh_connection_sharing_options();
// `<data folder>/ssh/ssh`: the program's own ssh client with the task key.
std::filesystem::path program_ssh_client();

// Runs `command` in `group` with the program's environment. Without a guard it runs to completion;
// with one, the guard's shared side is held only while the process starts. A non-zero exit throws
// ProcessError (ProcessTimeoutError past `timeout`).
FinishedProcess run_mutagen_cmd(ConcurrencyGroup& group, std::vector<std::string> command,
                                std::optional<Seconds> timeout = std::nullopt,
                                SharedExclusiveLock* snapshot_guard = nullptr);

// Writes the session's profile (the roots, the mode's preferences, `ignore_patterns` as Unison
// "Path" patterns). Up to 3 attempts, 1 s and 2 s apart; the last failure is raised as
// MutagenSyncError "Failed to create mutagen sync session" with operation "create". `source` and
// `destination` are a local folder or a remote URL each.
void create_controlled_mutagen_sync(const std::string& session_name, MutagenSyncStep sync_step,
                                    const std::string& source, const std::string& destination,
                                    const std::vector<std::string>& ignore_patterns, ConcurrencyGroup& group,
                                    SharedExclusiveLock* snapshot_guard = nullptr);

// Ends the session's running command, removes its folder and (best effort, 5 s each) its far
// archive folder and the endpoint's connection master. A missing session is a debug line when
// `is_missing_ok`; failures are logged, never raised.
void terminate_mutagen_session(ConcurrencyGroup& group, const std::string& session_name,
                               bool is_missing_ok = true);

// Ends every ssh connection master of the store (`ssh -O exit`); none alive is a debug line.
// Failures are logged at MEDIUM priority, never raised.
void stop_mutagen_daemon(ConcurrencyGroup& group);

// The names of the listed sessions that begin with `prefix`.
std::vector<std::string> get_all_drovanel_mutagen_session_names(
    ConcurrencyGroup& group, std::string_view prefix = kMutagenSessionPrefix);
// The sessions of any of the projects `project_ids` gives; it is not called when no session exists.
std::vector<std::string> get_all_drovanel_mutagen_sessions_for_projects(
    const std::function<std::vector<ProjectID>()>& project_ids, ConcurrencyGroup& group);

// The ignored entries ("!! ") of `git status --ignored=matching --porcelain -z` as Unison "Path"
// patterns; names with a line break are left out.
std::vector<std::string> parse_git_ignored_porcelain(std::string_view output);
// What git ignores in `repository`, as Unison "Path" patterns (glob characters escaped, no trailing
// "/"). A failure logs "Failed to get ignored files from git" and gives none.
std::vector<std::string> get_git_ignored_patterns_for_mutagen(const std::filesystem::path& repository,
                                                              ConcurrencyGroup& group);

// One sync session between the user's folder and the agent's workspace.
class MutagenSyncSession {
  public:
    // AssertionError when `name` does not begin with "drovanel-" or is not a valid session name.
    MutagenSyncSession(std::string name, std::filesystem::path local, MutagenSyncStep sync_step,
                       ConcurrencyGroup& concurrency_group, std::string remote_mutagen_url,
                       SharedExclusiveLock* snapshot_guard = nullptr);
    MutagenSyncSession(const MutagenSyncSession&) = delete;
    MutagenSyncSession& operator=(const MutagenSyncSession&) = delete;

    const std::string& name() const { return name_; }
    const std::filesystem::path& local() const { return local_; }
    MutagenSyncStep sync_step() const { return sync_step_; }
    ConcurrencyGroup& concurrency_group() const { return *concurrency_group_; }
    const std::string& remote_mutagen_url() const { return remote_mutagen_url_; }
    SharedExclusiveLock* snapshot_guard() const { return snapshot_guard_; }
    // The workspace path inside the container: the URL after its last colon.
    std::filesystem::path remote_path() const;
    // Source and destination of the mode: remote then local for the replica, local then remote for
    // the two-way session.
    std::string alpha() const;
    std::string beta() const;
    std::string_view mode() const { return sync_mode_of(sync_step_); }
    // The default exclusions and what git ignores now in the local folder.
    std::vector<std::string> ignore_patterns() const;

    // Creates the session; a repeated create asks the list first and does nothing for a listed one.
    void create();
    // Brings both sides together. `paths` (relative to the roots) scopes the flush; none, or more
    // than kMaxPathScopedFlushPaths, is the whole tree. MutagenSyncError on failure.
    void flush(const std::vector<std::filesystem::path>& paths = {});
    // Does nothing when nothing was attempted and `is_skipped_if_uncreated`.
    void terminate(bool is_skipped_if_uncreated = true);
    MutagenSyncError make_error(std::string_view operation, const std::string& message) const;
    // Whether the session is listed and its archives are usable.
    bool is_session_daemon_running() const;

  private:
    std::string name_;
    std::filesystem::path local_;
    MutagenSyncStep sync_step_;
    ConcurrencyGroup* concurrency_group_;
    const std::string remote_mutagen_url_;
    SharedExclusiveLock* snapshot_guard_;
    // "create", "flush", "terminate" or none.
    std::optional<std::string> last_attempted_action_;
    // The next flush is the first since the session was made: the whole tree, archives ignored.
    bool is_first_flush_pending_ = true;
};

// Builds a one-way replica session, creates and flushes it, and terminates it in every case once
// created.
void overwrite_local_with_remote_once(const std::filesystem::path& local_path, const std::string& remote_url,
                                      const std::string& session_name, ConcurrencyGroup& group,
                                      SharedExclusiveLock* snapshot_guard = nullptr);

// Builds the two-way session, creates it, flushes it once and returns it alive.
std::shared_ptr<MutagenSyncSession> create_bidirectional_user_prioritized_sync(
    const std::filesystem::path& local_path, const std::string& remote_url, const std::string& session_name,
    ConcurrencyGroup& group, SharedExclusiveLock* snapshot_guard = nullptr);

// A reconciler of files under one or more roots, minus excluded subpaths of each.
class MultiRootFiletreeSubPathReconciler : public LocalSyncBatchReconciler {
  public:
    // AssertionError unless every root is absolute, every exclusion relative, and there is at least
    // one excluded absolute path.
    MultiRootFiletreeSubPathReconciler(std::string tag, std::vector<std::filesystem::path> root_paths,
                                       std::vector<std::filesystem::path> excluded_relative_subpaths);

    const std::vector<std::filesystem::path>& root_paths() const { return root_paths_; }
    const std::vector<std::filesystem::path>& excluded_relative_subpaths() const {
        return excluded_relative_subpaths_;
    }
    // Every root joined with every exclusion.
    const std::vector<std::filesystem::path>& excluded_absolute_paths() const {
        return excluded_absolute_paths_;
    }

    std::vector<std::filesystem::path> dirs_to_watch() const override { return root_paths_; }
    // Under a root (not a root itself) and under no exclusion.
    bool is_relevant_subpath(const std::filesystem::path& path) const override;

  private:
    std::vector<std::filesystem::path> root_paths_;
    std::vector<std::filesystem::path> excluded_relative_subpaths_;
    std::vector<std::filesystem::path> excluded_absolute_paths_;
};

// The pause notices of the git state (the guardian's `get_notices`).
using GitStateNoticeSource = std::function<NoticeTuple()>;

// Flushes the two-way session for each batch of changed files.
class MutagenSyncSessionReconciler final : public MultiRootFiletreeSubPathReconciler {
  public:
    // Roots: the session's local folder, then its remote path.
    MutagenSyncSessionReconciler(std::shared_ptr<MutagenSyncSession> session, GitStateNoticeSource guardian,
                                 std::shared_ptr<const ReadOnlyEvent> stop_event);

    MutagenSyncSession& session() const { return *session_; }

    std::vector<std::filesystem::path> local_dirs_to_watch() const override;
    std::vector<std::filesystem::path> environment_dirs_to_watch() const override;
    NoticeTuple get_notices() override { return guardian_(); }

    // NewNoticesInSyncHandlingError with the guardian's notices when it has any; else flushes the
    // paths (relative to their roots), the whole tree after a pause.
    void handle_path_changes(const std::vector<std::filesystem::path>& relevant_paths,
                             bool is_recovering_from_pause) override;

    // Flushes; on failure logs "mutagen flush error. elapsed=..." and returns when stopping, raises
    // when the session still lives, and otherwise creates it again and flushes the whole tree.
    void flush_with_resurrection_if_dead(const std::vector<std::filesystem::path>& paths = {});

  private:
    // The paths relative to the root they lie under, nested ones collapsed.
    std::vector<std::filesystem::path> relative_flush_paths(
        const std::vector<std::filesystem::path>& paths) const;

    std::shared_ptr<MutagenSyncSession> session_;
    GitStateNoticeSource guardian_;
    std::shared_ptr<const ReadOnlyEvent> stop_event_;
};

}  // namespace drovanel
