#include "services/local_sync/sync_session.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace drovanel {

// A thread still running after the stop, or one that ended by a failure, fails the clean-up; the
// observer and the group are stopped all the same.
TEST(SessionThreadCleanup, ThreadsStillAliveOrFailedAreNamedInTheObserverCleanupError) {
    test::TempDir folder;
    auto group = std::make_shared<ConcurrencyGroup>("local_sync_session_for_tsk_test");
    ConcurrencyGroupController controller(group);
    controller.start();
    SlightlySaferObserver observer(*group, "local_sync_observer");
    observer.schedule([](const FileSystemEvent&) {}, folder.path(), local_sync_watch_options());
    observer.start();

    auto release = std::make_shared<Event>();
    std::vector<std::shared_ptr<ObservableThread>> threads = {
        std::make_shared<ObservableThread>([] {}, ObservableThreadOptions{.name = "quiet"}),
        // Ignores every stop: only the test lets it go.
        std::make_shared<ObservableThread>([release] { release->wait(); },
                                           ObservableThreadOptions{.name = "stubborn"}),
        std::make_shared<ObservableThread>([] { throw std::runtime_error("broken pipe"); },
                                           ObservableThreadOptions{.name = "failing"}),
        // Never started (health checking off leaves none such, but a failed start can).
        std::make_shared<ObservableThread>([] {}, ObservableThreadOptions{.name = "unstarted"}),
    };
    for (std::size_t index = 0; index < 3; ++index) threads[index]->start();

    const TaskID task_id;
    try {
        clean_up_session_threads(controller, observer, threads, task_id);
        ADD_FAILURE() << "no clean-up error";
    } catch (const SyncCleanupError& error) {
        EXPECT_EQ(error.base_message(),
                  "some background threads encountered errors during run or did not stop cleanly "
                  "exited=[quiet, unstarted], failed=[stubborn, failing]!");
        EXPECT_EQ(error.cleanup_step(), "observer_cleanup");
        EXPECT_EQ(error.task_id(), task_id);
    }
    EXPECT_EQ(observer.lifecycle(), ObserverLifecycle::STOPPED);
    EXPECT_TRUE(group->shutdown_event()->is_set());
    release->set();
    threads[1]->join();
}

}  // namespace drovanel
