#pragma once

// What a pairing session published to its task, for the local sync tests.

#include <chrono>
#include <vector>

#include "services/task_service/task_service.hpp"

namespace drovanel::test {

inline bool is_local_sync_message(const AnyMessage& message) {
    return message.holds<LocalSyncSetupStartedMessage>() || message.holds<LocalSyncSetupProgressMessage>() ||
           message.holds<LocalSyncSetupAndEnabledMessage>() ||
           message.holds<LocalSyncUpdatePendingMessage>() ||
           message.holds<LocalSyncUpdateCompletedMessage>() ||
           message.holds<LocalSyncUpdatePausedMessage>() || message.holds<LocalSyncDisabledMessage>();
}

// The local-sync messages on the subscription, in order: those already there, or with
// `is_waiting_for_more` every one until none has come for a second.
inline std::vector<AnyMessage> local_sync_messages(TaskSubscription& subscription,
                                                   bool is_waiting_for_more = false) {
    using namespace std::chrono_literals;
    std::vector<AnyMessage> found;
    while (auto message =
               is_waiting_for_more ? subscription.queue().get(1s) : subscription.queue().get_nowait()) {
        if (is_local_sync_message(*message)) found.push_back(*message);
    }
    return found;
}

}  // namespace drovanel::test
