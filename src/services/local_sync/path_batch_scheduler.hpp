#pragma once

// The single event handler of a pairing session's observer. It turns file events from the host and
// from the container into batches: the health check claims its own marker events, each reconciler
// keeps the touched paths that concern it, and after one shared debounce every reconciler gets its
// paths, in the order given. Before each batch every participant is asked for notices; a pause
// notice, or an unexpected exception in a batch, pauses the whole session, and a paused scheduler
// retries every debounce interval until the cause is gone.
//
//   LocalSyncPathBatchScheduler scheduler(observer.threading_context(), group, messenger,
//                                         {branch_sync, file_tree_sync}, heartbeat);
//   register_batch_scheduler_with_observer(observer, scheduler);
//   observer.start();
//   ...
//   observer.stop();
//   scheduler.wait_for_final_batch_for_graceful_shutdown(Seconds(10.0));

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/fs_watch/inotify_tree.hpp"
#include "services/local_sync/debounce.hpp"
#include "services/local_sync/local_sync_errors.hpp"
#include "services/local_sync/local_sync_service.hpp"
#include "services/local_sync/sync_utils.hpp"

namespace drovanel {

class FileSystemObserver;

// The entry of the last seen notices that holds the notice of an unexpected exception.
inline constexpr std::string_view SCHEDULER_CAUGHT_EXCEPTION = "scheduler_caught_exception";

// IDLE, HANDLING_PENDING and RECONCILING.
bool is_active(LocalSyncPathBatchSchedulerStatus status);
bool is_paused(LocalSyncPathBatchSchedulerStatus status);

using PathSet = std::set<std::filesystem::path>;

struct TaggedPaths {
    std::string tag;
    PathSet paths;
    bool operator==(const TaggedPaths&) const = default;
};
// Every reconciler's paths, in the reconcilers' order; a tag without paths is present too.
using PathBatchByTag = std::vector<TaggedPaths>;

// The paths of `tag`; none when the batch has no such tag.
const PathSet& paths_of(const PathBatchByTag& batch, std::string_view tag);

// A participant of the session: what it needs watched, and what keeps it from working.
class LocalSyncBaseWatcher {
  public:
    explicit LocalSyncBaseWatcher(std::string tag) : tag_(std::move(tag)) {}
    virtual ~LocalSyncBaseWatcher() = default;

    // Unique within one scheduler.
    const std::string& tag() const { return tag_; }

    virtual std::vector<std::filesystem::path> dirs_to_watch() const { return {}; }
    // Folders on the host.
    virtual std::vector<std::filesystem::path> local_dirs_to_watch() const { return {}; }
    // Folders inside the agent's container.
    virtual std::vector<std::filesystem::path> environment_dirs_to_watch() const { return {}; }
    virtual NoticeTuple get_notices() { return {}; }

  private:
    std::string tag_;
};

// Brings one side of the session up to date with the paths that changed.
class LocalSyncBatchReconciler : public LocalSyncBaseWatcher {
  public:
    using LocalSyncBaseWatcher::LocalSyncBaseWatcher;

    virtual bool is_relevant_subpath(const std::filesystem::path& path) const = 0;
    // May raise NewNoticesInSyncHandlingError for what it found while working. After a pause every
    // reconciler is called, with no paths when it has none, and `is_recovering_from_pause` set.
    virtual void handle_path_changes(const std::vector<std::filesystem::path>& relevant_paths,
                                     bool is_recovering_from_pause) = 0;
};

// Judges the session's health from marker events of its own.
class NoticeBasedHealthCheck : public LocalSyncBaseWatcher {
  public:
    using LocalSyncBaseWatcher::LocalSyncBaseWatcher;

    struct Interception {
        NoticeTuple notices;
        bool is_claimed = false;
    };

    // Reports notices found on the health check's own threads; set by the scheduler.
    LazilySetCallback<void(const NoticeTuple&)> flag_notices_out_of_band;

    // A claimed event is the health check's alone; its notices replace the check's earlier ones.
    virtual Interception maybe_intercept_event(const FileSystemEvent& event, const PathSet& paths) = 0;
};

// The outcomes of batches, one call each (the session's messenger turns them into task messages).
class BatchLifecycleCallbacks {
  public:
    virtual ~BatchLifecycleCallbacks() = default;
    // Relevant paths arrived while nothing was pending.
    virtual void on_new_batch_pending(const PathBatchByTag& path_batch_by_tag) = 0;
    // A batch ran through every reconciler without a pause.
    virtual void on_batch_complete(const PathBatchByTag& path_batch_by_tag,
                                   const std::vector<LocalSyncNonPausingNoticeUnion>& nonpause_notices,
                                   LocalSyncPathBatchSchedulerStatus prior_status) = 0;
    // The scheduler paused, or is still paused; `pause_notices` is never empty.
    virtual void on_handling_paused(const std::vector<std::string>& pending_reconciler_tags,
                                    const std::vector<LocalSyncNonPausingNoticeUnion>& nonpause_notices,
                                    const std::vector<LocalSyncNoticeOfPause>& pause_notices) = 0;
};

// One set of pending paths per reconciler tag, with its own lock.
class PathBatcher {
  public:
    explicit PathBatcher(std::vector<std::string> tags);

