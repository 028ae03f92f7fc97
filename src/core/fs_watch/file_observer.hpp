#pragma once

// Watches a folder (optionally its whole tree) with inotify and hands changed files to a handler on
// a thread of a concurrency group.
//
//   auto observer = FileObserver::start(group, folder, [](const FileChange& change) { ... },
//                                       {.is_recursive = true, .thread_name = "claude_watcher"});
//   ...
//   observer->stop();   // or its destruction
//
// A file counts as changed when it is written and closed, created, moved in (a save that writes a
// temporary file and renames it over the old one), deleted or moved out. Folders made later inside
// a recursive watch are watched too, and files already in them when they are found are reported.
// Folder events themselves are not reported. A failing handler is logged; watching goes on.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/concurrency/concurrency_group.hpp"
#include "core/fs_watch/inotify_tree.hpp"

namespace drovanel {

struct FileChange {
    std::filesystem::path path;
    bool is_removed = false;  // deleted or moved out
};

struct FileObserverOptions {
    bool is_recursive = false;
    std::string thread_name = "file_observer";
};

class FileObserver {
  public:
    using Handler = std::function<void(const FileChange&)>;

    // Watches `folder` (which must exist) from now on. FileSystemError when it cannot be watched.
    static std::unique_ptr<FileObserver> start(ConcurrencyGroup& group, const std::filesystem::path& folder,
                                               Handler handler, FileObserverOptions options = {});

    ~FileObserver();  // stops
    FileObserver(const FileObserver&) = delete;
    FileObserver& operator=(const FileObserver&) = delete;

    // Ends the watch and waits for the handler's thread. Safe to call again.
    void stop();

  private:
    FileObserver(Handler handler, FileObserverOptions options);
    void on_event(const FileSystemEvent& event);
    void report(const FileChange& change);

    Handler handler_;
    FileObserverOptions options_;
    std::unique_ptr<InotifyTree> tree_;
    std::shared_ptr<Event> stop_event_;
    std::shared_ptr<ObservableThread> thread_;
    std::mutex stop_mutex_;
};

}  // namespace drovanel
