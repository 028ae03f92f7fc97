#include "services/local_sync/path_batch_scheduler.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/errors/assertion_error.hpp"
#include "services/local_sync/observer.hpp"
#include "test_support/files.hpp"
#include "test_support/local_sync_participants.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace drovanel {
namespace path_batch_scheduler_test_detail {

namespace fs = std::filesystem;
using Status = LocalSyncPathBatchSchedulerStatus;
using test::RecordingReconciler;

constexpr Seconds kDebounce{0.05};
constexpr Seconds kMaxDebounce{1.0};

void write(const fs::path& path, const std::string& text = "x") {
    std::ofstream(path) << text;
}

LocalSyncNoticeOfPause pause_notice(std::string source_tag, std::string reason) {
    return {{.source_tag = std::move(source_tag), .reason = std::move(reason)}};
}

struct SessionOptions {
    std::vector<std::string> reconcilers = {"a", "b"};
    Seconds debounce = kDebounce;
    Seconds max_debounce = kMaxDebounce;
    bool with_health_check = false;
    // Holds the observer's reading of the kernel's queue.
    std::function<void()> before_read;
};

// A session on real folders: `a`, `b` and `c` under a temporary folder, a reconciler per name given,
// each taking the paths below its own folder, and a marker health check on `heartbeat`. The real
// observer hands the scheduler its events once `start()` ran.
class Session {
  public:
    explicit Session(SessionOptions options = {}) {
        for (const char* name : {"a", "b", "c", "heartbeat"}) fs::create_directories(dir.path() / name);
        group.enter();
        for (const auto& name : options.reconcilers) {
            reconcilers.push_back(std::make_shared<RecordingReconciler>(name, dir.path() / name));
        }
        if (options.with_health_check) {
            health = std::make_shared<test::MarkerHealthCheck>("heartbeat", dir.path() / "heartbeat");
        }
        scheduler.emplace(observer.threading_context(), group, callbacks,
                          LocalSyncPathBatchScheduler::Reconcilers(reconcilers.begin(), reconcilers.end()),
                          health, options.debounce, options.max_debounce);
        if (!options.before_read) {
            register_batch_scheduler_with_observer(observer, *scheduler);
            return;
        }
        WatchOptions watch = local_sync_watch_options();
        watch.before_read = options.before_read;
        observer.schedule([this](const FileSystemEvent& event) { scheduler->on_any_event(event); },
                          dir.path(), watch);
    }
    ~Session() {
        observer.stop();
        scheduler.reset();
        group.shutdown();
        group.exit();
    }

    void start() { observer.start(); }
    fs::path path(const std::string& relative) const { return dir.path() / relative; }
    RecordingReconciler& reconciler(std::size_t index) { return *reconcilers.at(index); }

