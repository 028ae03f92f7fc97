#include "services/local_sync/sync_update_messenger.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/analytics/posthog.hpp"
#include "core/log/log.hpp"
#include "interfaces/messages/message_unions.hpp"

namespace drovanel {
namespace {

using analytics::DrovanelPosthogEvent;

struct PosthogEventFor {
    std::optional<DrovanelPosthogEvent> operator()(const LocalSyncSetupStartedMessage&) const {
        return DrovanelPosthogEvent::LOCAL_SYNC_SETUP_STARTED;
    }
    std::optional<DrovanelPosthogEvent> operator()(const LocalSyncSetupProgressMessage&) const { return {}; }
    std::optional<DrovanelPosthogEvent> operator()(const LocalSyncSetupAndEnabledMessage&) const {
        return DrovanelPosthogEvent::LOCAL_SYNC_SETUP_AND_ENABLED;
    }
    std::optional<DrovanelPosthogEvent> operator()(const LocalSyncUpdatePendingMessage&) const { return {}; }
    std::optional<DrovanelPosthogEvent> operator()(const LocalSyncUpdateCompletedMessage&) const {
        return DrovanelPosthogEvent::LOCAL_SYNC_UPDATE_COMPLETED;
    }
    std::optional<DrovanelPosthogEvent> operator()(const LocalSyncUpdatePausedMessage&) const {
        return DrovanelPosthogEvent::LOCAL_SYNC_UPDATE_PAUSED;
    }
    std::optional<DrovanelPosthogEvent> operator()(const LocalSyncDisabledMessage&) const {
        return DrovanelPosthogEvent::LOCAL_SYNC_DISABLED;
    }
};

std::set<std::string> pause_source_tags(const LocalSyncUpdatePausedMessage& message) {
    std::set<std::string> tags;
    for (const auto& notice : message.pause_notices) tags.insert(notice.source_tag);
    return tags;
}

// A pause that repeats the previous one's sources is news to the task but not to analytics.
bool is_analytics_worthy(const LocalSyncSentMessage& message,
                         const std::optional<LocalSyncSentMessage>& previous) {
    const auto* paused = std::get_if<LocalSyncUpdatePausedMessage>(&message);
    const auto* previous_paused = previous ? std::get_if<LocalSyncUpdatePausedMessage>(&*previous) : nullptr;
    return paused == nullptr || previous_paused == nullptr ||
           pause_source_tags(*paused) != pause_source_tags(*previous_paused);
}

// Python's tuple form, which the description has always used: ('a',) for one, ('a', 'b') for two.
std::string tuple_text(const std::vector<std::string>& tags) {
    std::vector<std::string> quoted;
    quoted.reserve(tags.size());
    for (const auto& tag : tags) quoted.push_back("'" + tag + "'");
    return fmt::format("({}{})", fmt::join(quoted, ", "), tags.size() == 1 ? "," : "");
}

}  // namespace

std::optional<DrovanelPosthogEvent> local_sync_posthog_event_for(const LocalSyncSentMessage& message) {
    return std::visit(PosthogEventFor{}, message);
}

void emit_local_sync_posthog_event_if_tracked(const TaskID& task_id, const LocalSyncSentMessage& message) {
    const auto name = local_sync_posthog_event_for(message);
    if (!name) return;
    std::visit(
        [&](const auto& payload) {
            using Payload = std::decay_t<decltype(payload)>;
            analytics::emit_posthog_event(
                analytics::PosthogEventModel<Payload>{.name = *name,
                                                      .component = analytics::ProductComponent::LOCAL_SYNC,
                                                      .task_id = task_id.str(),
                                                      .payload = payload});
        },
        message);
}

std::size_t changed_path_count(const PathBatchByTag& path_batch_by_tag) {
    PathSet all;
    for (const auto& tagged : path_batch_by_tag) all.insert(tagged.paths.begin(), tagged.paths.end());
    return all.size();
}

SyncUpdateMessenger::SyncUpdateMessenger(SyncSessionInfo info,
                                         std::shared_ptr<DataModelService> data_model_service,
                                         std::shared_ptr<TaskService> task_service)
    : info_(std::move(info)),
      data_model_service_(std::move(data_model_service)),
      task_service_(std::move(task_service)) {}

void SyncUpdateMessenger::set_stop_event(std::shared_ptr<const ReadOnlyEvent> stop_event) {
    const std::lock_guard lock(lock_);
    stop_event_ = std::move(stop_event);
}

std::optional<LocalSyncSentMessage> SyncUpdateMessenger::last_sent_message() const {
    const std::lock_guard lock(lock_);
    return last_sent_message_;
}

void SyncUpdateMessenger::on_setup_update(LocalSyncSetupStep next_step) {
    LocalSyncSetupProgressMessage message;
    message.next_step = next_step;
    send_message(message);
}

void SyncUpdateMessenger::on_setup_complete() {
    send_message(LocalSyncSetupAndEnabledMessage{});
}

void SyncUpdateMessenger::on_new_batch_pending(const PathBatchByTag& path_batch_by_tag) {
    LocalSyncUpdatePendingMessage message;
    message.event_description =
        fmt::format("New batch pending (changed_path_count={})", changed_path_count(path_batch_by_tag));
    send_message(message);
}

void SyncUpdateMessenger::on_batch_complete(
    const PathBatchByTag& path_batch_by_tag,
    const std::vector<LocalSyncNonPausingNoticeUnion>& nonpause_notices,
    LocalSyncPathBatchSchedulerStatus prior_status) {
    const std::size_t count = changed_path_count(path_batch_by_tag);
    LocalSyncUpdateCompletedMessage message;
    message.nonpause_notices = nonpause_notices;
    if (prior_status == LocalSyncPathBatchSchedulerStatus::PAUSED_ON_KNOWN_NOTICE) {
        message.event_description =
            fmt::format("Resuming after resolving known notices (changed_path_count={})", count);
        message.is_resumption = true;
    } else if (prior_status == LocalSyncPathBatchSchedulerStatus::PAUSED_ON_UNEXPECTED_EXCEPTION) {
        message.event_description =
            fmt::format("Resuming after resolving unexpected exceptions (changed_path_count={})", count);
        message.is_resumption = true;
    } else {
        message.event_description =
            fmt::format("Sending update local sync message (changed_path_count={})", count);
    }
    log::info("{}", *message.event_description);
    send_message(message);
}

void SyncUpdateMessenger::on_handling_paused(
    const std::vector<std::string>& pending_reconciler_tags,
    const std::vector<LocalSyncNonPausingNoticeUnion>& nonpause_notices,
    const std::vector<LocalSyncNoticeOfPause>& pause_notices) {
    send_message(
        LocalSyncUpdatePausedMessage::build(pause_notices, nonpause_notices,
                                            fmt::format("Paused due to notices (pending_reconciler_tags={})",
                                                        tuple_text(pending_reconciler_tags))));
}

void SyncUpdateMessenger::send_message(const LocalSyncSentMessage& message) {
    std::shared_ptr<const ReadOnlyEvent> stop_event;
    {
        const std::lock_guard lock(lock_);
        stop_event = stop_event_;
    }
    if (stop_event && stop_event->is_set()) {
        log::info("Not sending update message, sync session is stopped: {}",
                  std::visit([](const auto& sent) { return model_dump_json(sent); }, message));
        return;
    }
    data_model_service_->run_transaction(RequestID(), [&](DataModelTransaction& transaction) {
        std::visit(
            [&](const auto& sent) {
                task_service_->create_message(AnyMessage(sent), info_.task_id, transaction);
            },
            message);
    });
    bool is_worthy = false;
    {
        const std::lock_guard lock(lock_);
        is_worthy = is_analytics_worthy(message, last_sent_message_);
        last_sent_message_ = message;
    }
    if (is_worthy) emit_local_sync_posthog_event_if_tracked(info_.task_id, message);
}

void ConcurrencyGroupController::start() {
    group_->enter();
    is_entered_ = true;
}

void ConcurrencyGroupController::stop() {
    if (!std::exchange(is_entered_, false)) return;
    group_->shutdown();
    group_->exit();
}

}  // namespace drovanel
