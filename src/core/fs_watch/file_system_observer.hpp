#pragma once

// Watches several folders, each by its own emitter thread (an InotifyTree), and hands every event to
// the handler scheduled for its folder on one dispatch thread, under the observer's re-entrant lock:
//
//   FileSystemObserver observer(group, "repo_observer");
//   observer.schedule(handler, repo, {.kinds = {FileSystemEventKind::CREATED, ...},
//                                     .is_excluded = is_build_output});
//   observer.start();          // watches added here; FileSystemError when one cannot be
//   observer.inject(event);    // a synthetic event, as if the first folder's emitter had seen it
//   observer.stop();
//
// An event the kernel lost, or a folder made later that cannot be watched, reaches the handler as a
// FULL_PASS_NEEDED event whatever the watch's kinds. So do events that find the observer's own queue
// full (a handler slower than the writes): they are dropped, and the folder's handler gets one
// FULL_PASS_NEEDED in their place.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/concurrency/concurrency_group.hpp"
#include "core/fs_watch/inotify_tree.hpp"
#include "core/threads/blocking_queue.hpp"

namespace drovanel {

// What one scheduled folder reports: the kinds are its filter (native and injected events alike).
using WatchOptions = InotifyTreeOptions;

class FileSystemObserver {
  public:
    using Handler = std::function<void(const FileSystemEvent&)>;

    // Events waiting for the handlers beyond which further ones are dropped (about 20 MB of paths).
    static constexpr std::size_t kDefaultMaxQueuedEvents = 65536;

    // `timeout`: longest wait of the dispatch loop before it looks at the stopped event again.
    FileSystemObserver(ConcurrencyGroup& group, std::string name, Seconds timeout = Seconds(1.0),
                       std::size_t max_queued_events = kDefaultMaxQueuedEvents);
    virtual ~FileSystemObserver();
    FileSystemObserver(const FileSystemObserver&) = delete;
    FileSystemObserver& operator=(const FileSystemObserver&) = delete;

    // Before `start`. FileSystemError when `folder` is not an existing folder.
    void schedule(Handler handler, const std::filesystem::path& folder, WatchOptions options);
    // Adds every watch, then starts one emitter thread per folder and the dispatch thread. On a
    // FileSystemError (the message names the folder, and `fs.inotify.max_user_watches` when the
    // kernel's limit was reached) nothing is started.
    void start();
    // Sets the stopped event and ends the emitters (their watches are removed). Safe to call again,
    // and from the dispatch thread. The dispatch loop ends at its next look at the stopped event.
    virtual void stop();
    // Waits for the dispatch thread (returns at once on that thread itself).
    void join();
    // Queues `event` through the first scheduled folder's emitter: its kinds filter the event and its
    // handler receives it. The path need not lie below that folder.
    void inject(FileSystemEvent event);

    const std::string& name() const { return name_; }
    const std::shared_ptr<Event>& stopped_event() const { return stopped_; }

  protected:
    // The dispatch thread's body.
    virtual void run();
    // Hands queued events to their handlers until the stopped event is set; a handler's exception
    // ends it and passes on.
    void dispatch_events();
    // Called before the emitter of the `index`-th scheduled folder (from 0) starts; gives its name.
    virtual std::string name_emitter_thread(std::size_t index);
    std::recursive_mutex& lock() { return lock_; }

  private:
    struct Emitter {
        std::filesystem::path folder;
        WatchOptions options;
        Handler handler;
        std::unique_ptr<InotifyTree> tree;
        std::shared_ptr<ObservableThread> thread;
        // A FULL_PASS_NEEDED for dropped events waits in the queue (guarded by `dropped_mutex_`).
        bool is_full_pass_queued = false;
    };
    struct Queued {
        std::size_t emitter = 0;
        FileSystemEvent event;
        bool is_for_dropped_events = false;
    };

    void queue_event(std::size_t emitter, FileSystemEvent event);
    void queue_full_pass_for_dropped_events(std::size_t emitter);

    ConcurrencyGroup& group_;
    std::string name_;
    Seconds timeout_;
    std::size_t max_queued_events_;
    std::recursive_mutex lock_;
    std::shared_ptr<Event> stopped_ = std::make_shared<Event>();
    BlockingQueue<Queued> queue_;
    std::mutex dropped_mutex_;
    // Guards the emitters' trees and threads (stop and start); the list itself is fixed at `start`.
    std::mutex emitters_mutex_;
    std::vector<Emitter> emitters_;
    std::shared_ptr<ObservableThread> dispatch_thread_;
    std::atomic<std::thread::id> dispatch_thread_id_;
};

}  // namespace drovanel