    test::TempDir dir;
    ConcurrencyGroup group{"local_sync_scheduler_test"};
    SlightlySaferObserver observer{group, "local_sync_observer"};
    std::vector<std::shared_ptr<RecordingReconciler>> reconcilers;
    std::shared_ptr<test::MarkerHealthCheck> health;
    std::shared_ptr<test::RecordingLifecycleCallbacks> callbacks =
        std::make_shared<test::RecordingLifecycleCallbacks>();
    std::optional<LocalSyncPathBatchScheduler> scheduler;
};

FileSystemEvent created(const fs::path& path) {
    return {.kind = FileSystemEventKind::CREATED, .src_path = path};
}

TEST(LocalSyncPathBatchScheduler, EachReconcilerGetsItsOwnPathsInOneBatchAnnouncedOnce) {
    // Long enough that every event of the writes below joins the first batch.
    Session session({.debounce = Seconds(0.5)});
    test::LogCapture log;
    session.start();
    write(session.path("a/one"));
    write(session.path("b/two"));
    write(session.path("c/three"));
    ASSERT_TRUE(session.callbacks->completed.wait_for_count(1));
    EXPECT_EQ(session.reconciler(0).calls.calls(),
              (std::vector<test::ReconcilerCall>{{.paths = {session.path("a/one")}}}));
    EXPECT_EQ(session.reconciler(1).calls.calls(),
              (std::vector<test::ReconcilerCall>{{.paths = {session.path("b/two")}}}));
    const auto completed = session.callbacks->completed.calls();
    EXPECT_EQ(completed.front().batch, (PathBatchByTag{{.tag = "a", .paths = {session.path("a/one")}},
                                                       {.tag = "b", .paths = {session.path("b/two")}}}));
    EXPECT_EQ(completed.front().prior_status, Status::RECONCILING);
    // Two files' creations and writes joined the batch; it was announced once.
    EXPECT_EQ(session.callbacks->pending.count(), 1U);
    EXPECT_TRUE(log.wait_for_message("LOCAL_SYNC.a.handle_path_changes", std::chrono::seconds(5)));
    EXPECT_TRUE(test::wait_until([&] { return session.scheduler->status() == Status::IDLE; }));
}

TEST(LocalSyncPathBatchScheduler, PathsNoReconcilerTakesStartNothing) {
    Session session;
    session.scheduler->on_any_event(created(session.path("c/three")));
    session.scheduler->on_any_event({.kind = FileSystemEventKind::OPENED, .src_path = session.path("a/one")});
    EXPECT_EQ(session.scheduler->status(), Status::IDLE);
    EXPECT_EQ(session.callbacks->pending.count(), 0U);
}

TEST(LocalSyncPathBatchScheduler, APauseNoticeHoldsEveryReconcilerAndItsEndRunsTheBatchAsARecovery) {
    Session session;
    session.reconciler(1).set_notices({pause_notice("b", "the repository is mid-merge")});
    session.start();
    write(session.path("a/one"));
    // Called at once and again after each interval.
    ASSERT_TRUE(session.callbacks->paused.wait_for_count(3));
    EXPECT_EQ(session.scheduler->status(), Status::PAUSED_ON_KNOWN_NOTICE);
    const auto paused = session.callbacks->paused.calls().front();
    EXPECT_EQ(paused.pending_tags, std::vector<std::string>{"a"});
    EXPECT_EQ(paused.pause_notices, std::vector{pause_notice("b", "the repository is mid-merge")});
    EXPECT_EQ(session.reconciler(0).calls.count(), 0U);
    EXPECT_EQ(session.callbacks->completed.count(), 0U);

    session.reconciler(1).set_notices({});
    ASSERT_TRUE(session.callbacks->completed.wait_for_count(1));
    EXPECT_EQ(session.reconciler(0).calls.calls(),
              (std::vector<test::ReconcilerCall>{
                  {.paths = {session.path("a/one")}, .is_recovering_from_pause = true}}));
    EXPECT_EQ(session.reconciler(1).calls.calls(),
              (std::vector<test::ReconcilerCall>{{.paths = {}, .is_recovering_from_pause = true}}));
    EXPECT_EQ(session.callbacks->completed.calls().front().prior_status, Status::PAUSED_ON_KNOWN_NOTICE);
}

TEST(LocalSyncPathBatchScheduler, AFailingMiddleReconcilerPausesWithItsTagAndIsLoggedOnceWhileItLasts) {
    Session session({.reconcilers = {"a", "b", "c"}});
    const std::string long_text(400, 'x');
    session.reconciler(1).set_before_handling([&] { throw std::runtime_error(long_text); });
    test::LogCapture log;
    session.start();
    write(session.path("a/one"));
    write(session.path("b/two"));
    write(session.path("c/three"));
    // The first reconciler runs once per attempt; the last never.
    ASSERT_TRUE(session.reconciler(0).calls.wait_for_count(3));
    EXPECT_EQ(session.reconciler(2).calls.count(), 0U);
    EXPECT_EQ(session.scheduler->status(), Status::PAUSED_ON_UNEXPECTED_EXCEPTION);
    const auto pause = session.callbacks->paused.calls().back().pause_notices;
    ASSERT_EQ(pause.size(), 1U);
    EXPECT_EQ(pause.front().source_tag, "b");
    EXPECT_EQ(pause.front().reason.size(), 300U);
    EXPECT_EQ(pause.front().reason, "b processing failure: " + std::string(275, 'x') + "...");
    EXPECT_EQ(session.observer.lifecycle(), ObserverLifecycle::RUNNING);
    std::size_t errors = 0;
    std::size_t continuations = 0;
    for (const auto& message : log.messages()) {
        errors += message.starts_with("local sync paused due to unexpected exception") ? 1 : 0;
        continuations += message.starts_with("local sync paused, unexpected exception continues") ? 1 : 0;
    }
    EXPECT_EQ(errors, 1U);
    EXPECT_GE(continuations, 1U);

    // Once it passes, the whole batch runs from the first reconciler, as a recovery.
    session.reconciler(1).set_before_handling({});
    ASSERT_TRUE(session.callbacks->completed.wait_for_count(1));
    EXPECT_EQ(session.reconciler(2).calls.calls(),
              (std::vector<test::ReconcilerCall>{
                  {.paths = {session.path("c/three")}, .is_recovering_from_pause = true}}));
    EXPECT_TRUE(test::wait_until([&] { return session.scheduler->status() == Status::IDLE; }));
}

TEST(LocalSyncPathBatchScheduler, NoticesRaisedByAReconcilerPauseWithItsPathsKeptForTheRetry) {
    const LocalSyncNoticeOfWarning warning{{.source_tag = "a", .reason = "a large file is skipped"}};
    const struct {
        const char* name;
        NoticeTuple raised;
        Status paused_status;
        std::string pause_reason;
    } cases[] = {
        {"a pause notice",
         {pause_notice("a", "a ref file is missing")},
         Status::PAUSED_ON_KNOWN_NOTICE,
         "a ref file is missing"},
        // No pause notice to show: the batch failed.
        {"warnings alone",
         {warning},
         Status::PAUSED_ON_UNEXPECTED_EXCEPTION,
         "a processing failure: a large file is skipped"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // The retry comes long after the status is read.
        // Declared before the session: its threads call the reconciler until the session ends.
        std::atomic<bool> is_raising = true;
        Session session({.debounce = Seconds(0.5)});
        session.reconciler(0).set_before_handling([&] {
            if (is_raising) throw NewNoticesInSyncHandlingError(each.raised);
        });
        session.start();
        write(session.path("a/one"));
        ASSERT_TRUE(session.callbacks->paused.wait_for_count(1));
        EXPECT_EQ(session.scheduler->status(), each.paused_status);
        EXPECT_EQ(session.callbacks->paused.calls().front().pause_notices,
                  std::vector{pause_notice("a", each.pause_reason)});
        EXPECT_EQ(session.callbacks->paused.calls().front().pending_tags, std::vector<std::string>{"a"});
        is_raising = false;
        ASSERT_TRUE(session.callbacks->completed.wait_for_count(1));
        EXPECT_EQ(session.reconciler(0).calls.calls().back().paths, std::vector{session.path("a/one")});
    }
}

TEST(LocalSyncPathBatchScheduler, TheFinalBatchWaitAnswersWhetherTheRunningBatchEndedInTime) {
    Event entered;
    Event released;
    Session session;
    session.reconciler(0).set_before_handling([&] {
        entered.set();
        released.wait(Seconds(60));
    });
    EXPECT_THROW(session.scheduler->wait_for_final_batch_for_graceful_shutdown(Seconds(1.0)), AssertionError);
    session.start();
    write(session.path("a/one"));
    ASSERT_TRUE(entered.wait(Seconds(60)));
    session.observer.stop();
    test::LogCapture log;
    EXPECT_FALSE(session.scheduler->wait_for_final_batch_for_graceful_shutdown(Seconds(0.05)));
    bool is_high = false;
    for (const auto& record : log.records()) {
        is_high = is_high || (record.level.no == log::kHighPriority.no &&
                              record.message.find("timeout after 0.05s") != std::string::npos);
    }
    EXPECT_TRUE(is_high);
    released.set();
    EXPECT_TRUE(session.scheduler->wait_for_final_batch_for_graceful_shutdown(Seconds(60.0)));
}

// Paths that arrive while a batch runs whose burst is past its maximum: without a fresh timer at the
// batch's end they would wait for an event that never comes.
TEST(LocalSyncPathBatchScheduler, PathsThatArriveDuringABatchRunSoonAfterItWithNoFurtherEvent) {
    // Declared before the session, which may still run a batch as it ends.
    Event entered;
    Event released;
    Session session({.max_debounce = Seconds(0.0)});
    session.reconciler(0).set_before_handling([&] {
        if (entered.is_set()) return;
        entered.set();
        released.wait(Seconds(60));
    });
    session.start();
    write(session.path("a/one"));
    ASSERT_TRUE(entered.wait(Seconds(60)));
    write(session.path("a/two"));
    // The last reconciler in order was asked about it: it is buffered for the next batch.
    ASSERT_TRUE(session.reconciler(1).asked.wait_for(
        [&](const fs::path& path) { return path == session.path("a/two"); }));
    released.set();
    ASSERT_TRUE(session.reconciler(0).calls.wait_for_count(2));
    EXPECT_EQ(session.reconciler(0).calls.calls().back().paths, std::vector{session.path("a/two")});
}

// An exception after the batch was taken leaves nothing to retry: the pause ends at the retry.
TEST(LocalSyncPathBatchScheduler, AFailureAfterTheBatchWasTakenDoesNotStayPaused) {
    Session session;
    session.callbacks->failing_completions = 1;
    session.start();
    write(session.path("a/one"));
    ASSERT_TRUE(session.callbacks->paused.wait_for_count(1));
    EXPECT_EQ(session.callbacks->paused.calls().front().pause_notices.front().source_tag,
              "on_batch_complete");
    EXPECT_TRUE(test::wait_until([&] { return session.scheduler->status() == Status::IDLE; }));
    EXPECT_EQ(session.reconciler(0).calls.count(), 1U);
}

TEST(LocalSyncPathBatchScheduler, TheHealthCheckClaimsItsMarkersAndItsNoticesPauseTheSession) {
    Session session({.with_health_check = true});
    session.health->set_notices_on_claim({pause_notice("heartbeat", "the container stopped answering")});
    session.start();
    write(session.path("heartbeat/1.marker"));
    ASSERT_TRUE(session.callbacks->paused.wait_for_count(1));
    EXPECT_EQ(session.scheduler->status(), Status::PAUSED_ON_KNOWN_NOTICE);
    EXPECT_EQ(session.callbacks->paused.calls().front().pause_notices,
              std::vector{pause_notice("heartbeat", "the container stopped answering")});
    // A marker with no notices ends the pause; the markers never reach a reconciler.
    session.health->set_notices_on_claim({});
    write(session.path("heartbeat/2.marker"));
    ASSERT_TRUE(test::wait_until([&] { return session.scheduler->status() == Status::IDLE; }));
    // Out of band, from the health check's own threads.
    session.health->flag_notices_out_of_band({pause_notice("heartbeat", "no heartbeat for 10s")});
    EXPECT_EQ(session.scheduler->status(), Status::PAUSED_ON_KNOWN_NOTICE);
    EXPECT_EQ(session.reconciler(0).calls.count() + session.reconciler(1).calls.count(), 0U);
}

TEST(LocalSyncPathBatchScheduler, LostEventsMakeTheNextBatchAFullPassOfEveryReconciler) {
    const long queue_length = std::stol(test::read_file("/proc/sys/fs/inotify/max_queued_events"));
    Event files_written;
    // The reading waits until more files are made than the kernel's queue holds events.
    Session session({.before_read = [&] { files_written.wait(Seconds(120)); }});
    test::LogCapture log;
    session.start();
    // Into the folder no reconciler takes: what reaches them is the full pass alone.
    for (long index = 0; index < queue_length + 1000; ++index)
        write(session.path(fmt::format("c/{}", index)));
    files_written.set();
    ASSERT_TRUE(session.callbacks->completed.wait_for_count(1));
    EXPECT_TRUE(test::wait_until([&] { return session.scheduler->status() == Status::IDLE; }));
    for (std::size_t index = 0; index < 2; ++index) {
        EXPECT_EQ(session.reconciler(index).calls.calls(),
                  (std::vector<test::ReconcilerCall>{{.paths = {}, .is_recovering_from_pause = true}}));
    }
    bool is_medium = false;
    for (const auto& record : log.records()) {
        is_medium = is_medium || (record.level.no == log::kMediumPriority.no &&
                                  record.message.find("overflowed") != std::string::npos);
    }
    EXPECT_TRUE(is_medium);
}

TEST(LocalSyncPathBatchScheduler, BadInputFailsWithAnAssertion) {
    test::TempDir dir;
    ConcurrencyGroup group{"local_sync_scheduler_test"};
    group.enter();
    auto context = std::make_shared<BundledThreadingContext>(std::make_shared<Event>());
    auto callbacks = std::make_shared<test::RecordingLifecycleCallbacks>();
    auto reconciler = [&](const std::string& tag) {
        return std::make_shared<RecordingReconciler>(tag, dir.path());
    };
    try {
        LocalSyncPathBatchScheduler scheduler(context, group, callbacks, {reconciler("a"), reconciler("a")});
        FAIL() << "duplicate tags accepted";
    } catch (const AssertionError& error) {
        EXPECT_EQ(std::string(error.message()), "tags must be unique");
    }
    auto health = std::make_shared<test::MarkerHealthCheck>("heartbeat", dir.path());
    LocalSyncPathBatchScheduler scheduler(context, group, callbacks, {reconciler("a")}, health);
    EXPECT_THROW(health->flag_notices_out_of_band.set_once([](const NoticeTuple&) {}), AssertionError);
    EXPECT_THROW(scheduler.handle_out_of_band_reconciliation_request(
                     {pause_notice("heartbeat", "late"), pause_notice("a", "odd")}),
                 AssertionError);
    group.shutdown();
    group.exit();
}

TEST(LocalSyncPathBatchScheduler, TopLevelFoldersLeaveOutWhatLiesInAnother) {
    class FolderReconciler : public LocalSyncBatchReconciler {
      public:
        FolderReconciler(std::string tag, std::vector<fs::path> local, std::vector<fs::path> environment)
            : LocalSyncBatchReconciler(std::move(tag)),
              local_(std::move(local)),
              environment_(std::move(environment)) {}
        bool is_relevant_subpath(const fs::path&) const override { return false; }
        void handle_path_changes(const std::vector<fs::path>&, bool) override {}
        std::vector<fs::path> local_dirs_to_watch() const override { return local_; }
        std::vector<fs::path> environment_dirs_to_watch() const override { return environment_; }

      private:
        std::vector<fs::path> local_;
        std::vector<fs::path> environment_;
    };
    ConcurrencyGroup group{"local_sync_scheduler_test"};
    group.enter();
    auto context = std::make_shared<BundledThreadingContext>(std::make_shared<Event>());
    LocalSyncPathBatchScheduler scheduler(
        context, group, std::make_shared<test::RecordingLifecycleCallbacks>(),
        {std::make_shared<FolderReconciler>("branch_sync", std::vector<fs::path>{"/repo/.git/refs/heads"},
                                            std::vector<fs::path>{"/code/.git/refs/heads"}),
         std::make_shared<FolderReconciler>("file_tree_sync", std::vector<fs::path>{"/repo"},
                                            std::vector<fs::path>{"/code"})},
        std::make_shared<test::MarkerHealthCheck>("heartbeat", "/tmp/heartbeat"));
    EXPECT_EQ(scheduler.all_required_local_paths(),
              (std::vector<fs::path>{"/repo/.git/refs/heads", "/repo", "/tmp/heartbeat"}));
    EXPECT_EQ(scheduler.top_level_local_dirs_to_register(),
              (std::vector<fs::path>{"/repo", "/tmp/heartbeat"}));
    EXPECT_EQ(scheduler.top_level_environment_dirs_to_register(), std::vector<std::string>{"/code"});
    group.shutdown();
    group.exit();
}

}  // namespace path_batch_scheduler_test_detail
}  // namespace drovanel
