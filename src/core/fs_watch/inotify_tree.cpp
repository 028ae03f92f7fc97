#include "core/fs_watch/inotify_tree.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "core/log/log.hpp"
#include "core/utils/files.hpp"

namespace drovanel {
namespace {

// How long a move-from waits for its move-to once the kernel's queue is empty. Both are queued by
// one rename, so the pair is normally read together; this only covers a read that split them.
constexpr Seconds kMovePairingWait{0.005};

// Folder tracking needs these whatever is reported.
constexpr std::uint32_t kTreeMask = IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;

bool is_vanished(int error) {
    return error == ENOENT || error == ENOTDIR;
}

}  // namespace

std::string_view to_string(FileSystemEventKind kind) {
    switch (kind) {
        case FileSystemEventKind::CREATED:
            return "created";
        case FileSystemEventKind::MODIFIED:
            return "modified";
        case FileSystemEventKind::DELETED:
            return "deleted";
        case FileSystemEventKind::MOVED:
            return "moved";
        case FileSystemEventKind::OPENED:
            return "opened";
        case FileSystemEventKind::CLOSED_AFTER_WRITE:
            return "closed_after_write";
        case FileSystemEventKind::CLOSED_WITHOUT_WRITE:
            return "closed_without_write";
        case FileSystemEventKind::FULL_PASS_NEEDED:
            return "full_pass_needed";
    }
    return "unknown";
}

InotifyTree::InotifyTree(std::filesystem::path root, InotifyTreeOptions options, Sink sink)
    : root_(std::move(root)), options_(std::move(options)), sink_(std::move(sink)) {
    if (!options_.add_watch) {
        options_.add_watch = [](int descriptor, const char* path, std::uint32_t mask) {
            return ::inotify_add_watch(descriptor, path, mask);
        };
    }
    std::error_code status_error;
    if (!std::filesystem::is_directory(root_, status_error)) {
        const std::error_code code =
            status_error ? status_error : std::make_error_code(std::errc::not_a_directory);
        throw FileSystemError(fmt::format("Cannot watch {}: it is not an existing folder", root_.string()),
                              code, root_);
    }
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_.is_open()) {
        const std::error_code code(errno, std::generic_category());
        throw FileSystemError(fmt::format("Could not watch {}: {}", root_.string(), code.message()), code,
                              root_);
    }
    add_watches(root_, false, true);
}

std::uint32_t InotifyTree::mask() const {
    std::uint32_t result = kTreeMask;
    for (const auto kind : options_.kinds) {
        switch (kind) {
            case FileSystemEventKind::DELETED:
                result |= IN_DELETE;
                break;
            case FileSystemEventKind::MODIFIED:
                result |= IN_MODIFY | IN_ATTRIB;
                break;
            case FileSystemEventKind::OPENED:
                result |= IN_OPEN;
                break;
            case FileSystemEventKind::CLOSED_AFTER_WRITE:
                result |= IN_CLOSE_WRITE;
                break;
            case FileSystemEventKind::CLOSED_WITHOUT_WRITE:
                result |= IN_CLOSE_NOWRITE;
                break;
            default:
                break;
        }
    }
    return result;
}

bool InotifyTree::wants(FileSystemEventKind kind) const {
    return kind == FileSystemEventKind::FULL_PASS_NEEDED || options_.kinds.contains(kind);
}

void InotifyTree::emit(FileSystemEvent event) {
    if (wants(event.kind)) sink_(std::move(event));
}

bool InotifyTree::is_excluded(const std::filesystem::path& folder) const {
    return options_.is_excluded && folder != root_ && options_.is_excluded(folder.lexically_relative(root_));
}

std::set<std::filesystem::path> InotifyTree::watched_folders() const {
    std::set<std::filesystem::path> result;
    for (const auto& [watch, folder] : folders_) result.insert(folder);
    return result;
}

void InotifyTree::add_watches(const std::filesystem::path& folder, bool is_reporting_contents,
                              bool is_starting) {
    const int watch = options_.add_watch(inotify_.get(), folder.c_str(), mask());
    if (watch < 0) {
        const int error = errno;
        const std::error_code code(error, std::generic_category());
        // A folder removed again before we got to it: nothing left to watch.
        if (is_vanished(error) && folder != root_) return;
        const std::string why =
            error == ENOSPC ? fmt::format(
                                  "Could not watch {}: the limit of inotify watches is reached (raise the "
                                  "kernel's fs.inotify.max_user_watches)",
                                  folder.string())
                            : fmt::format("Could not watch {}: {}", folder.string(), code.message());
        if (is_starting) throw FileSystemError(why, code, folder);
        full_pass_needed(why);
        return;
    }
    folders_[watch] = folder;
    if (!options_.is_recursive && !is_reporting_contents) return;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return;
    for (const auto& entry : entries) {
        std::error_code status_error;
        const auto status = entry.symlink_status(status_error);
        if (status_error) continue;
        const bool is_directory = std::filesystem::is_directory(status);
        if (is_reporting_contents) {
            emit({.kind = FileSystemEventKind::CREATED,
                  .is_directory = is_directory,
                  .src_path = entry.path()});
        }
        if (is_directory && options_.is_recursive && !is_excluded(entry.path())) {
            add_watches(entry.path(), is_reporting_contents, is_starting);
        }
    }
}

