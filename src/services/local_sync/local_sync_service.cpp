#include "services/local_sync/local_sync_service.hpp"

#include "core/errors/assertion_error.hpp"

namespace drovanel {

std::vector<LocalSyncNoticeUnion> LocalSyncSessionState::notices() const {
    if (!last_sent_message) return {};
    return std::visit(
        [](const auto& message) -> std::vector<LocalSyncNoticeUnion> {
            if constexpr (requires { message.all_notices(); }) {
                return message.all_notices();
            } else {
                return {};
            }
        },
        *last_sent_message);
}

LocalSyncHighLevelStatus LocalSyncSessionState::high_level_status() const {
    using Scheduler = LocalSyncPathBatchSchedulerStatus;
    if (observer_lifecycle == ObserverLifecycle::STOPPING ||
        observer_lifecycle == ObserverLifecycle::STOPPED || scheduler_status == Scheduler::STOPPING)
        return LocalSyncHighLevelStatus::STOPPED;
    switch (scheduler_status) {
        case Scheduler::PAUSED_ON_KNOWN_NOTICE:
        case Scheduler::PAUSED_ON_UNEXPECTED_EXCEPTION:
            return LocalSyncHighLevelStatus::PAUSED;
        case Scheduler::IDLE:
        case Scheduler::HANDLING_PENDING:
        case Scheduler::RECONCILING:
            return LocalSyncHighLevelStatus::ACTIVE;
        case Scheduler::STOPPING:
            break;
    }
    throw AssertionError("Unexpected scheduler status of a running local sync session");
}

}  // namespace drovanel
