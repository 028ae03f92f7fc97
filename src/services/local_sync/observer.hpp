#pragma once

// The pairing session's file-system observer: a FileSystemObserver with a lifecycle, whose stop runs
// in a fixed order and whose handler failure ends it as a stop does.
//
//   SlightlySaferObserver observer(group, "local_sync_observer");
//   observer.schedule(handler, repo, local_sync_watch_options());
//   observer.start();
//   ...
//   observer.ensure_stopped("session");   // ignored unless RUNNING

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/fs_watch/file_system_observer.hpp"
#include "core/models/time.hpp"
#include "services/local_sync/debounce.hpp"
#include "services/local_sync/local_sync_service.hpp"

namespace drovanel {

// Whether `step` directly follows `previous` (nothing follows STOPPED).
bool is_step_exactly_after(ObserverLifecycle step, ObserverLifecycle previous);

// What a pairing session reacts to; opening and closing a file change nothing.
inline const std::set<FileSystemEventKind> kEventTypesToWatch = {
    FileSystemEventKind::CREATED, FileSystemEventKind::MODIFIED, FileSystemEventKind::DELETED,
    FileSystemEventKind::MOVED};
inline const std::set<FileSystemEventKind> kEventTypesToIgnore = {FileSystemEventKind::OPENED,
                                                                  FileSystemEventKind::CLOSED_AFTER_WRITE,
                                                                  FileSystemEventKind::CLOSED_WITHOUT_WRITE};

bool is_event_type_to_watch(const FileSystemEvent& event);
// The source path, and the destination when there is one.
std::set<std::filesystem::path> extract_touched_paths(const FileSystemEvent& event);

// Folders at a watched root that the session never descends into (the watcher in the container
// leaves them out too).
inline const std::set<std::filesystem::path> kLocalSyncExcludedRootFolders = {"node_modules", ".venv",
                                                                              "build", "dist", ".claude"};
// Folders (relative to a watched root) the session never descends into: dependency and build
// output, the agent's own settings, and everything in `.git` but the branch heads.
bool is_excluded_from_local_sync_watch(const std::filesystem::path& relative_folder);
// The watched kinds and the exclusions above.
WatchOptions local_sync_watch_options();

class SlightlySaferObserver : public FileSystemObserver {
  public:
    SlightlySaferObserver(ConcurrencyGroup& group, std::string name, Seconds timeout = Seconds(1.0));
    ~SlightlySaferObserver() override;

    // The session's debounce timers, on this observer's stopped event: stopping the observer cancels
    // them, and none starts after.
    const std::shared_ptr<BundledThreadingContext>& threading_context() const { return threading_context_; }

    ObserverLifecycle lifecycle() const;
    std::optional<Timestamp> start_time() const;
    std::optional<Timestamp> stop_time() const;

    // STOPPING; the stopped event; the session's timers; the emitters; STOPPED. Each step runs even
    // when the first transition is refused, so an observer that never ran goes straight to STOPPED.
    void stop() override;
    // `stop()` when RUNNING, under the observer's lock; otherwise logged and ignored.
    void ensure_stopped(std::string_view source);

  protected:
    void run() override;
    std::string name_emitter_thread(std::size_t index) override;
    // The step of `stop()` that cancels the session's timers.
    virtual void stop_all_timers();

  private:
    bool attempt_lifecycle_transition(ObserverLifecycle desired);

    std::shared_ptr<BundledThreadingContext> threading_context_;
    ObserverLifecycle lifecycle_ = ObserverLifecycle::INITIALIZED;
    std::optional<Timestamp> start_time_;
    std::optional<Timestamp> stop_time_;
};

}  // namespace drovanel
