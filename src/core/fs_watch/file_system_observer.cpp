#include "core/fs_watch/file_system_observer.hpp"

#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/utils/files.hpp"

namespace drovanel {

FileSystemObserver::FileSystemObserver(ConcurrencyGroup& group, std::string name, Seconds timeout,
                                       std::size_t max_queued_events)
    : group_(group), name_(std::move(name)), timeout_(timeout), max_queued_events_(max_queued_events) {}

FileSystemObserver::~FileSystemObserver() {
    stop();
    join();
}

void FileSystemObserver::schedule(Handler handler, const std::filesystem::path& folder,
                                  WatchOptions options) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        throw FileSystemError(fmt::format("Cannot watch {}: it is not an existing folder", folder.string()),
                              error ? error : std::make_error_code(std::errc::no_such_file_or_directory),
                              folder);
    }
    std::lock_guard lock(emitters_mutex_);
    if (dispatch_thread_ != nullptr)
        throw std::logic_error("Folders are scheduled before the observer starts");
    emitters_.push_back({.folder = folder, .options = std::move(options), .handler = std::move(handler)});
}

void FileSystemObserver::start() {
    std::lock_guard lock(emitters_mutex_);
    if (dispatch_thread_ != nullptr || stopped_->is_set()) return;
    // Every watch first, so that a failure leaves nothing running.
    std::vector<std::unique_ptr<InotifyTree>> trees;
    for (std::size_t index = 0; index < emitters_.size(); ++index) {
        trees.push_back(std::make_unique<InotifyTree>(
            emitters_[index].folder, emitters_[index].options,
            [this, index](FileSystemEvent event) { queue_event(index, std::move(event)); }));
    }
    for (std::size_t index = 0; index < emitters_.size(); ++index) {
        Emitter& emitter = emitters_[index];
        emitter.tree = std::move(trees[index]);
        InotifyTree* tree = emitter.tree.get();
        emitter.thread = group_.start_new_thread([tree, stopped = stopped_] { tree->run(*stopped); },
                                                 {.name = name_emitter_thread(index)});
    }
    dispatch_thread_ = group_.start_new_thread([this] { run(); }, {.name = name_});
}

void FileSystemObserver::stop() {
    stopped_->set();
    std::lock_guard lock(emitters_mutex_);
    for (auto& emitter : emitters_) {
        if (emitter.thread != nullptr) emitter.thread->join();
        emitter.thread.reset();
        emitter.tree.reset();
    }
}

void FileSystemObserver::join() {
    std::shared_ptr<ObservableThread> thread;
    {
        std::lock_guard lock(emitters_mutex_);
        thread = dispatch_thread_;
    }
    if (thread == nullptr || dispatch_thread_id_.load() == std::this_thread::get_id()) return;
    thread->join();
}

void FileSystemObserver::inject(FileSystemEvent event) {
    if (emitters_.empty()) throw std::logic_error("Events are injected through a scheduled folder's emitter");
    queue_event(0, std::move(event));
}

void FileSystemObserver::queue_event(std::size_t emitter, FileSystemEvent event) {
    const auto& kinds = emitters_[emitter].options.kinds;
    if (event.kind != FileSystemEventKind::FULL_PASS_NEEDED && !kinds.contains(event.kind)) return;
    if (queue_.size() >= max_queued_events_) {
        queue_full_pass_for_dropped_events(emitter);
        return;
    }
    queue_.put({.emitter = emitter, .event = std::move(event)});
}

void FileSystemObserver::queue_full_pass_for_dropped_events(std::size_t emitter) {
    std::lock_guard lock(dropped_mutex_);
    Emitter& target = emitters_[emitter];
    if (target.is_full_pass_queued) return;
    target.is_full_pass_queued = true;
    log::log(log::kMediumPriority,
             "File events under {} are lost: more than {} wait for the handler of {}, a full pass is needed",
             target.folder.string(), max_queued_events_, name_);
    // One beyond the bound, so the handler learns what it missed.
    queue_.put({.emitter = emitter,
                .event = {.kind = FileSystemEventKind::FULL_PASS_NEEDED,
                          .is_directory = true,
                          .src_path = target.folder},
                .is_for_dropped_events = true});
}

void FileSystemObserver::run() {
    dispatch_events();
}

void FileSystemObserver::dispatch_events() {
    dispatch_thread_id_.store(std::this_thread::get_id());
    while (!stopped_->is_set()) {
        auto queued = queue_.get(timeout_, *stopped_);
        if (!queued.has_value()) continue;
        if (queued->is_for_dropped_events) {
            std::lock_guard dropped(dropped_mutex_);
            emitters_[queued->emitter].is_full_pass_queued = false;
        }
        std::lock_guard lock(lock_);
        if (stopped_->is_set()) return;
        emitters_[queued->emitter].handler(queued->event);
    }
}

std::string FileSystemObserver::name_emitter_thread(std::size_t index) {
    return fmt::format("{}_emitter_{}", name_, index);
}

}  // namespace drovanel
