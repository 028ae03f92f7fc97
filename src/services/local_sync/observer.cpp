#include "services/local_sync/observer.hpp"

#include <boost/describe/enum_to_string.hpp>

#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"

namespace drovanel {
namespace {

const char* describe(ObserverLifecycle step) {
    return boost::describe::enum_to_string(step, "UNKNOWN");
}

const std::filesystem::path kGitFolder = ".git";
const std::filesystem::path kGitBranchHeads = ".git/refs/heads";

// `path` is `ancestor` or lies below it.
bool is_at_or_below(const std::filesystem::path& path, const std::filesystem::path& ancestor) {
    auto [ancestor_end, path_it] = std::mismatch(ancestor.begin(), ancestor.end(), path.begin(), path.end());
    return ancestor_end == ancestor.end();
}

}  // namespace

bool is_step_exactly_after(ObserverLifecycle step, ObserverLifecycle previous) {
    return static_cast<int>(step) == static_cast<int>(previous) + 1;
}

bool is_event_type_to_watch(const FileSystemEvent& event) {
    return !kEventTypesToIgnore.contains(event.kind);
}

std::set<std::filesystem::path> extract_touched_paths(const FileSystemEvent& event) {
    std::set<std::filesystem::path> paths = {event.src_path};
    if (!event.dest_path.empty()) paths.insert(event.dest_path);
    return paths;
}

bool is_excluded_from_local_sync_watch(const std::filesystem::path& relative_folder) {
    if (kLocalSyncExcludedRootFolders.contains(relative_folder)) return true;
    if (!is_at_or_below(relative_folder, kGitFolder) || relative_folder == kGitFolder) return false;
    // The way down to the branch heads stays watched, and all below them.
    return !is_at_or_below(kGitBranchHeads, relative_folder) &&
           !is_at_or_below(relative_folder, kGitBranchHeads);
}

WatchOptions local_sync_watch_options() {
    return {
        .is_recursive = true, .kinds = kEventTypesToWatch, .is_excluded = is_excluded_from_local_sync_watch};
}

SlightlySaferObserver::SlightlySaferObserver(ConcurrencyGroup& group, std::string name, Seconds timeout)
    : FileSystemObserver(group, std::move(name), timeout),
      threading_context_(std::make_shared<BundledThreadingContext>(stopped_event())) {}

SlightlySaferObserver::~SlightlySaferObserver() {
    // The dispatch thread calls into this class: it ends before the class does.
    SlightlySaferObserver::stop();
    join();
}

ObserverLifecycle SlightlySaferObserver::lifecycle() const {
    std::lock_guard lock(const_cast<SlightlySaferObserver*>(this)->lock());
    return lifecycle_;
}

std::optional<Timestamp> SlightlySaferObserver::start_time() const {
    std::lock_guard lock(const_cast<SlightlySaferObserver*>(this)->lock());
    return start_time_;
}

std::optional<Timestamp> SlightlySaferObserver::stop_time() const {
    std::lock_guard lock(const_cast<SlightlySaferObserver*>(this)->lock());
    return stop_time_;
}

bool SlightlySaferObserver::attempt_lifecycle_transition(ObserverLifecycle desired) {
    std::lock_guard lock(this->lock());
    const ObserverLifecycle current = lifecycle_;
    const bool is_valid =
        is_step_exactly_after(desired, current) ||
        (current == ObserverLifecycle::INITIALIZED && desired == ObserverLifecycle::STOPPED);
    if (!is_valid) {
        log::debug("{}: ignored lifecycle transition from {} to {}", name(), describe(current),
                   describe(desired));
        if (current == ObserverLifecycle::STOPPING) {
            log::debug("{}: stop() was called more than once while stopping (racing callers)", name());
        }
        return false;
    }
    lifecycle_ = desired;
    if (desired == ObserverLifecycle::RUNNING) start_time_ = get_current_time();
    if (desired == ObserverLifecycle::STOPPED) stop_time_ = get_current_time();
    return true;
}

void SlightlySaferObserver::stop() {
    attempt_lifecycle_transition(ObserverLifecycle::STOPPING);
    stopped_event()->set();
    stop_all_timers();
    FileSystemObserver::stop();
    attempt_lifecycle_transition(ObserverLifecycle::STOPPED);
}

void SlightlySaferObserver::ensure_stopped(std::string_view source) {
    std::lock_guard lock(this->lock());
    if (!is_step_exactly_after(ObserverLifecycle::STOPPING, lifecycle_)) {
        log::trace("{}: stop requested by {} ignored in state {}", name(), source, describe(lifecycle_));
        return;
    }
    log::debug("{}: stopping, requested by {}", name(), source);
    stop();
}

void SlightlySaferObserver::run() {
    attempt_lifecycle_transition(ObserverLifecycle::RUNNING);
    try {
        dispatch_events();
    } catch (...) {
        log_exception(std::current_exception(), "Exception in {}.run()", name());
    }
    try {
        ensure_stopped(name() + ".run");
    } catch (...) {
        log_exception(std::current_exception(), "Exception in {}.ensure_stopped() called in run()", name());
    }
}

void SlightlySaferObserver::stop_all_timers() {
    threading_context_->stop_all_timers();
}

std::string SlightlySaferObserver::name_emitter_thread(std::size_t index) {
    return std::to_string(index);
}

}  // namespace drovanel
