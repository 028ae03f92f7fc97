#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/local_sync/environment_watcher.hpp"
#include "services/local_sync/observer.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_test_environment.hpp"
#include "test_support/failures.hpp"
#include "test_support/local_sync_participants.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace environment_watcher_itest_detail {

using namespace std::chrono_literals;

// The real observer on a host folder, fed by the watcher in the suite's container.
class EnvironmentWatcherTest : public test::DockerEngineTest {
  protected:
    static void TearDownTestSuite() { container_.reset(); }

    void SetUp() override {
        DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        group_.enter();
        is_entered_ = true;
        if (container_ == nullptr) {
            container_ = std::make_unique<test::TestDockerEnvironment>(ServerPortByName{}, true);
            container_->run_script("mkdir -p /code/.git/refs/heads /code/.git/objects /code/node_modules",
                                   true);
        }
        observer_.schedule([this](const FileSystemEvent& event) { events_.record(event); },
                           host_folder_.path(), local_sync_watch_options());
        hook_ = hook_environment_watcher_into_observer_queue(observer_, **container_, {"/code"});
        observer_.start();
        group_.start_thread(hook_.thread);
    }
    void TearDown() override {
        if (!is_entered_) return;
        observer_.ensure_stopped("test");
        observer_.join();
        if (hook_.thread) hook_.thread->join(Seconds(30.0));
        group_.exit();
    }

    // The paths reported from the container, in order, after `from`.
    std::vector<std::filesystem::path> paths_since(std::size_t from) const {
        std::vector<std::filesystem::path> paths;
        const auto events = events_.calls();
        for (std::size_t index = from; index < events.size(); ++index) {
            EXPECT_EQ(events[index].kind, FileSystemEventKind::MODIFIED);
            EXPECT_TRUE(events[index].dest_path.empty());
            paths.push_back(events[index].src_path);
        }
        return paths;
    }
    // Runs `script` in the container, then creates a marker and waits for it: everything the script
    // caused has arrived by then (one watcher, events in order). The script's paths, marker left out.
    std::vector<std::filesystem::path> paths_caused_by(const std::string& script) {
        static int markers = 0;
        const std::string marker = "/code/.marker-" + std::to_string(++markers);
        const std::size_t before = events_.count();
        container_->run_script(script + "\n: > " + marker, true);
        EXPECT_TRUE(
            events_.wait_for([&](const FileSystemEvent& event) { return event.src_path == marker; }, 30s));
        auto paths = paths_since(before);
        std::erase(paths, std::filesystem::path(marker));
        return paths;
    }
    int watcher_processes() const {
        return std::stoi(container_->run_script(
            "cat /proc/[0-9]*/comm 2>/dev/null | grep -c '^inotifywait$' || true", true));
    }

    static std::unique_ptr<test::TestDockerEnvironment> container_;
    test::TempDir host_folder_;
    ConcurrencyGroup group_{"environment_watcher_test"};
    bool is_entered_ = false;
    SlightlySaferObserver observer_{group_, "local_sync_observer", Seconds(0.1)};
    EnvironmentWatcherHook hook_;
    test::RecordedCalls<FileSystemEvent> events_;
};

std::unique_ptr<test::TestDockerEnvironment> EnvironmentWatcherTest::container_;

class EnvironmentWatcherGoneTest : public test::DockerEngineTest {};

struct WatchCase {
    std::string name;
    std::string script;
    std::vector<std::filesystem::path> paths;
};

}  // namespace environment_watcher_itest_detail

using environment_watcher_itest_detail::EnvironmentWatcherGoneTest;
using environment_watcher_itest_detail::EnvironmentWatcherTest;
using environment_watcher_itest_detail::WatchCase;

TEST_F(EnvironmentWatcherTest, EachChangedPathArrivesExactlyAndInOrder) {
    ASSERT_TRUE(hook_.wait_until_ready(Seconds(30.0)));
    EXPECT_EQ(events_.count(), 0U) << "ready before any event";
    // Quotes, a dollar, back-quotes, a line feed, a carriage return and blanks at both ends: a name
    // that makes /code/pwned wherever it reaches a shell (they run in /code).
    const std::string odd = " q\"$(touch pwned)`touch pwned`\nline\rend ";
    const std::vector<WatchCase> cases = {
        {"created", ": > /code/new.txt", {"/code/new.txt"}},
        {"moved", "mv /code/new.txt /code/moved.txt", {"/code/new.txt", "/code/moved.txt"}},
        {"closed", "cat /code/moved.txt >/dev/null", {}},
        {"odd name",
         "name=$(printf ' q\"\\x24(touch pwned)\\x60touch pwned\\x60\\nline\\rend ')\n"
         ": > \"/code/$name\"",
         {"/code/" + odd}},
        {"dependencies", ": > /code/node_modules/package.json", {}},
        {"git objects", ": > /code/.git/objects/ab", {}},
        {"branch head", ": > /code/.git/refs/heads/b", {"/code/.git/refs/heads/b"}},
    };
    for (const WatchCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(paths_caused_by(row.script), row.paths);
    }
    EXPECT_EQ(container_->run_script("ls /code/pwned 2>/dev/null || echo none", true), "none\n");
}

TEST_F(EnvironmentWatcherTest, StoppingTheObserverStopsTheWatcherAndEndsTheThread) {
    ASSERT_TRUE(hook_.wait_until_ready(Seconds(30.0)));
    EXPECT_EQ(watcher_processes(), 1);
    observer_.ensure_stopped("test");
    hook_.thread->join(Seconds(30.0));
    EXPECT_FALSE(hook_.thread->is_alive());
    EXPECT_EQ(hook_.thread->exception_raw(), nullptr);
    EXPECT_EQ(watcher_processes(), 0);
}

TEST_F(EnvironmentWatcherGoneTest, AGoneContainerEndsThePipeWithItsMkdirFailure) {
    test::TempDir host_folder;
    ConcurrencyGroup group("environment_watcher_gone_test");
    group.enter();
    SlightlySaferObserver observer(group, "local_sync_observer", Seconds(0.1));
    observer.schedule([](const FileSystemEvent&) {}, host_folder.path(), local_sync_watch_options());
    auto container = std::make_unique<test::TestDockerEnvironment>();
    run_blocking({"docker", "rm", "-f", container->container_id()});
    const auto hook = hook_environment_watcher_into_observer_queue(observer, **container, {"/code"});
    observer.start();
    group.start_thread(hook.thread, false);
    const auto failure = test::failure_of([&] { hook.thread->join(Seconds(60.0)); });
    ASSERT_NE(failure, nullptr);
    EXPECT_NE(exception_text(failure).find("'mkdir', '-p', '--', '/code'"), std::string::npos)
        << exception_text(failure);
    observer.ensure_stopped("test");
    observer.join();
    group.exit();
}

}  // namespace drovanel
