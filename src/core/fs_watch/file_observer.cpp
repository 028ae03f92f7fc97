#include "core/fs_watch/file_observer.hpp"

#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"

namespace drovanel {

FileObserver::FileObserver(Handler handler, FileObserverOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {}

std::unique_ptr<FileObserver> FileObserver::start(ConcurrencyGroup& group,
                                                  const std::filesystem::path& folder, Handler handler,
                                                  FileObserverOptions options) {
    std::unique_ptr<FileObserver> observer(new FileObserver(std::move(handler), std::move(options)));
    FileObserver* self = observer.get();
    // Written-and-closed covers in-place saves; moved-in covers saves through a renamed temporary file.
    observer->tree_ = std::make_unique<InotifyTree>(
        folder,
        InotifyTreeOptions{.is_recursive = observer->options_.is_recursive,
                           .kinds = {FileSystemEventKind::CREATED, FileSystemEventKind::CLOSED_AFTER_WRITE,
                                     FileSystemEventKind::DELETED, FileSystemEventKind::MOVED}},
        [self](const FileSystemEvent& event) { self->on_event(event); });
    observer->stop_event_ = std::make_shared<Event>();
    observer->thread_ = group.start_new_thread([self] { self->tree_->run(*self->stop_event_); },
                                               {.name = observer->options_.thread_name});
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

void FileObserver::on_event(const FileSystemEvent& event) {
    if (event.is_directory) {
        // A folder moved within the tree: what it holds is found at its new place.
        if (event.kind != FileSystemEventKind::MOVED || !options_.is_recursive) return;
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator it(event.dest_path, error), end;
             !error && it != end; it.increment(error)) {
            std::error_code status_error;
            if (!it->is_directory(status_error)) report({.path = it->path()});
        }
        return;
    }
    switch (event.kind) {
        case FileSystemEventKind::CREATED:
        case FileSystemEventKind::CLOSED_AFTER_WRITE:
            report({.path = event.src_path});
            break;
        case FileSystemEventKind::DELETED:
            report({.path = event.src_path, .is_removed = true});
            break;
        case FileSystemEventKind::MOVED:
            report({.path = event.src_path, .is_removed = true});
            report({.path = event.dest_path});
            break;
        default:
            break;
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
