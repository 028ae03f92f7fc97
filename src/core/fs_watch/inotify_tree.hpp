#pragma once

// One inotify instance watching a folder (optionally its whole tree) and turning what the kernel
// reports into file-system events:
//
//   InotifyTree tree(root, {.kinds = {FileSystemEventKind::CREATED, ...}}, [](FileSystemEvent e) {...});
//   tree.run(stop_event);   // on the thread that reads; returns once `stop_event` is set
//
// A move-from and a move-to with one cookie become one MOVED event with its destination; a move-from
// without its pair (moved out of the tree) is a deletion, a move-to without one (moved in) a
// creation. Folders made or moved in later are watched too, and what they already hold when found
// is reported as created. Lost events are never silent: a queue overflow, or a folder made later
// that cannot be watched, is logged at MEDIUM_PRIORITY and reported as FULL_PASS_NEEDED.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/threads/events.hpp"
#include "core/utils/unique_fd.hpp"

namespace drovanel {

enum class FileSystemEventKind {
    CREATED,
    MODIFIED,
    DELETED,
    MOVED,
    OPENED,
    CLOSED_AFTER_WRITE,
    CLOSED_WITHOUT_WRITE,
    // Events were lost (or a part of the tree is unwatched): whoever mirrors the tree must look at
    // all of it again. `src_path` is the watched root.
    FULL_PASS_NEEDED,
};

std::string_view to_string(FileSystemEventKind kind);

struct FileSystemEvent {
    FileSystemEventKind kind = FileSystemEventKind::MODIFIED;
    bool is_directory = false;
    std::filesystem::path src_path;
    // Set for MOVED only.
    std::filesystem::path dest_path;

    bool operator==(const FileSystemEvent&) const = default;
};

// Whether a folder (given relative to the watched root) is left unwatched, with all below it.
using FolderExclusion = std::function<bool(const std::filesystem::path& relative_folder)>;

struct InotifyTreeOptions {
    bool is_recursive = true;
    // The kinds reported (FULL_PASS_NEEDED always is); only these are asked of the kernel.
    std::set<FileSystemEventKind> kinds;
    FolderExclusion is_excluded;
    // Stands in for inotify_add_watch (tests give it failures the kernel gives rarely).
    std::function<int(int descriptor, const char* path, std::uint32_t mask)> add_watch;
    // Called before each read of the kernel's queue (tests hold the reading here).
    std::function<void()> before_read;
};

class InotifyTree {
  public:
    using Sink = std::function<void(FileSystemEvent)>;

    // Adds the watches now. FileSystemError when `root` is not a folder or a watch cannot be added
    // (the message names the folder, and `fs.inotify.max_user_watches` when the limit was reached).
    InotifyTree(std::filesystem::path root, InotifyTreeOptions options, Sink sink);
    InotifyTree(const InotifyTree&) = delete;
    InotifyTree& operator=(const InotifyTree&) = delete;

    // Reads and reports until `stop` is set.
    void run(const ReadOnlyEvent& stop);

    const std::filesystem::path& root() const { return root_; }
    // The folders watched now; only safe while `run` is not running.
    std::set<std::filesystem::path> watched_folders() const;

  private:
    struct PendingMove {
        std::uint32_t cookie = 0;
        std::filesystem::path path;
        bool is_directory = false;
    };

    std::uint32_t mask() const;
    bool wants(FileSystemEventKind kind) const;
    void emit(FileSystemEvent event);
    bool is_excluded(const std::filesystem::path& folder) const;
    // Watches `folder` and (when recursive) the folders below it. With `is_reporting_contents`,
    // everything found inside is reported as created.
    void add_watches(const std::filesystem::path& folder, bool is_reporting_contents, bool is_starting);
    void forget_watches_under(const std::filesystem::path& folder);
    void rename_watches_under(const std::filesystem::path& from, const std::filesystem::path& to);
    // Returns false when nothing was there to read.
    bool read_available();
    void handle(std::uint32_t mask, std::uint32_t cookie, int watch, const std::string& name);
    void flush_pending_move();
    void full_pass_needed(const std::string& why);

    std::filesystem::path root_;
    InotifyTreeOptions options_;
    Sink sink_;
    UniqueFd inotify_;
    std::map<int, std::filesystem::path> folders_;
    std::optional<PendingMove> pending_move_;
};

}  // namespace drovanel
