#include "services/config_service/file_observer.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <sys/inotify.h>

#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/utils/files.hpp"

namespace drovanel {
namespace file_observer_detail {

// Written-and-closed covers in-place saves; moved-in covers saves through a renamed temporary file.
constexpr std::uint32_t kWatchMask =
    IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace file_observer_detail

FileObserver::FileObserver(Handler handler, FileObserverOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {}

std::unique_ptr<FileObserver> FileObserver::start(ConcurrencyGroup& group,
                                                  const std::filesystem::path& folder, Handler handler,
                                                  FileObserverOptions options) {
    std::unique_ptr<FileObserver> observer(new FileObserver(std::move(handler), std::move(options)));
    observer->inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!observer->inotify_.is_open()) {
        const std::error_code code(errno, std::generic_category());
        throw FileSystemError(fmt::format("Could not watch {}: {}", folder.string(), code.message()), code,
                              folder);
    }
    observer->add_watches(folder, false, true);
    observer->stop_event_ = std::make_shared<Event>();
    FileObserver* self = observer.get();
    observer->thread_ =
        group.start_new_thread([self] { self->loop(); }, {.name = observer->options_.thread_name});
    return observer;
}

FileObserver::~FileObserver() {
    stop();
}

void FileObserver::stop() {
    std::lock_guard lock(stop_mutex_);
    if (thread_ == nullptr) return;
    stop_event_->set();
    try {
        thread_->join();
    } catch (...) {
        log_exception(std::current_exception(), "File observer thread failed");
    }
    thread_.reset();
}

void FileObserver::add_watches(const std::filesystem::path& folder, bool is_reporting_files,
                               bool is_required) {
    const int watch = ::inotify_add_watch(inotify_.get(), folder.c_str(), file_observer_detail::kWatchMask);
    if (watch < 0) {
        const std::error_code code(errno, std::generic_category());
        if (is_required) {
            throw FileSystemError(fmt::format("Could not watch {}: {}", folder.string(), code.message()),
                                  code, folder);
        }
        // A folder removed again before we got to it: nothing left to watch.
        return;
    }
    folders_[watch] = folder;
    if (!options_.is_recursive && !is_reporting_files) return;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return;
    for (const auto& entry : entries) {
        std::error_code status_error;
        const auto status = entry.symlink_status(status_error);
        if (status_error) continue;
        if (std::filesystem::is_directory(status)) {
            if (options_.is_recursive) add_watches(entry.path(), is_reporting_files, false);
        } else if (is_reporting_files) {
            report({.path = entry.path()});
        }
    }
}

void FileObserver::loop() {
    const std::vector<int> descriptors = {inotify_.get()};
    while (!wait_for_descriptors(descriptors, stop_event_.get(), std::nullopt)) {
        handle_events();
    }
}

void FileObserver::handle_events() {
    alignas(inotify_event) std::array<char, 16384> buffer{};
    while (true) {
        const ssize_t count = ::read(inotify_.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        std::size_t offset = 0;
        while (offset < static_cast<std::size_t>(count)) {
            inotify_event event{};
            std::memcpy(&event, buffer.data() + offset, sizeof(event));
            const std::string name =
                event.len > 0 ? std::string(buffer.data() + offset + sizeof(inotify_event)) : "";
            offset += sizeof(inotify_event) + event.len;
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                log::warning("File events of {} were lost (the queue overflowed)",
                             folders_.begin()->second.string());
                continue;
            }
            const auto folder = folders_.find(event.wd);
            if (folder == folders_.end()) continue;
            if ((event.mask & IN_IGNORED) != 0) {
                folders_.erase(folder);
                continue;
            }
            const std::filesystem::path path = folder->second / name;
            if ((event.mask & IN_ISDIR) != 0) {
                if (options_.is_recursive && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                    // Files may have been written into it before its watch existed.
                    add_watches(path, true, false);
                }
                continue;
            }
            if ((event.mask & (IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO)) != 0) {
                report({.path = path});
            } else if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
                report({.path = path, .is_removed = true});
            }
        }
    }
}

void FileObserver::report(const FileChange& change) {
    try {
        handler_(change);
    } catch (const std::exception& e) {
        log_exception(e, "File change handler failed for {}", change.path.string());
    }
}

}  // namespace drovanel
