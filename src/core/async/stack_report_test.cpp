#include "core/async/stack_report.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/async/task_group.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {

namespace stack_report_test_detail {

using boost::asio::awaitable;

awaitable<void> idle(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string text;
    for (const auto& piece : pieces) text += piece;
    return text;
}

// The lines that head sections and tasks, in order.
std::vector<std::string> headings(const std::string& report) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < report.size()) {
        auto end = report.find('\n', start);
        if (end == std::string::npos) end = report.size();
        const auto line = report.substr(start, end - start);
        if (line.rfind("TaskGroup", 0) == 0 || line.rfind("No TaskGroup", 0) == 0 ||
            line.rfind("Task ", 0) == 0 || line.rfind("Owning Task", 0) == 0 ||
            line.rfind("  State", 0) == 0) {
            result.push_back(line);
        }
        start = end + 1;
    }
    return result;
}

// The frame lines listed under the task heading `heading`.
std::vector<std::string> frame_lines(const std::vector<std::string>& pieces, const std::string& heading) {
    std::vector<std::string> result;
    bool is_inside = false;
    for (const auto& piece : pieces) {
        if (piece.find(heading) != std::string::npos) {
            is_inside = true;
        } else if (piece.rfind("  File", 0) == 0) {
            if (is_inside) result.push_back(piece);
        } else if (piece.rfind("  State", 0) != 0) {
            is_inside = false;
        }
    }
    return result;
}

}  // namespace stack_report_test_detail

TEST(AsyncTaskStacks, ReportsUnfinishedTasksByGroupWithTheirStates) {
    using namespace stack_report_test_detail;
    using namespace std::chrono_literals;
    AsyncLoop loop;
    std::string report;
    // The listed tasks outlive the report by far: on a loaded machine 50 ms passed before it was taken.
    auto main = [&]() -> awaitable<void> {
        auto loose = spawn(idle(2s), "loose");
        auto finished = spawn(idle(0ms), "finished");
        co_await PropagatingTaskGroup::run("fetchers", [&](PropagatingTaskGroup& group) -> awaitable<void> {
            group.spawn(idle(2s), "fetch_a");
            co_await PropagatingTaskGroup::run("", [&](PropagatingTaskGroup& inner) -> awaitable<void> {
                inner.spawn(idle(2s), "inner_child");
                co_await idle(1ms);
                report = joined(get_all_async_task_stacks());
            });
        });
        co_await loose.until_done();
    };
    run_until_complete(loop, main());

    // Tasks spawned by the test body itself are listed before the groups; unnamed groups are "unknown";
    // "finished" has ended and "main" owns nothing.
    const std::vector<std::string> expected = {
        "No TaskGroup:",    "Task main:",          "  State: RUNNING",      "Task loose:",
        "  State: RUNNING", "TaskGroup: fetchers", "Owning Task: fetchers", "  State: RUNNING",
        "Task fetch_a:",    "  State: RUNNING",    "TaskGroup: unknown",    "Owning Task: Task-",
        "  State: RUNNING", "Task inner_child:",   "  State: RUNNING",
    };
    auto actual = headings(report);
    ASSERT_EQ(actual.size(), expected.size()) << report;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].substr(0, expected[i].size()), expected[i]) << report;
    }
    EXPECT_NE(report.find("\n\n" + std::string(40, '=') + "\nNo TaskGroup:\n"), std::string::npos);
    EXPECT_NE(report.find(std::string(40, '-') + "\nTask loose:\n"), std::string::npos);
    // Spawn sites are named by their path below the source root.
    EXPECT_NE(report.find("File \"core/async/stack_report_test.cpp\""), std::string::npos) << report;
}

TEST(AsyncTaskStacks, SkipsOuterFramesAndDumpsToAFile) {
    using namespace stack_report_test_detail;
    using namespace std::chrono_literals;
    test::TempDir dir;
    AsyncLoop loop;
    std::vector<std::string> full;
    std::vector<std::string> skipped;
    auto main = [&]() -> awaitable<void> {
        auto task = spawn(idle(20ms), "sleeper");
        full = get_all_async_task_stacks(0);
        skipped = get_all_async_task_stacks(3);
        dump_all_async_task_stacks(dir.path() / "report.log");
        co_await task.until_done();
    };
    run_until_complete(loop, main());
    // The outermost frames go: three of the test's own stack, the single one of the coroutine that
    // spawned the sleeper.
    const auto main_frames = frame_lines(full, "Task main:");
    ASSERT_GT(main_frames.size(), 3U);
    EXPECT_EQ(frame_lines(skipped, "Task main:"),
              std::vector<std::string>(main_frames.begin() + 3, main_frames.end()));
    EXPECT_EQ(frame_lines(full, "Task sleeper:").size(), 1U);
    EXPECT_TRUE(frame_lines(skipped, "Task sleeper:").empty());

    std::ifstream file(dir.path() / "report.log");
    const std::string dumped((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(dumped.find("Task sleeper:\n  State: PENDING\n"), std::string::npos) << dumped;

    // Off any loop there is no current loop to report.
    EXPECT_THROW(get_all_async_task_stacks(), Error);
}

}  // namespace drovanel
