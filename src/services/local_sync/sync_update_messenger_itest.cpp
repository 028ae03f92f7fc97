#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/local_sync/sync_update_messenger.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/fake_task_services.hpp"
#include "test_support/local_sync_messages.hpp"
#include "test_support/recording_posthog.hpp"
#include "test_support/task_services.hpp"

namespace drovanel {
namespace sync_update_messenger_itest_detail {

using namespace std::chrono_literals;

// A stored task whose published messages the test reads, on each database.
class SyncUpdateMessengerTest : public test::DatabaseTest {
  protected:
    static void SetUpTestSuite() { test::use_temporary_data_folder(); }

    void SetUp() override {
        test::DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        services.emplace(
            folder.path(),
            ServiceCollectionForTask{.config_service = std::make_shared<test::FakeConfigService>(),
                                     .project_service = std::make_shared<test::FakeProjectService>()},
            url());
    }

    std::shared_ptr<SyncUpdateMessenger> messenger(const Task& task) const {
        return std::make_shared<SyncUpdateMessenger>(SyncSessionInfo{.task_id = task.object_id,
                                                                     .project_id = task.project_id,
                                                                     .sync_name = "drovanel-p-t",
                                                                     .sync_branch = "feature/x",
                                                                     .original_branch = "main"},
                                                     services->data_model, services->task_service);
    }