void InotifyTree::forget_watches_under(const std::filesystem::path& folder) {
    for (auto it = folders_.begin(); it != folders_.end();) {
        const auto relative = it->second.lexically_relative(folder);
        if (!relative.empty() && *relative.begin() != "..") {
            ::inotify_rm_watch(inotify_.get(), it->first);
            it = folders_.erase(it);
        } else {
            ++it;
        }
    }
}

void InotifyTree::rename_watches_under(const std::filesystem::path& from, const std::filesystem::path& to) {
    for (auto& [watch, folder] : folders_) {
        const auto relative = folder.lexically_relative(from);
        if (relative.empty() || *relative.begin() == "..") continue;
        folder = relative == "." ? to : to / relative;
    }
}

void InotifyTree::full_pass_needed(const std::string& why) {
    log::log(log::kMediumPriority, "File events under {} are lost, a full pass is needed: {}", root_.string(),
             why);
    emit({.kind = FileSystemEventKind::FULL_PASS_NEEDED, .is_directory = true, .src_path = root_});
}

void InotifyTree::run(const ReadOnlyEvent& stop) {
    const std::vector<int> descriptors = {inotify_.get()};
    while (!wait_for_descriptors(
        descriptors, &stop, pending_move_.has_value() ? std::optional(kMovePairingWait) : std::nullopt)) {
        if (options_.before_read) options_.before_read();
        if (!read_available()) flush_pending_move();
    }
}

bool InotifyTree::read_available() {
    // Not zeroed: read() fills what is looked at, and 64 KiB per wake-up is not free.
    alignas(inotify_event) std::array<char, 65536> buffer;
    bool is_any_read = false;
    while (true) {
        const ssize_t count = ::read(inotify_.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return is_any_read;
        is_any_read = true;
        std::size_t offset = 0;
        while (offset < static_cast<std::size_t>(count)) {
            inotify_event event{};
            std::memcpy(&event, buffer.data() + offset, sizeof(event));
            const std::string name =
                event.len > 0 ? std::string(buffer.data() + offset + sizeof(inotify_event)) : "";
            offset += sizeof(inotify_event) + event.len;
            handle(event.mask, event.cookie, event.wd, name);
        }
    }
}

void InotifyTree::flush_pending_move() {
    if (!pending_move_.has_value()) return;
    const PendingMove move = std::move(*pending_move_);
    pending_move_.reset();
    if (move.is_directory) forget_watches_under(move.path);
    emit({.kind = FileSystemEventKind::DELETED, .is_directory = move.is_directory, .src_path = move.path});
}

void InotifyTree::handle(std::uint32_t mask, std::uint32_t cookie, int watch, const std::string& name) {
    const bool is_pair =
        pending_move_.has_value() && (mask & IN_MOVED_TO) != 0 && pending_move_->cookie == cookie;
    if (!is_pair) flush_pending_move();
    if ((mask & IN_Q_OVERFLOW) != 0) {
        full_pass_needed("the kernel's inotify queue overflowed");
        return;
    }
    const auto folder = folders_.find(watch);
    if (folder == folders_.end()) return;
    if ((mask & IN_IGNORED) != 0) {
        folders_.erase(folder);
        return;
    }
    const std::filesystem::path path = name.empty() ? folder->second : folder->second / name;
    const bool is_directory = (mask & IN_ISDIR) != 0;
    const bool is_watching_below = is_directory && options_.is_recursive && !is_excluded(path);
    if ((mask & IN_MOVED_FROM) != 0) {
        pending_move_ = PendingMove{.cookie = cookie, .path = path, .is_directory = is_directory};
    } else if ((mask & IN_MOVED_TO) != 0 && is_pair) {
        const PendingMove move = std::move(*pending_move_);
        pending_move_.reset();
        if (is_directory) {
            rename_watches_under(move.path, path);
            if (!is_watching_below) {
                forget_watches_under(path);
            } else if (is_excluded(move.path)) {
                add_watches(path, true, false);
            }
        }
        if (wants(FileSystemEventKind::MOVED)) {
            emit({.kind = FileSystemEventKind::MOVED,
                  .is_directory = is_directory,
                  .src_path = move.path,
                  .dest_path = path});
        } else {
            emit({.kind = FileSystemEventKind::DELETED, .is_directory = is_directory, .src_path = move.path});
            emit({.kind = FileSystemEventKind::CREATED, .is_directory = is_directory, .src_path = path});
        }
    } else if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        emit({.kind = FileSystemEventKind::CREATED, .is_directory = is_directory, .src_path = path});
        // Files may have been written into it before its watch existed.
        if (is_watching_below) add_watches(path, true, false);
    } else if ((mask & IN_DELETE) != 0) {
        emit({.kind = FileSystemEventKind::DELETED, .is_directory = is_directory, .src_path = path});
    } else if ((mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
        emit({.kind = FileSystemEventKind::MODIFIED, .is_directory = is_directory, .src_path = path});
    } else if ((mask & IN_OPEN) != 0) {
        emit({.kind = FileSystemEventKind::OPENED, .is_directory = is_directory, .src_path = path});
    } else if ((mask & IN_CLOSE_WRITE) != 0) {
        emit({.kind = FileSystemEventKind::CLOSED_AFTER_WRITE,
              .is_directory = is_directory,
              .src_path = path});
    } else if ((mask & IN_CLOSE_NOWRITE) != 0) {
        emit({.kind = FileSystemEventKind::CLOSED_WITHOUT_WRITE,
              .is_directory = is_directory,
              .src_path = path});
    }
}

}  // namespace drovanel
