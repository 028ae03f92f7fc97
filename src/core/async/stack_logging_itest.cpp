#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/async/stack_logging.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {

namespace stack_logging_itest_detail {

using boost::asio::awaitable;

awaitable<void> work_for(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace stack_logging_itest_detail

TEST(InjectAsyncStackTraceLogger, DumpsWhileTheGroupWorksAndStopsAfterIt) {
    using namespace stack_logging_itest_detail;
    using namespace std::chrono_literals;
    test::TempDir dir;
    const auto log_dir = dir.path() / "stacks" / "nested";
    test::LogCapture capture;
    AsyncLoop loop;
    std::optional<AnyTask> dumper;
    auto body = [&](PropagatingTaskGroup& group) -> awaitable<void> {
        group.spawn(work_for(30ms), "worker");
        co_await inject_async_stack_trace_logger(group, log_dir, 5ms);
        for (const auto& task : group.tasks()) {
            if (task.name() == "periodically_log_async_stacks") dumper = task;
        }
    };
    const auto start = std::chrono::steady_clock::now();
    run_until_complete(loop, PropagatingTaskGroup::run("watched", body));
    // The dump outlives the worker by the settling second, then ends by its cancellation.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_TRUE(dumper.has_value());
    EXPECT_TRUE(dumper->is_cancelled());

    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(log_dir)) files.push_back(entry.path());
    ASSERT_FALSE(files.empty());
    const std::regex name(R"(\d{8}_\d{6}\.log)");
    for (const auto& file : files) {
        EXPECT_TRUE(std::regex_match(file.filename().string(), name)) << file;
    }
    std::ifstream first(files.front());
    const std::string report((std::istreambuf_iterator<char>(first)), std::istreambuf_iterator<char>());
    EXPECT_NE(report.find("TaskGroup: watched\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Task periodically_log_async_stacks:"), std::string::npos) << report;

    int dump_lines = 0;
    for (const auto& record : capture.records()) {
        if (record.message.rfind("Dumped async stack traces to " + log_dir.string() + "/", 0) == 0 &&
            record.level.no == log::kDebug.no) {
            ++dump_lines;
        }
    }
    EXPECT_GE(dump_lines, 2);
}

}  // namespace drovanel