    test::TempDir folder;
    std::optional<test::TaskServices<>> services;
};

LocalSyncNoticeOfPause pause(const std::string& tag, const std::string& reason) {
    return LocalSyncNoticeOfPause{{.source_tag = tag, .reason = reason}};
}

}  // namespace sync_update_messenger_itest_detail

using sync_update_messenger_itest_detail::pause;
using sync_update_messenger_itest_detail::SyncUpdateMessengerTest;

TEST_P(SyncUpdateMessengerTest, CallbacksPublishDescribedMessagesAndTrackEachNewPause) {
    test::RecordingPosthog posthog;
    services->run([&] {
        const Task task = services->store_task();
        auto subscription = services->task_service->subscribe_to_task(task.object_id);
        while (subscription.queue().get_nowait()) {
        }
        auto sent = messenger(task);
        // Two tags share one path: it counts once.
        const PathBatchByTag batch = {{"local_git_sync", {"/repo/.git/refs/heads/feature/x", "/repo/a"}},
                                      {"local_filetree_sync", {"/repo/a", "/code/b"}}};
        const LocalSyncNoticeOfWarning warning{{.source_tag = "local_sync_healthcheck", .reason = "slow"}};
        sent->on_setup_update(LocalSyncSetupStep::VALIDATE_GIT_STATE_SAFETY);
        sent->on_setup_complete();
        sent->on_new_batch_pending(batch);
        sent->on_batch_complete(batch, {warning}, LocalSyncPathBatchSchedulerStatus::RECONCILING);
        sent->on_handling_paused({"local_git_sync", "local_filetree_sync"}, {},
                                 {pause("local_git_state_guardian", "a")});
        // The same source again: a message, no event.
        sent->on_handling_paused({"local_filetree_sync"}, {}, {pause("local_git_state_guardian", "b")});
        sent->on_handling_paused({}, {}, {pause("local_filetree_sync", "c")});
        sent->on_batch_complete(batch, {}, LocalSyncPathBatchSchedulerStatus::PAUSED_ON_KNOWN_NOTICE);
        sent->on_batch_complete({}, {}, LocalSyncPathBatchSchedulerStatus::PAUSED_ON_UNEXPECTED_EXCEPTION);

        const auto messages = test::local_sync_messages(subscription, true);
        ASSERT_EQ(messages.size(), 9u);
        EXPECT_EQ(messages[0].get_if<LocalSyncSetupProgressMessage>()->next_step,
                  LocalSyncSetupStep::VALIDATE_GIT_STATE_SAFETY);
        EXPECT_TRUE(messages[1].holds<LocalSyncSetupAndEnabledMessage>());
        EXPECT_EQ(messages[2].get_if<LocalSyncUpdatePendingMessage>()->event_description,
                  "New batch pending (changed_path_count=3)");
        const auto* completed = messages[3].get_if<LocalSyncUpdateCompletedMessage>();
        EXPECT_EQ(completed->event_description, "Sending update local sync message (changed_path_count=3)");
        EXPECT_FALSE(completed->is_resumption);
        EXPECT_EQ(completed->nonpause_notices, std::vector<LocalSyncNonPausingNoticeUnion>{warning});
        struct Paused {
            std::size_t index;
            std::string description;
        };
        for (const Paused& row :
             {Paused{4,
                     "Paused due to notices (pending_reconciler_tags=('local_git_sync', "
                     "'local_filetree_sync'))"},
              Paused{5, "Paused due to notices (pending_reconciler_tags=('local_filetree_sync',))"},
              Paused{6, "Paused due to notices (pending_reconciler_tags=())"}}) {
            SCOPED_TRACE(row.index);
            const auto* paused = messages[row.index].get_if<LocalSyncUpdatePausedMessage>();
            ASSERT_NE(paused, nullptr);
            EXPECT_EQ(paused->event_description, row.description);
        }
        const auto* resumed_known = messages[7].get_if<LocalSyncUpdateCompletedMessage>();
        EXPECT_EQ(resumed_known->event_description,
                  "Resuming after resolving known notices (changed_path_count=3)");
        EXPECT_TRUE(resumed_known->is_resumption);
        const auto* resumed_unexpected = messages[8].get_if<LocalSyncUpdateCompletedMessage>();
        EXPECT_EQ(resumed_unexpected->event_description,
                  "Resuming after resolving unexpected exceptions (changed_path_count=0)");
        EXPECT_TRUE(resumed_unexpected->is_resumption);

        std::vector<std::string> event_names;
        for (const auto& event : posthog.events()) {
            if (event.event.rfind("local_sync", 0) == 0) event_names.push_back(event.event);
        }
        EXPECT_EQ(event_names,
                  (std::vector<std::string>{"local_sync_setup_and_enabled", "local_sync_update_completed",
                                            "local_sync_update_paused", "local_sync_update_paused",
                                            "local_sync_update_completed", "local_sync_update_completed"}));
        const auto paused_events = posthog.events_named("local_sync_update_paused");
        ASSERT_EQ(paused_events.size(), 2u);
        EXPECT_EQ(paused_events[0].properties["task_id"], task.object_id.str());
        EXPECT_EQ(paused_events[0].properties["component"], "local_sync");
        EXPECT_EQ(paused_events[0].properties["payload"]["pause_notices"][0]["reason"], "a");
        EXPECT_EQ(paused_events[1].properties["payload"]["pause_notices"][0]["reason"], "c");
    });
}

TEST_P(SyncUpdateMessengerTest, NothingIsSentOnceTheStopEventIsSet) {
    test::RecordingPosthog posthog;
    services->run([&] {
        const Task task = services->store_task();
        auto subscription = services->task_service->subscribe_to_task(task.object_id);
        while (subscription.queue().get_nowait()) {
        }
        auto sent = messenger(task);
        auto stop = std::make_shared<Event>();
        sent->set_stop_event(stop);
        sent->on_setup_complete();
        stop->set();
        sent->on_new_batch_pending({{"local_filetree_sync", {"/repo/a"}}});
        sent->on_handling_paused({}, {}, {pause("local_filetree_sync", "c")});

        const auto messages = test::local_sync_messages(subscription, true);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0].holds<LocalSyncSetupAndEnabledMessage>());
        ASSERT_TRUE(sent->last_sent_message().has_value());
        EXPECT_TRUE(std::holds_alternative<LocalSyncSetupAndEnabledMessage>(*sent->last_sent_message()));
        EXPECT_TRUE(posthog.events_named("local_sync_update_paused").empty());
    });
}

INSTANTIATE_TEST_SUITE_P(Backends, SyncUpdateMessengerTest,
                         ::testing::Values(test::DatabaseBackend::SQLITE_FILE,
                                           test::DatabaseBackend::POSTGRESQL),
                         test::database_backend_name);

}  // namespace drovanel
