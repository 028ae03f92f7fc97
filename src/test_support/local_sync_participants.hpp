#pragma once

// Participants of a pairing session's batch scheduler for tests: reconcilers that record their
// calls (and fail or hold when told to), a health check that claims marker files, and lifecycle
// callbacks that record every outcome. Each waits on what it records; nothing polls.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "services/local_sync/path_batch_scheduler.hpp"

namespace drovanel::test {

// Calls recorded from any thread, waited on by the test.
template <class Call>
class RecordedCalls {
  public:
    void record(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        recorded_.notify_all();
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    // Whether a call satisfying `is_wanted` was recorded within `limit`.
    bool wait_for(const std::function<bool(const Call&)>& is_wanted,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        std::unique_lock lock(mutex_);
        return recorded_.wait_for(lock, limit, [&] { return std::ranges::any_of(calls_, is_wanted); });
    }
    // Whether `count` calls were recorded within `limit`.
    bool wait_for_count(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        std::unique_lock lock(mutex_);
        return recorded_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    std::vector<Call> calls_;
};

struct ReconcilerCall {
    std::vector<std::filesystem::path> paths;
    bool is_recovering_from_pause = false;
    bool operator==(const ReconcilerCall&) const = default;
};

// Takes the paths below its folder. `before_handling` runs inside each call, after it was recorded
// (to fail it, or hold it); `notices` is what it reports before a batch.
class RecordingReconciler : public LocalSyncBatchReconciler {
  public:
    RecordingReconciler(std::string tag, std::filesystem::path folder)
        : LocalSyncBatchReconciler(std::move(tag)), folder_(std::move(folder)) {}

    bool is_relevant_subpath(const std::filesystem::path& path) const override {
        asked.record(path);
        return is_path_under_any(path, {folder_});
    }
    void handle_path_changes(const std::vector<std::filesystem::path>& relevant_paths,
                             bool is_recovering_from_pause) override {
        calls.record({.paths = relevant_paths, .is_recovering_from_pause = is_recovering_from_pause});
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = before_handling_;
        }
        if (hook) hook();
    }
    std::vector<std::filesystem::path> local_dirs_to_watch() const override { return {folder_}; }
    NoticeTuple get_notices() override {
        std::lock_guard lock(mutex_);
        return notices_;
    }

    void set_before_handling(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        before_handling_ = std::move(hook);
    }
    void set_notices(NoticeTuple notices) {
        std::lock_guard lock(mutex_);
        notices_ = std::move(notices);
    }

    RecordedCalls<ReconcilerCall> calls;
    // The paths it was asked about.
    mutable RecordedCalls<std::filesystem::path> asked;

  private:
    std::filesystem::path folder_;
    std::mutex mutex_;
    std::function<void()> before_handling_;
    NoticeTuple notices_;
};

// Claims events on files ending in ".marker" below its folder, judging the session by the notices it
// was given: a claim reports them, and they stand until the next claim.
class MarkerHealthCheck : public NoticeBasedHealthCheck {
  public:
    MarkerHealthCheck(std::string tag, std::filesystem::path folder)
        : NoticeBasedHealthCheck(std::move(tag)), folder_(std::move(folder)) {}

    Interception maybe_intercept_event(const FileSystemEvent& event, const PathSet& paths) override {
        const bool is_marker =
            event.src_path.extension() == ".marker" && is_path_under_any(event.src_path, {folder_});
        if (!is_marker) return {};
        claimed.record(paths);
        std::lock_guard lock(mutex_);
        current_notices_ = notices_on_claim_;
        return {.notices = current_notices_, .is_claimed = true};
    }
    NoticeTuple get_notices() override {
        std::lock_guard lock(mutex_);
        return current_notices_;
    }
    std::vector<std::filesystem::path> local_dirs_to_watch() const override { return {folder_}; }

    void set_notices_on_claim(NoticeTuple notices) {
        std::lock_guard lock(mutex_);
        notices_on_claim_ = std::move(notices);
    }

    RecordedCalls<PathSet> claimed;

  private:
    std::filesystem::path folder_;
    std::mutex mutex_;
    NoticeTuple notices_on_claim_;
    NoticeTuple current_notices_;
};

struct BatchPending {
    PathBatchByTag batch;
};
struct BatchComplete {
    PathBatchByTag batch;
    std::vector<LocalSyncNonPausingNoticeUnion> nonpause_notices;
    LocalSyncPathBatchSchedulerStatus prior_status;
};
struct HandlingPaused {
    std::vector<std::string> pending_tags;
    std::vector<LocalSyncNonPausingNoticeUnion> nonpause_notices;
    std::vector<LocalSyncNoticeOfPause> pause_notices;
};

// Records every outcome, each kind on its own; `on_batch_complete` fails while `failing_completions`
// is above zero.
class RecordingLifecycleCallbacks : public BatchLifecycleCallbacks {
  public:
    void on_new_batch_pending(const PathBatchByTag& path_batch_by_tag) override {
        pending.record({path_batch_by_tag});
    }
    void on_batch_complete(const PathBatchByTag& path_batch_by_tag,
                           const std::vector<LocalSyncNonPausingNoticeUnion>& nonpause_notices,
                           LocalSyncPathBatchSchedulerStatus prior_status) override {
        completed.record({path_batch_by_tag, nonpause_notices, prior_status});
        if (failing_completions > 0) {
            --failing_completions;
            throw std::runtime_error("the messenger failed");
        }
    }
    void on_handling_paused(const std::vector<std::string>& pending_reconciler_tags,
                            const std::vector<LocalSyncNonPausingNoticeUnion>& nonpause_notices,
                            const std::vector<LocalSyncNoticeOfPause>& pause_notices) override {
        paused.record({pending_reconciler_tags, nonpause_notices, pause_notices});
    }

    RecordedCalls<BatchPending> pending;
    RecordedCalls<BatchComplete> completed;
    RecordedCalls<HandlingPaused> paused;
    std::atomic<int> failing_completions = 0;
};

}  // namespace drovanel::test
