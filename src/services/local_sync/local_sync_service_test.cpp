#include "services/local_sync/local_sync_service.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/models/enum.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel {
namespace {

TEST(LocalSyncSessionState, HighLevelStatusIsStoppedBeforePausedBeforeActive) {
    using Scheduler = LocalSyncPathBatchSchedulerStatus;
    using Status = LocalSyncHighLevelStatus;
    struct Row {
        ObserverLifecycle observer;
        Scheduler scheduler;
        Status expected;
    };
    const std::vector<Row> rows = {
        {ObserverLifecycle::RUNNING, Scheduler::IDLE, Status::ACTIVE},
        {ObserverLifecycle::RUNNING, Scheduler::HANDLING_PENDING, Status::ACTIVE},
        {ObserverLifecycle::RUNNING, Scheduler::RECONCILING, Status::ACTIVE},
        {ObserverLifecycle::RUNNING, Scheduler::PAUSED_ON_KNOWN_NOTICE, Status::PAUSED},
        {ObserverLifecycle::RUNNING, Scheduler::PAUSED_ON_UNEXPECTED_EXCEPTION, Status::PAUSED},
        {ObserverLifecycle::RUNNING, Scheduler::STOPPING, Status::STOPPED},
        {ObserverLifecycle::STOPPING, Scheduler::PAUSED_ON_KNOWN_NOTICE, Status::STOPPED},
        {ObserverLifecycle::STOPPED, Scheduler::IDLE, Status::STOPPED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(enum_text(row.observer)) + " " + std::string(enum_text(row.scheduler)));
        LocalSyncSessionState state;
        state.observer_lifecycle = row.observer;
        state.scheduler_status = row.scheduler;
        EXPECT_EQ(state.high_level_status(), row.expected);
    }
}

TEST(LocalSyncSessionState, NoticesComeFromTheLastUpdateMessageOnly) {
    LocalSyncSessionState state;
    EXPECT_TRUE(state.notices().empty());
    LocalSyncUpdatePendingMessage pending;
    pending.nonpause_notices = {LocalSyncNoticeOfWarning{}};
    state.last_sent_message = pending;
    EXPECT_EQ(state.notices().size(), 1U);
    state.last_sent_message = LocalSyncDisabledMessage{};
    EXPECT_TRUE(state.notices().empty());
}

}  // namespace
}  // namespace drovanel
