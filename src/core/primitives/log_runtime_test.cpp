#include "core/primitives/log_runtime.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors/errors.hpp"
#include "core/primitives/runtime_measurement.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel {

namespace log_runtime_test_detail {

std::mutex mutex;
std::vector<RuntimeMeasurementPayload> measurements;
bool is_hook_failing = false;

void record(const RuntimeMeasurementPayload& measurement) {
    std::lock_guard lock(mutex);
    measurements.push_back(measurement);
    if (is_hook_failing) {
        throw ValueError("analytics down");
    }
}

// Installs the recording hook for one test.
class RecordingHook {
  public:
    explicit RecordingHook(bool is_failing) {
        std::lock_guard lock(mutex);
        measurements.clear();
        is_hook_failing = is_failing;
        set_runtime_measurement_hook(&record);
    }
    ~RecordingHook() { set_runtime_measurement_hook(nullptr); }
    RecordingHook(const RecordingHook&) = delete;
    RecordingHook& operator=(const RecordingHook&) = delete;

    std::vector<RuntimeMeasurementPayload> taken() const {
        std::lock_guard lock(mutex);
        return measurements;
    }
};

int build_image(int layers) {
    return layers * 2;
}

std::vector<std::string> timing_lines(const test::LogCapture& capture) {
    std::vector<std::string> lines;
    for (const auto& message : capture.messages()) {
        if (message.rfind("TIMING LOG: ", 0) == 0) {
            lines.push_back(message);
        }
    }
    return lines;
}

}  // namespace log_runtime_test_detail

namespace lrt = log_runtime_test_detail;

TEST(LogRuntime, LogsAndReportsEveryEndWithoutChangingIt) {
    struct Row {
        std::string name;
        bool is_block_failing;
        bool is_hook_failing;
    };
    std::vector<Row> rows = {
        {"succeeds", false, false},
        {"fails", true, false},
        {"fails, and analytics fails too", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        lrt::RecordingHook hook(row.is_hook_failing);
        test::LogCapture capture;
        int result = 0;
        try {
            result = log_runtime("sync_repo", [&] {
                if (row.is_block_failing) {
                    throw ValueError("sync broke");
                }
                return 5;
            });
            EXPECT_FALSE(row.is_block_failing);
            EXPECT_EQ(result, 5);
        } catch (const ValueError& error) {
            EXPECT_TRUE(row.is_block_failing);
            EXPECT_STREQ(error.what(), "sync broke");
        }

        auto lines = lrt::timing_lines(capture);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines.front().rfind("TIMING LOG: sync_repo took ", 0), 0u);
        EXPECT_EQ(lines.front().ends_with("s to run and failed"), row.is_block_failing);
        EXPECT_TRUE(lines.front().ends_with("s to run") || row.is_block_failing);

        auto taken = hook.taken();
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken.front().function_name, "sync_repo");
        EXPECT_EQ(taken.front().is_operation_successful, !row.is_block_failing);
        EXPECT_GE(taken.front().duration_seconds.value_or(-1), 0.0);

        bool is_hook_failure_logged = false;
        for (const auto& message : capture.messages()) {
            is_hook_failure_logged |= message == "Failed to emit PostHog runtime event: analytics down";
        }
        EXPECT_EQ(is_hook_failure_logged, row.is_hook_failing);
    }
}

TEST(LogRuntime, ByDefaultMeasurementsGoToAnalytics) {
    test::LogCapture capture;
    log_runtime("sync_repo", [] {});
    auto messages = capture.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Emitting PostHog event: runtime_measurement"),
              messages.end());
}

TEST(LogRuntime, TheDecoratorMeasuresEveryCallUnderTheFunctionsName) {
    lrt::RecordingHook hook(false);
    using lrt::build_image;
    auto timed = DROVANEL_LOG_RUNTIME_DECORATOR(build_image);
    EXPECT_EQ(timed(3), 6);
    EXPECT_EQ(timed(4), 8);

    auto labelled = log_runtime_decorator(
        "images.pull", [](const std::string& name) -> std::string { throw ValueError("no " + name); });
    EXPECT_THROW(labelled("base"), ValueError);

    auto taken = hook.taken();
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].function_name, "build_image");
    EXPECT_EQ(taken[1].function_name, "build_image");
    EXPECT_EQ(taken[2].function_name, "images.pull");
    EXPECT_EQ(taken[2].is_operation_successful, false);
}

}  // namespace drovanel
