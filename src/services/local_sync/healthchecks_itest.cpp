#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/local_sync/environment_watcher.hpp"
#include "services/local_sync/healthchecks.hpp"
#include "services/local_sync/observer.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_test_environment.hpp"
#include "test_support/local_sync_participants.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace healthchecks_itest_detail {

using namespace std::chrono_literals;

// Short heartbeats: a dead watcher shows within seconds.
constexpr HealthCheckTimings kTimings{.interval = Seconds(1.0), .max_round_trip_wait = Seconds(1.0)};
// A pause is due about two intervals after the watcher died; the rest is slack for a loaded machine.
constexpr auto kPauseLimit = 15s;

// A pairing session's health half on the real observer, scheduler and in-container watcher.
class Session {
  public:
    // `own_stop_event`: the heartbeats outlive the observer (to see what a dead observer looks like).
    Session(DockerEnvironment& environment, bool has_own_stop_event = false) {
        group.enter();
        checker = LocalSyncHealthChecker::build(has_own_stop_event
                                                    ? std::make_shared<Event>()
                                                    : std::shared_ptr<MutableEvent>(observer.stopped_event()),
                                                environment, kTimings, local_folder.path() / "healthchecks");
        scheduler.emplace(observer.threading_context(), group, callbacks,
                          LocalSyncPathBatchScheduler::Reconcilers{}, checker, Seconds(0.05), Seconds(1.0));
        register_batch_scheduler_with_observer(observer, *scheduler);
        hook = hook_environment_watcher_into_observer_queue(
            observer, environment, scheduler->top_level_environment_dirs_to_register());
        observer.start();
        group.start_thread(hook.thread, false);
        EXPECT_TRUE(hook.wait_until_ready(Seconds(30.0)));
        for (const auto& thread : checker->background_threads()) group.start_thread(thread, false);
    }
    ~Session() {
        observer.ensure_stopped("test");
        checker->local_checker().stop_event()->set();
        observer.join();
        for (const auto& thread : checker->background_threads()) thread->join(Seconds(30.0));
        hook.thread->join(Seconds(30.0));
        scheduler.reset();
        group.exit();
    }

    // Both sides have completed checks and are healthy.
    bool wait_until_healthy() const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto local = checker->local_checker().latest_status();
            const auto agent = checker->environment_checker().latest_status();
            if (local && agent && local->severity() == Severity::ALL_OK &&
                agent->severity() == Severity::ALL_OK && !local->latest_successes.empty() &&
                !agent->latest_successes.empty()) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Whether the session paused on a notice of the health checker whose reason begins with `prefix`.
    bool wait_for_pause(const std::string& prefix) const {
        return callbacks->paused.wait_for(
            [&](const test::HandlingPaused& paused) {
                for (const auto& notice : paused.pause_notices) {
                    if (notice.source_tag == HEALTHCHECK_TAG && notice.reason.starts_with(prefix))
                        return true;
                }
                return false;
            },
            kPauseLimit);
    }

    ConcurrencyGroup group{"healthchecks_itest"};
    test::TempDir local_folder;
    SlightlySaferObserver observer{group, "local_sync_observer", Seconds(0.1)};
    std::shared_ptr<test::RecordingLifecycleCallbacks> callbacks =
        std::make_shared<test::RecordingLifecycleCallbacks>();
    std::shared_ptr<LocalSyncHealthChecker> checker;
    std::optional<LocalSyncPathBatchScheduler> scheduler;
    EnvironmentWatcherHook hook;
};

class HealthCheckerTest : public test::DockerEngineTest {
  protected:
    void SetUp() override {
        DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        container_ = std::make_unique<test::TestDockerEnvironment>(ServerPortByName{}, true);
    }

    std::unique_ptr<test::TestDockerEnvironment> container_;
};

}  // namespace healthchecks_itest_detail

using healthchecks_itest_detail::HealthCheckerTest;
using healthchecks_itest_detail::Session;

TEST_F(HealthCheckerTest, AKilledWatcherInTheContainerPausesTheSession) {
    Session session(**container_);
    ASSERT_TRUE(session.wait_until_healthy());
    EXPECT_EQ(session.callbacks->paused.count(), 0U);
    container_->run_script(
        "for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" = inotifywait ] && kill ${p#/proc/}; "
        "done; true",
        true);
    EXPECT_TRUE(session.wait_for_pause("Agent watcher disconnected, status=DISCONNECTED: "));
    EXPECT_EQ(session.checker->local_checker().latest_status()->severity(), Severity::ALL_OK);
}

TEST_F(HealthCheckerTest, AStoppedContainerPausesTheSession) {
    Session session(**container_);
    ASSERT_TRUE(session.wait_until_healthy());
    run_blocking({"docker", "stop", "-t", "0", container_->container_id()});
    EXPECT_TRUE(session.wait_for_pause("Agent watcher disconnected, status=DISCONNECTED: "));
}

TEST_F(HealthCheckerTest, AStoppedObserverDisconnectsBothSidesLocalFirst) {
    Session session(**container_, true);
    ASSERT_TRUE(session.wait_until_healthy());
    session.observer.ensure_stopped("test");
    const auto deadline = std::chrono::steady_clock::now() + healthchecks_itest_detail::kPauseLimit;
    NoticeTuple notices;
    while (notices.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        notices = session.checker->get_notices();
    }
    ASSERT_EQ(notices.size(), 2U);
    EXPECT_TRUE(std::get<LocalSyncNoticeOfPause>(notices[0])
                    .reason.starts_with("Local watcher disconnected, status="));
    EXPECT_TRUE(std::get<LocalSyncNoticeOfPause>(notices[1])
                    .reason.starts_with("Agent watcher disconnected, status="));
}

}  // namespace drovanel