    void update_batch(const PathBatchByTag& updates_by_tag);
    // None when no paths are pending.
    std::optional<PathBatchByTag> pending_batch_by_tag() const;
    std::vector<std::string> pending_tags() const;
    bool is_new_batch_ready() const;

    // Takes the pending paths (later ones belong to the next batch) and hands them to `process`;
    // when it throws, the taken paths are pending again and the exception goes on.
    void checkpoint_batch_for_processing(const std::function<void(const PathBatchByTag&)>& process);

  private:
    mutable std::mutex lock_;
    PathBatchByTag pending_;
};

class LocalSyncPathBatchScheduler {
  public:
    using Reconcilers = std::vector<std::shared_ptr<LocalSyncBatchReconciler>>;

    // `group` runs the debounce timer's thread. Reconciler tags must be unique. A health check gets
    // its `flag_notices_out_of_band` set to this scheduler's out-of-band request.
    LocalSyncPathBatchScheduler(std::shared_ptr<BundledThreadingContext> threading_context,
                                ConcurrencyGroup& group,
                                std::shared_ptr<BatchLifecycleCallbacks> lifecycle_callbacks,
                                Reconcilers subpath_reconcilers,
                                std::shared_ptr<NoticeBasedHealthCheck> healthchecker = nullptr,
                                Seconds debounce_seconds = DEFAULT_LOCAL_SYNC_DEBOUNCE_SECONDS,
                                Seconds max_debounce_seconds = DEFAULT_LOCAL_SYNC_MAX_DEBOUNCE_SECONDS);
    LocalSyncPathBatchScheduler(const LocalSyncPathBatchScheduler&) = delete;
    LocalSyncPathBatchScheduler& operator=(const LocalSyncPathBatchScheduler&) = delete;

    // The observer's handler; never waits for a running batch.
    void on_any_event(const FileSystemEvent& event);
    // From the health check's threads: notices of one source tag, replacing that tag's.
    void handle_out_of_band_reconciliation_request(const NoticeTuple& notices);

    LocalSyncPathBatchSchedulerStatus status() const;
    // Asks every participant for its notices; the caught exception's entry is not carried over.
    // Returns them all.
    NoticeTuple refresh_notices_by_tag();
    // After the stop event: waits up to `timeout` for a running batch to end. False, logged at high
    // priority, when it does not.
    bool wait_for_final_batch_for_graceful_shutdown(Seconds timeout);

    // Every participant's folders: reconcilers in order, then the health check.
    std::vector<std::filesystem::path> all_required_paths() const;
    std::vector<std::filesystem::path> all_required_local_paths() const;
    std::vector<std::filesystem::path> all_required_environment_paths() const;
    // The folders to register with watchers, none nested in another.
    std::vector<std::filesystem::path> top_level_local_dirs_to_register() const;
    std::vector<std::string> top_level_environment_dirs_to_register() const;

    std::string describe_debounce() const { return debounce_.describe(); }

  private:
    using CaughtExceptionIdentifier = std::pair<std::string, std::type_index>;

    std::vector<std::shared_ptr<LocalSyncBaseWatcher>> participants() const;
    std::vector<std::filesystem::path> collect_dirs(
        std::vector<std::filesystem::path> (LocalSyncBaseWatcher::*dirs)() const) const;

    // Paths pending, a full pass owed or a pause in force.
    bool has_work() const;
    // Starts (or bounces) the debounce unless there is nothing to do or a batch runs; whether it did.
    bool ensure_next_batch_scheduled();
    bool is_pause_in_force() const;
    void set_notices(const std::string& tag, NoticeTuple notices);
    NoticeTuple all_last_seen_notices() const;
    void clear_caught_exception();

    // The debounce timer's callback.
    void run_batch();
    void run_batch_locked();
    void pause();
    void pause_on_unexpected_exception(const std::string& source_tag, const std::exception_ptr& exception);

    std::shared_ptr<const ReadOnlyEvent> stop_event_;
    std::shared_ptr<BatchLifecycleCallbacks> lifecycle_callbacks_;
    Reconcilers reconcilers_;
    std::shared_ptr<NoticeBasedHealthCheck> healthchecker_;
    PathBatcher batcher_;
    // Events were lost: the next batch calls every reconciler as after a pause.
    std::atomic<bool> full_pass_requested_ = false;
    // Held for a whole batch run.
    TimedLock reconciler_lock_;
    mutable std::mutex notices_lock_;
    std::map<std::string, NoticeTuple> last_seen_notices_by_tag_;
    std::optional<CaughtExceptionIdentifier> caught_exception_identifier_;
    // Last, so that its timer thread ends before the rest goes.
    DebounceController debounce_;
};

// Schedules the scheduler on the observer once per top-level local folder, recursively, with the
// watched event kinds and the session's exclusions.
void register_batch_scheduler_with_observer(FileSystemObserver& observer,
                                            LocalSyncPathBatchScheduler& scheduler);

}  // namespace drovanel
