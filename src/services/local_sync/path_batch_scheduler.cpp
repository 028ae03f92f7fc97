#include "services/local_sync/path_batch_scheduler.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/errors/assertion_error.hpp"
#include "core/fs_watch/file_system_observer.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/primitives/log_runtime.hpp"
#include "services/local_sync/observer.hpp"

namespace drovanel {
namespace {

constexpr std::string_view kKnownNoticeCheck = "known_notice_check";
constexpr std::string_view kBatchReconciliation = "batch_reconciliation";
constexpr std::string_view kOnBatchComplete = "on_batch_complete";
constexpr std::string_view kCleanup = "cleanup";
constexpr std::size_t kMaxReasonLength = 300;

PathBatchByTag empty_batch(const std::vector<std::string>& tags) {
    PathBatchByTag batch;
    for (const auto& tag : tags) batch.push_back({.tag = tag, .paths = {}});
    return batch;
}

bool is_empty(const PathBatchByTag& batch) {
    return std::ranges::all_of(batch, [](const TaggedPaths& entry) { return entry.paths.empty(); });
}

std::string cut_reason(std::string reason) {
    if (reason.size() <= kMaxReasonLength) return reason;
    reason.resize(kMaxReasonLength - 3);
    return reason + "...";
}

}  // namespace

bool is_active(LocalSyncPathBatchSchedulerStatus status) {
    using enum LocalSyncPathBatchSchedulerStatus;
    return status == IDLE || status == HANDLING_PENDING || status == RECONCILING;
}

bool is_paused(LocalSyncPathBatchSchedulerStatus status) {
    using enum LocalSyncPathBatchSchedulerStatus;
    return status == PAUSED_ON_KNOWN_NOTICE || status == PAUSED_ON_UNEXPECTED_EXCEPTION;
}

const PathSet& paths_of(const PathBatchByTag& batch, std::string_view tag) {
    static const PathSet kNone;
    const auto found = std::ranges::find(batch, tag, &TaggedPaths::tag);
    return found == batch.end() ? kNone : found->paths;
}

// ---------------------------------------------------------------------------------------------
// PathBatcher

PathBatcher::PathBatcher(std::vector<std::string> tags) : pending_(empty_batch(tags)) {}

void PathBatcher::update_batch(const PathBatchByTag& updates_by_tag) {
    std::lock_guard lock(lock_);
    for (const auto& update : updates_by_tag) {
        const auto found = std::ranges::find(pending_, update.tag, &TaggedPaths::tag);
        if (found == pending_.end())
            throw AssertionError("Paths for an unknown reconciler tag: " + update.tag);
        found->paths.insert(update.paths.begin(), update.paths.end());
    }
}

std::optional<PathBatchByTag> PathBatcher::pending_batch_by_tag() const {
    std::lock_guard lock(lock_);
    if (is_empty(pending_)) return std::nullopt;
    return pending_;
}

std::vector<std::string> PathBatcher::pending_tags() const {
    std::lock_guard lock(lock_);
    std::vector<std::string> tags;
    for (const auto& entry : pending_) {
        if (!entry.paths.empty()) tags.push_back(entry.tag);
    }
    return tags;
}

bool PathBatcher::is_new_batch_ready() const {
    std::lock_guard lock(lock_);
    return !is_empty(pending_);
}

void PathBatcher::checkpoint_batch_for_processing(const std::function<void(const PathBatchByTag&)>& process) {
    PathBatchByTag taken;
    {
        std::lock_guard lock(lock_);
        taken = pending_;
        for (auto& entry : pending_) entry.paths.clear();
    }
    try {
        process(taken);
    } catch (...) {
        update_batch(taken);
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// LocalSyncPathBatchScheduler

namespace {

std::vector<std::string> unique_tags(const LocalSyncPathBatchScheduler::Reconcilers& reconcilers) {
    std::vector<std::string> tags;
    for (const auto& reconciler : reconcilers) tags.push_back(reconciler->tag());
    if (std::set<std::string>(tags.begin(), tags.end()).size() != tags.size())
        throw AssertionError("tags must be unique");
    return tags;
}

}  // namespace

LocalSyncPathBatchScheduler::LocalSyncPathBatchScheduler(
    std::shared_ptr<BundledThreadingContext> threading_context, ConcurrencyGroup& group,
    std::shared_ptr<BatchLifecycleCallbacks> lifecycle_callbacks, Reconcilers subpath_reconcilers,
    std::shared_ptr<NoticeBasedHealthCheck> healthchecker, Seconds debounce_seconds,
    Seconds max_debounce_seconds)
    : stop_event_(threading_context->stop_event()),
      lifecycle_callbacks_(std::move(lifecycle_callbacks)),
      reconcilers_(std::move(subpath_reconcilers)),
      healthchecker_(std::move(healthchecker)),
      batcher_(unique_tags(reconcilers_)),
      debounce_(
          std::move(threading_context), group, "fire_reconciler_callbacks", [this] { run_batch(); },
          debounce_seconds, max_debounce_seconds) {
    for (const auto& participant : participants()) last_seen_notices_by_tag_[participant->tag()] = {};
    last_seen_notices_by_tag_[std::string(SCHEDULER_CAUGHT_EXCEPTION)] = {};
    if (healthchecker_) {
        healthchecker_->flag_notices_out_of_band.set_once(
            [this](const NoticeTuple& notices) { handle_out_of_band_reconciliation_request(notices); });
    }
}

std::vector<std::shared_ptr<LocalSyncBaseWatcher>> LocalSyncPathBatchScheduler::participants() const {
    std::vector<std::shared_ptr<LocalSyncBaseWatcher>> all(reconcilers_.begin(), reconcilers_.end());
    if (healthchecker_) all.push_back(healthchecker_);
    return all;
}

void LocalSyncPathBatchScheduler::on_any_event(const FileSystemEvent& event) {
    if (stop_event_->is_set() || !is_event_type_to_watch(event)) return;
    // A lost event may have touched anything: every reconciler looks at everything, as after a pause.
    if (event.kind == FileSystemEventKind::FULL_PASS_NEEDED) {
        const bool was_pending = batcher_.is_new_batch_ready();
        full_pass_requested_ = true;
        if (ensure_next_batch_scheduled() && !was_pending) {
            lifecycle_callbacks_->on_new_batch_pending(empty_batch(unique_tags(reconcilers_)));
        }
        return;
    }
    const PathSet touched = extract_touched_paths(event);
    if (healthchecker_) {
        auto interception = healthchecker_->maybe_intercept_event(event, touched);
        if (interception.is_claimed) {
            set_notices(healthchecker_->tag(), std::move(interception.notices));
            ensure_next_batch_scheduled();
            log::trace("{} claimed the event on {}", healthchecker_->tag(), event.src_path.string());
            return;
        }
    }
    PathBatchByTag kept;
    bool is_any_kept = false;
    for (const auto& reconciler : reconcilers_) {
        TaggedPaths entry{.tag = reconciler->tag(), .paths = {}};
        for (const auto& path : touched) {
            if (reconciler->is_relevant_subpath(path)) entry.paths.insert(path);
        }
        is_any_kept = is_any_kept || !entry.paths.empty();
        kept.push_back(std::move(entry));
    }
    if (!is_any_kept) return;
    const bool was_pending = batcher_.is_new_batch_ready();
    batcher_.update_batch(kept);
    if (ensure_next_batch_scheduled() && !was_pending) lifecycle_callbacks_->on_new_batch_pending(kept);
}

bool LocalSyncPathBatchScheduler::ensure_next_batch_scheduled() {
    if (!has_work()) return false;
    // A running batch looks for pending work as it ends.
    if (reconciler_lock_.is_held()) return false;
    debounce_.start_or_bounce();
    return true;
}

void LocalSyncPathBatchScheduler::handle_out_of_band_reconciliation_request(const NoticeTuple& notices) {
    if (stop_event_->is_set()) return;
    std::set<std::string> source_tags;
    for (const auto& notice : notices) {
        std::visit([&](const auto& each) { source_tags.insert(each.source_tag); }, notice);
    }
    if (source_tags.size() != 1) {
        throw AssertionError(fmt::format("Out-of-band notices must come from exactly one source tag, got {}",
                                         fmt::join(source_tags, ", ")));
    }
    set_notices(*source_tags.begin(), notices);
    ensure_next_batch_scheduled();
}

bool LocalSyncPathBatchScheduler::has_work() const {
    return batcher_.is_new_batch_ready() || full_pass_requested_ || is_pause_in_force();
}

bool LocalSyncPathBatchScheduler::is_pause_in_force() const {
    return is_pause_necessary(all_last_seen_notices());
}

void LocalSyncPathBatchScheduler::set_notices(const std::string& tag, NoticeTuple notices) {
    std::lock_guard lock(notices_lock_);
    last_seen_notices_by_tag_[tag] = std::move(notices);
}

NoticeTuple LocalSyncPathBatchScheduler::all_last_seen_notices() const {
    std::lock_guard lock(notices_lock_);
    NoticeTuple all;
    for (const auto& [tag, notices] : last_seen_notices_by_tag_)
        all.insert(all.end(), notices.begin(), notices.end());
    return all;
}

void LocalSyncPathBatchScheduler::clear_caught_exception() {
    std::lock_guard lock(notices_lock_);
    caught_exception_identifier_.reset();
}

LocalSyncPathBatchSchedulerStatus LocalSyncPathBatchScheduler::status() const {
    using enum LocalSyncPathBatchSchedulerStatus;
    {
        std::lock_guard lock(notices_lock_);
        if (caught_exception_identifier_) return PAUSED_ON_UNEXPECTED_EXCEPTION;
    }
    if (is_pause_in_force()) return PAUSED_ON_KNOWN_NOTICE;
    if (reconciler_lock_.is_held()) return RECONCILING;
    if (debounce_.is_pending()) return HANDLING_PENDING;
    return IDLE;
}

NoticeTuple LocalSyncPathBatchScheduler::refresh_notices_by_tag() {
    std::map<std::string, NoticeTuple> refreshed;
    NoticeTuple all;
    for (const auto& participant : participants()) {
        NoticeTuple notices = participant->get_notices();
        all.insert(all.end(), notices.begin(), notices.end());
        refreshed[participant->tag()] = std::move(notices);
    }
    refreshed[std::string(SCHEDULER_CAUGHT_EXCEPTION)] = {};
    std::lock_guard lock(notices_lock_);
    last_seen_notices_by_tag_ = std::move(refreshed);
    return all;
}

void LocalSyncPathBatchScheduler::run_batch() {
    auto held = poll_for_is_lock_acquired_or_give_up_on_stop_event(reconciler_lock_, *stop_event_);
    if (!held.owns_lock()) return;
    run_batch_locked();
    held.unlock();
    // Work that arrived after the batch's last look, while the held lock still turned its scheduling
    // away.
    if (!stop_event_->is_set() && !debounce_.is_pending() && has_work()) debounce_.restart();
}

void LocalSyncPathBatchScheduler::run_batch_locked() {
    const LocalSyncPathBatchSchedulerStatus prior_status = status();
    std::string phase(kKnownNoticeCheck);
    std::string current_tag(SCHEDULER_CAUGHT_EXCEPTION);
    try {
        const NoticeTuple notices = refresh_notices_by_tag();
        if (is_pause_in_force()) {
            pause();
            return;
        }
        const bool is_full_pass = full_pass_requested_.exchange(false);
        if (!is_full_pass && !batcher_.is_new_batch_ready()) {
            // Nothing left to retry: an exception caught after the batch was taken is over.
            clear_caught_exception();
            return;
        }
        if (stop_event_->is_set()) return;
        const bool is_recovering = is_paused(prior_status) || is_full_pass;
        phase = kBatchReconciliation;
        PathBatchByTag batch;
        try {
            batcher_.checkpoint_batch_for_processing([&](const PathBatchByTag& taken) {
                batch = taken;
                for (const auto& reconciler : reconcilers_) {
                    const std::string& tag = reconciler->tag();
                    current_tag = phase = tag;
                    const PathSet& paths = paths_of(taken, tag);
                    if (paths.empty() && !is_recovering) continue;
                    log::trace("{}: {} paths, debounced for {:.3f}s", tag, paths.size(),
                               debounce_.total_elapsed_seconds());
                    const std::vector<std::filesystem::path> relevant(paths.begin(), paths.end());
                    log_runtime(fmt::format("LOCAL_SYNC.{}.handle_path_changes", tag),
                                [&] { reconciler->handle_path_changes(relevant, is_recovering); });
                }
            });
        } catch (...) {
            // The full pass is owed until a batch gets through.
            if (is_full_pass) full_pass_requested_ = true;
            throw;
        }
        clear_caught_exception();
        phase = kOnBatchComplete;
        lifecycle_callbacks_->on_batch_complete(batch, separate_pause_notices(notices).other_notices,
                                                prior_status);
        phase = kCleanup;
        clear_caught_exception();
        const auto pending = batcher_.pending_batch_by_tag();
        if (has_work()) {
            if (pending) lifecycle_callbacks_->on_new_batch_pending(*pending);
            // A fresh timer: a bounce would leave these paths waiting for the next event once the
            // running burst is past its maximum.
            debounce_.restart();
        }
    } catch (const NewNoticesInSyncHandlingError& error) {
        set_notices(current_tag, error.notices());
        // Warnings alone give no reason to pause that the user could see: the batch failed.
        if (is_pause_in_force()) {
            pause();
        } else {
            pause_on_unexpected_exception(phase, std::current_exception());
        }
    } catch (const TerminationRequest&) {
        throw;
    } catch (...) {
        pause_on_unexpected_exception(phase, std::current_exception());
    }
}

void LocalSyncPathBatchScheduler::pause() {
    const NoticeTuple notices = all_last_seen_notices();
    std::vector<std::string> descriptions;
    for (const auto& notice : notices) descriptions.push_back(describe(notice));
    std::ranges::sort(descriptions);
    if (descriptions.size() == 1) {
        log::info("local sync paused due to notice: {}", descriptions.front());
    } else {
        log::info("local sync paused due to notices:\n * {}", fmt::join(descriptions, "\n * "));
    }
    auto [pause_notices, other_notices] = separate_pause_notices(notices);
    try {
        lifecycle_callbacks_->on_handling_paused(batcher_.pending_tags(), other_notices, pause_notices);
    } catch (...) {
        // The retries go on whatever the messenger does.
        debounce_.restart();
        throw;
    }
    debounce_.restart();
}

void LocalSyncPathBatchScheduler::pause_on_unexpected_exception(const std::string& source_tag,
                                                                const std::exception_ptr& exception) {
    const std::string reason =
        cut_reason(fmt::format("{} processing failure: {}", source_tag, CaughtException(exception).text()));
    set_notices(std::string(SCHEDULER_CAUGHT_EXCEPTION),
                {LocalSyncNoticeOfPause{{.source_tag = source_tag, .reason = reason}}});
    const std::type_info* type = exception_type(exception);
    CaughtExceptionIdentifier identifier{source_tag,
                                         type ? std::type_index(*type) : std::type_index(typeid(void))};
    bool is_new = false;
    {
        std::lock_guard lock(notices_lock_);
        is_new = caught_exception_identifier_ != identifier;
        caught_exception_identifier_ = identifier;
    }
    pause();
    if (is_new) {
        log_exception(exception, ExceptionPriority::LOW_PRIORITY,
                      "local sync paused due to unexpected exception: {reason}", fmt::arg("reason", reason));
    } else {
        log::info("local sync paused, unexpected exception continues: {}", reason);
    }
}

bool LocalSyncPathBatchScheduler::wait_for_final_batch_for_graceful_shutdown(Seconds timeout) {
    if (!stop_event_->is_set()) {
        throw AssertionError("wait_for_final_batch_for_graceful_shutdown before the stop event is set: " +
                             debounce_.describe());
    }
    std::unique_lock held(reconciler_lock_, std::defer_lock);
    if (held.try_lock_for(to_steady_duration(timeout))) return true;
    try {
        throw AssertionError(
            fmt::format("The final batch did not end within {}s: {}", timeout.count(), debounce_.describe()));
    } catch (const AssertionError& error) {
        log_exception(error, ExceptionPriority::HIGH_PRIORITY,
                      "wait_for_final_batch_for_graceful_shutdown timeout after {timeout}s",
                      fmt::arg("timeout", timeout.count()));
    }
    return false;
}

std::vector<std::filesystem::path> LocalSyncPathBatchScheduler::collect_dirs(
    std::vector<std::filesystem::path> (LocalSyncBaseWatcher::*dirs)() const) const {
    std::vector<std::filesystem::path> all;
    for (const auto& participant : participants()) {
        auto own = ((*participant).*dirs)();
        all.insert(all.end(), own.begin(), own.end());
    }
    return all;
}

std::vector<std::filesystem::path> LocalSyncPathBatchScheduler::all_required_paths() const {
    return collect_dirs(&LocalSyncBaseWatcher::dirs_to_watch);
}

std::vector<std::filesystem::path> LocalSyncPathBatchScheduler::all_required_local_paths() const {
    return collect_dirs(&LocalSyncBaseWatcher::local_dirs_to_watch);
}

std::vector<std::filesystem::path> LocalSyncPathBatchScheduler::all_required_environment_paths() const {
    return collect_dirs(&LocalSyncBaseWatcher::environment_dirs_to_watch);
}

std::vector<std::filesystem::path> LocalSyncPathBatchScheduler::top_level_local_dirs_to_register() const {
    return simplify_root_watcher_paths(all_required_local_paths());
}

std::vector<std::string> LocalSyncPathBatchScheduler::top_level_environment_dirs_to_register() const {
    std::vector<std::string> texts;
    for (const auto& path : simplify_root_watcher_paths(all_required_environment_paths()))
        texts.push_back(path.string());
    return texts;
}

void register_batch_scheduler_with_observer(FileSystemObserver& observer,
                                            LocalSyncPathBatchScheduler& scheduler) {
    const auto folders = scheduler.top_level_local_dirs_to_register();
    std::vector<std::string> texts;
    for (const auto& folder : folders) texts.push_back(folder.string());
    log::debug("Registering the batch scheduler with {} for: {}", observer.name(), fmt::join(texts, ", "));
    for (const auto& folder : folders) {
        observer.schedule([&scheduler](const FileSystemEvent& event) { scheduler.on_any_event(event); },
                          folder, local_sync_watch_options());
    }
}

}  // namespace drovanel
