#include "services/local_sync/observer.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "test_support/file_events.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace drovanel {
namespace {

namespace fs = std::filesystem;
using Kind = FileSystemEventKind;

struct EnteredGroup {
    ConcurrencyGroup group{"local_sync_observer_test"};
    EnteredGroup() { group.enter(); }
    ~EnteredGroup() { group.exit(); }
};

void write(const fs::path& path, const std::string& text = "x") {
    std::ofstream(path) << text;
}

TEST(SlightlySaferObserver, StoppingOneThatNeverRanGoesStraightToStopped) {
    EnteredGroup entered;
    SlightlySaferObserver observer(entered.group, "observer");
    observer.stop();
    EXPECT_EQ(observer.lifecycle(), ObserverLifecycle::STOPPED);
    EXPECT_TRUE(observer.stop_time().has_value());
    EXPECT_FALSE(observer.start_time().has_value());
    test::LogCapture log;
    observer.ensure_stopped("test");
    EXPECT_TRUE(
        log.wait_for_message("stop requested by test ignored in state STOPPED", std::chrono::seconds(5)));
    EXPECT_EQ(observer.lifecycle(), ObserverLifecycle::STOPPED);
}

// Holds the first stop in its timer step until the test lets it go.
class HeldStopObserver : public SlightlySaferObserver {
  public:
    using SlightlySaferObserver::SlightlySaferObserver;
    ~HeldStopObserver() override {
        HeldStopObserver::stop();
        join();
    }

    Event first_stop_waits;
    Event second_stop_done;
    std::vector<ObserverLifecycle> seen_by_timer_steps;

  protected:
    void stop_all_timers() override {
        bool is_first = false;
        {
            std::lock_guard lock(seen_mutex_);
            seen_by_timer_steps.push_back(lifecycle());
            is_first = seen_by_timer_steps.size() == 1;
        }
        if (is_first) {
            first_stop_waits.set();
            second_stop_done.wait(Seconds(60));
        }
        SlightlySaferObserver::stop_all_timers();
    }

