#pragma once

// How a pairing session tells the task what it is doing: one local-sync message per set-up step and
// per batch outcome, each stored through the task service in a transaction of its own (so the
// frontend sees it at once), and its analytics event. Once the session's stop event is set nothing
// more is sent.
//
//   auto messenger = std::make_shared<SyncUpdateMessenger>(info, data_model_service, task_service);
//   messenger->on_setup_update(LocalSyncSetupStep::VALIDATE_GIT_STATE_SAFETY);
//   messenger->set_stop_event(observer.stopped_event());
//   LocalSyncPathBatchScheduler scheduler(..., messenger, ...);

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/analytics/posthog_events.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/threads/events.hpp"
#include "services/local_sync/local_sync_service.hpp"
#include "services/local_sync/path_batch_scheduler.hpp"

namespace drovanel {

// The analytics event of a local-sync message; none for the messages that are not tracked.
std::optional<analytics::DrovanelPosthogEvent> local_sync_posthog_event_for(
    const LocalSyncSentMessage& message);
// Sends that event with the message as its payload, when the message is tracked.
void emit_local_sync_posthog_event_if_tracked(const TaskID& task_id, const LocalSyncSentMessage& message);

// The number of distinct paths over all tags of a batch.
std::size_t changed_path_count(const PathBatchByTag& path_batch_by_tag);

class SyncUpdateMessenger : public BatchLifecycleCallbacks {
  public:
    SyncUpdateMessenger(SyncSessionInfo info, std::shared_ptr<DataModelService> data_model_service,
                        std::shared_ptr<TaskService> task_service);

    const SyncSessionInfo& info() const { return info_; }
    // The session's stop event (its observer's), set once the observer exists.
    void set_stop_event(std::shared_ptr<const ReadOnlyEvent> stop_event);
    std::optional<LocalSyncSentMessage> last_sent_message() const;

    void on_setup_update(LocalSyncSetupStep next_step);
    void on_setup_complete();
    void on_new_batch_pending(const PathBatchByTag& path_batch_by_tag) override;
    void on_batch_complete(const PathBatchByTag& path_batch_by_tag,
                           const std::vector<LocalSyncNonPausingNoticeUnion>& nonpause_notices,
                           LocalSyncPathBatchSchedulerStatus prior_status) override;
    void on_handling_paused(const std::vector<std::string>& pending_reconciler_tags,
                            const std::vector<LocalSyncNonPausingNoticeUnion>& nonpause_notices,
                            const std::vector<LocalSyncNoticeOfPause>& pause_notices) override;

    // Dropped after the stop event; a failure to store it propagates to the caller.
    void send_message(const LocalSyncSentMessage& message);

  private:
    SyncSessionInfo info_;
    std::shared_ptr<DataModelService> data_model_service_;
    std::shared_ptr<TaskService> task_service_;
    mutable std::mutex lock_;
    std::shared_ptr<const ReadOnlyEvent> stop_event_;
    std::optional<LocalSyncSentMessage> last_sent_message_;
};

// Owns a session's child concurrency group: `start` enters it and keeps it entered; `stop` shuts it
// down (its children first) and leaves it, which joins its threads and processes.
class ConcurrencyGroupController {
  public:
    explicit ConcurrencyGroupController(std::shared_ptr<ConcurrencyGroup> group) : group_(std::move(group)) {}

    ConcurrencyGroup& group() const { return *group_; }
    const std::shared_ptr<ConcurrencyGroup>& shared_group() const { return group_; }
    void start();
    // Once only; later calls do nothing. The group's exit failure propagates.
    void stop();

  private:
    std::shared_ptr<ConcurrencyGroup> group_;
    bool is_entered_ = false;
};

}  // namespace drovanel
