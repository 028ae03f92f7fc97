#include "core/fs_watch/file_system_observer.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include "core/utils/files.hpp"
#include "test_support/file_events.hpp"
#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace drovanel {
namespace {

namespace fs = std::filesystem;

const std::set<FileSystemEventKind> kChanges = {FileSystemEventKind::CREATED, FileSystemEventKind::MODIFIED,
                                                FileSystemEventKind::DELETED, FileSystemEventKind::MOVED};

struct EnteredGroup {
    ConcurrencyGroup group{"file_system_observer_test"};
    EnteredGroup() { group.enter(); }
    ~EnteredGroup() { group.exit(); }
};

bool is_full_pass(const FileSystemEvent& event) {
    return event.kind == FileSystemEventKind::FULL_PASS_NEEDED;
}

bool is_medium_line_with(const test::LogCapture& log, const std::string& part) {
    for (const auto& record : log.records()) {
        const std::string message = record.message;
        if (record.level.no == log::kMediumPriority.no && message.find(part) != std::string::npos)
            return true;
    }
    return false;
}

// Fails like the kernel does at its watch limit for every folder named `name`.
auto failing_watch_on(std::string name) {
    return [name](int descriptor, const char* path, std::uint32_t mask) {
        if (fs::path(path).filename() == name) {
            errno = ENOSPC;
            return -1;
        }
        return ::inotify_add_watch(descriptor, path, mask);
    };
}

TEST(FileSystemObserver, SchedulingAFolderThatDoesNotExistFails) {
    test::TempDir dir;
    EnteredGroup entered;
    FileSystemObserver observer(entered.group, "observer");
    try {
        observer.schedule([](const FileSystemEvent&) {}, dir.path() / "missing", {.kinds = kChanges});
        FAIL() << "scheduled a missing folder";
    } catch (const FileSystemError& error) {
        EXPECT_EQ(error.path(), dir.path() / "missing");
    }
}

TEST(FileSystemObserver, AWatchBeyondTheKernelsLimitFailsTheStartNamingTheFolder) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "src" / "deep");
    EnteredGroup entered;
    FileSystemObserver observer(entered.group, "observer");
    observer.schedule([](const FileSystemEvent&) {}, dir.path(),
                      {.kinds = kChanges, .add_watch = failing_watch_on("deep")});
    try {
        observer.start();
        FAIL() << "started without a watch on a folder";
    } catch (const FileSystemError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find((dir.path() / "src" / "deep").string()), std::string::npos) << message;
        EXPECT_NE(message.find("fs.inotify.max_user_watches"), std::string::npos) << message;
    }
}

TEST(FileSystemObserver, AFolderMadeLaterThatCannotBeWatchedAsksForAFullPass) {
    test::TempDir dir;
    EnteredGroup entered;
    test::LogCapture log;
    test::RecordedEvents recorded;
    FileSystemObserver observer(entered.group, "observer");
    observer.schedule(recorded.handler(), dir.path(),
                      {.kinds = kChanges, .add_watch = failing_watch_on("later")});
    observer.start();
    fs::create_directories(dir.path() / "later");
    ASSERT_TRUE(recorded.wait_for(is_full_pass));
    EXPECT_EQ(recorded.events().back().src_path, dir.path());
    EXPECT_TRUE(is_medium_line_with(log, "fs.inotify.max_user_watches"));
}

TEST(FileSystemObserver, AnOverflowOfTheKernelsQueueIsLoggedAndAsksForAFullPass) {
    const long queue_length = std::stol(test::read_file("/proc/sys/fs/inotify/max_queued_events"));
    test::TempDir dir;
    EnteredGroup entered;
    test::LogCapture log;
    test::RecordedEvents recorded;
    Event files_written;
    FileSystemObserver observer(entered.group, "observer");
    // The reading waits until more files are made than the kernel's queue holds events.
    observer.schedule(recorded.handler(), dir.path(),
                      {.kinds = kChanges, .before_read = [&] { files_written.wait(Seconds(120)); }});
    observer.start();
    for (long index = 0; index < queue_length + 1000; ++index) {
        std::ofstream(dir.path() / fmt::format("file-{}", index)).put('x');
    }
    files_written.set();
    ASSERT_TRUE(recorded.wait_for(is_full_pass));
    EXPECT_TRUE(is_medium_line_with(log, "overflowed"));
}

TEST(FileSystemObserver, EventsBeyondTheQueuesBoundAreDroppedForOneFullPass) {
    constexpr std::size_t kBound = 50;
    test::TempDir dir;
    EnteredGroup entered;
    test::LogCapture log;
    test::RecordedEvents recorded;
    Event released;
    FileSystemObserver observer(entered.group, "observer", Seconds(1.0), kBound);
    // The handler holds the first event until every file is written.
    observer.schedule(
        [&](const FileSystemEvent& event) {
            released.wait(Seconds(120));
            recorded.record(event);
        },
        dir.path(), {.kinds = kChanges});
    observer.start();
    for (int index = 0; index < 200; ++index)
        std::ofstream(dir.path() / fmt::format("file-{}", index)).put('x');
    ASSERT_TRUE(test::wait_until([&] { return is_medium_line_with(log, "wait for the handler"); }));
    released.set();
    // The emitter may still be reading the kernel's events after the release, and a later overflow
    // is an episode of its own: wait until the handler has seen everything that got through.
    std::vector<FileSystemEvent> events;
    ASSERT_TRUE(test::wait_until([&] {
        std::vector<FileSystemEvent> seen = recorded.events();
        const bool is_settled = !seen.empty() && seen.size() == events.size();
        events = std::move(seen);
        if (!is_settled) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return is_settled;
    }));
    const auto passes = static_cast<std::size_t>(std::ranges::count_if(events, is_full_pass));
    const auto overflows =
        static_cast<std::size_t>(std::ranges::count_if(log.records(), [](const auto& record) {
            const std::string message = record.message;
            return record.level.no == log::kMediumPriority.no &&
                   message.find("wait for the handler") != std::string::npos;
        }));
    // Each file is created, then modified.
    const std::size_t dropped = 2 * 200 - (events.size() - passes);
    EXPECT_GE(passes, 1U);
    EXPECT_EQ(passes, overflows);
    // One full pass for a run of dropped events, not one per event.
    EXPECT_LT(passes, dropped);
}

TEST(FileSystemObserver, InjectedEventsPassTheFirstWatchsFilterAndReachItsHandler) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "b");
    EnteredGroup entered;
    test::RecordedEvents first;
    test::RecordedEvents second;
    FileSystemObserver observer(entered.group, "observer");
    observer.schedule(first.handler(), dir.path() / "a", {.kinds = kChanges});
    observer.schedule(second.handler(), dir.path() / "b", {.kinds = kChanges});
    observer.start();
    const FileSystemEvent opened{.kind = FileSystemEventKind::OPENED, .src_path = "/code/opened"};
    const FileSystemEvent modified{.kind = FileSystemEventKind::MODIFIED, .src_path = "/code/modified"};
    observer.inject(opened);
    observer.inject(modified);
    ASSERT_TRUE(first.wait_for([&](const FileSystemEvent& event) { return event == modified; }));
    EXPECT_EQ(first.events(), std::vector<FileSystemEvent>{modified});
    EXPECT_TRUE(second.events().empty());
}

}  // namespace
}  // namespace drovanel