  private:
    std::mutex seen_mutex_;
};

TEST(SlightlySaferObserver, ASecondStopWhileTheFirstRunsIsLoggedAndBothEndStopped) {
    test::TempDir dir;
    EnteredGroup entered;
    test::LogCapture log;
    HeldStopObserver observer(entered.group, "observer");
    observer.schedule([](const FileSystemEvent&) {}, dir.path(), local_sync_watch_options());
    observer.start();
    ASSERT_TRUE(test::wait_until([&] { return observer.lifecycle() == ObserverLifecycle::RUNNING; }));
    auto first = entered.group.start_new_thread([&] { observer.stop(); }, {.name = "first_stop"});
    ASSERT_TRUE(observer.first_stop_waits.wait(Seconds(60)));
    observer.stop();
    observer.second_stop_done.set();
    first->join();
    EXPECT_TRUE(log.wait_for_message("stop() was called more than once", std::chrono::seconds(5)));
    EXPECT_EQ(observer.seen_by_timer_steps,
              (std::vector<ObserverLifecycle>{ObserverLifecycle::STOPPING, ObserverLifecycle::STOPPING}));
    EXPECT_EQ(observer.lifecycle(), ObserverLifecycle::STOPPED);
    EXPECT_TRUE(observer.stop_time().has_value());
}

TEST(SlightlySaferObserver, StoppingCancelsTheSessionsTimersAndNoneStartsAfter) {
    EnteredGroup entered;
    SlightlySaferObserver observer(entered.group, "observer");
    std::atomic<int> fired = 0;
    DebounceController debounce(
        observer.threading_context(), entered.group, "batch", [&] { ++fired; }, Seconds(30.0));
    debounce.start_or_bounce();
    ASSERT_TRUE(debounce.is_pending());
    observer.stop();
    EXPECT_FALSE(debounce.is_pending());
    debounce.start_or_bounce();
    EXPECT_FALSE(debounce.is_pending());
    EXPECT_TRUE(observer.threading_context()->timers().empty());
    EXPECT_EQ(fired, 0);
}

TEST(SlightlySaferObserver, AHandlerThatThrowsEndsTheObserverInOrder) {
    test::TempDir dir;
    EnteredGroup entered;
    test::LogCapture log;
    SlightlySaferObserver observer(entered.group, "failing_observer");
    observer.schedule([](const FileSystemEvent&) { throw std::runtime_error("handler broke"); }, dir.path(),
                      local_sync_watch_options());
    observer.start();
    write(dir.path() / "file");
    ASSERT_TRUE(test::wait_until([&] { return observer.lifecycle() == ObserverLifecycle::STOPPED; }));
    EXPECT_TRUE(log.wait_for_message("Exception in failing_observer.run()", std::chrono::seconds(5)));
    EXPECT_TRUE(log.wait_for_message("requested by failing_observer.run", std::chrono::seconds(5)));
    EXPECT_TRUE(observer.stopped_event()->is_set());
    EXPECT_FALSE(entered.group.is_shutting_down());
}

TEST(SlightlySaferObserver, ReportsEachChangeOfARealFolderOnce) {
    struct Row {
        std::string name;
        std::function<void(const fs::path& root, const fs::path& outside)> prepare;
        std::function<void(const fs::path& root, const fs::path& outside)> act;
        std::function<std::vector<FileSystemEvent>(const fs::path& root)> expected;
    };
    const auto none = [](const fs::path&, const fs::path&) {};
    const std::vector<Row> rows = {
        {"create", none, [](const fs::path& root, const fs::path&) { write(root / "a"); },
         [](const fs::path& root) {
             return std::vector<FileSystemEvent>{{.kind = Kind::CREATED, .src_path = root / "a"}};
         }},
        {"modify", [](const fs::path& root, const fs::path&) { write(root / "a"); },
         [](const fs::path& root, const fs::path&) { std::ofstream(root / "a", std::ios::app) << "more"; },
         [](const fs::path& root) {
             return std::vector<FileSystemEvent>{{.kind = Kind::MODIFIED, .src_path = root / "a"}};
         }},
        {"delete", [](const fs::path& root, const fs::path&) { write(root / "a"); },
         [](const fs::path& root, const fs::path&) { fs::remove(root / "a"); },
         [](const fs::path& root) {
             return std::vector<FileSystemEvent>{{.kind = Kind::DELETED, .src_path = root / "a"}};
         }},
        {"move within", [](const fs::path& root, const fs::path&) { write(root / "a"); },
         [](const fs::path& root, const fs::path&) { fs::rename(root / "a", root / "b"); },
         [](const fs::path& root) {
             return std::vector<FileSystemEvent>{
                 {.kind = Kind::MOVED, .src_path = root / "a", .dest_path = root / "b"}};
         }},
        {"move a folder, then write below it",
         [](const fs::path& root, const fs::path&) { fs::create_directories(root / "d" / "sub"); },
         [](const fs::path& root, const fs::path&) {
             fs::rename(root / "d", root / "e");
             write(root / "e" / "sub" / "f");
         },
         [](const fs::path& root) {
             return std::vector<FileSystemEvent>{
                 {.kind = Kind::MOVED, .is_directory = true, .src_path = root / "d", .dest_path = root / "e"},
                 {.kind = Kind::CREATED, .src_path = root / "e" / "sub" / "f"}};
         }},
        {"move out of the tree", [](const fs::path& root, const fs::path&) { write(root / "a"); },
         [](const fs::path& root, const fs::path& outside) { fs::rename(root / "a", outside / "a"); },
         [](const fs::path& root) {
             return std::vector<FileSystemEvent>{{.kind = Kind::DELETED, .src_path = root / "a"}};
         }},
        {"move into the tree", [](const fs::path&, const fs::path& outside) { write(outside / "a"); },
         [](const fs::path& root, const fs::path& outside) { fs::rename(outside / "a", root / "a"); },
         [](const fs::path& root) {
             return std::vector<FileSystemEvent>{{.kind = Kind::CREATED, .src_path = root / "a"}};
         }},
        {"folder made later, written at once", none,
         [](const fs::path& root, const fs::path&) {
             fs::create_directories(root / "new");
             write(root / "new" / "f");
         },
         [](const fs::path& root) {
             return std::vector<FileSystemEvent>{
                 {.kind = Kind::CREATED, .is_directory = true, .src_path = root / "new"},
                 {.kind = Kind::CREATED, .src_path = root / "new" / "f"}};
         }},
        {"open and close", [](const fs::path& root, const fs::path&) { write(root / "a"); },
         [](const fs::path& root, const fs::path&) {
             std::ifstream in(root / "a");
             std::string text;
             in >> text;
         },
         [](const fs::path&) { return std::vector<FileSystemEvent>{}; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir root_dir;
        test::TempDir outside_dir;
        const fs::path root = root_dir.path();
        row.prepare(root, outside_dir.path());
        EnteredGroup entered;
        test::RecordedEvents recorded;
        SlightlySaferObserver observer(entered.group, "observer");
        observer.schedule(recorded.handler(), root, local_sync_watch_options());
        observer.start();
        row.act(root, outside_dir.path());
        // Everything the action caused comes before the marker's creation.
        const fs::path marker = root / "zz-marker";
        write(marker, "");
        ASSERT_TRUE(
            recorded.wait_for([&](const FileSystemEvent& event) { return event.src_path == marker; }));
        std::vector<FileSystemEvent> seen;
        std::set<fs::path> created;
        for (const auto& event : recorded.events()) {
            if (event.src_path == marker) break;
            // Writing a new file: its creation is what counts. A folder's content found when its
            // watch is added may be reported again by the watch.
            if (event.kind == Kind::MODIFIED && created.contains(event.src_path)) continue;
            if (event.kind == Kind::CREATED && !created.insert(event.src_path).second) continue;
            seen.push_back(event);
        }
        const auto expected = row.expected(root);
        EXPECT_EQ(seen, expected);
    }
}

TEST(SlightlySaferObserver, DoesNotDescendIntoExcludedFolders) {
    test::TempDir dir;
    const fs::path root = dir.path();
    for (const auto* folder :
         {"node_modules/left-pad", ".venv/lib", "build", "dist", ".claude", ".git/objects/ab",
          ".git/refs/heads/feature", ".git/refs/tags", "src/nested", "app/node_modules"}) {
        fs::create_directories(root / folder);
    }
    InotifyTree tree(root, local_sync_watch_options(), [](FileSystemEvent) {});
    const std::set<fs::path> expected = {root,
                                         root / ".git",
                                         root / ".git/refs",
                                         root / ".git/refs/heads",
                                         root / ".git/refs/heads/feature",
                                         root / "src",
                                         root / "src/nested",
                                         root / "app",
                                         root / "app/node_modules"};
    EXPECT_EQ(tree.watched_folders(), expected);
}

TEST(SlightlySaferObserver, WatchedKindsAndTouchedPaths) {
    const FileSystemEvent moved{.kind = Kind::MOVED, .src_path = "/r/a", .dest_path = "/r/b"};
    const FileSystemEvent created{.kind = Kind::CREATED, .src_path = "/r/a"};
    EXPECT_EQ(extract_touched_paths(moved), (std::set<fs::path>{"/r/a", "/r/b"}));
    EXPECT_EQ(extract_touched_paths(created), (std::set<fs::path>{"/r/a"}));
    for (const auto kind : {Kind::OPENED, Kind::CLOSED_AFTER_WRITE, Kind::CLOSED_WITHOUT_WRITE}) {
        EXPECT_FALSE(is_event_type_to_watch({.kind = kind, .src_path = "/r/a"})) << to_string(kind);
    }
    for (const auto kind :
         {Kind::CREATED, Kind::MODIFIED, Kind::DELETED, Kind::MOVED, Kind::FULL_PASS_NEEDED}) {
        EXPECT_TRUE(is_event_type_to_watch({.kind = kind, .src_path = "/r/a"})) << to_string(kind);
    }
}

}  // namespace
}  // namespace drovanel
