#include "core/concurrency/background_setup.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/log_capture.hpp"

namespace drovanel {

TEST(BackgroundSetup, RunsOnceSuccessfullyAndRetriesAfterAFailure) {
    test::LogCapture capture;
    std::atomic<int> attempts{0};
    BackgroundSetup setup("image pull", [&](ConcurrencyGroup&) {
        if (++attempts == 1) {
            throw ValueError("registry down");
        }
    });
    ConcurrencyGroup group("setup");
    group.run([&](ConcurrencyGroup& active) {
        // Two callers at once: one meets the failed first run, the other runs it again.
        std::atomic<int> failures{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < 2; ++i) {
            callers.emplace_back([&] {
                try {
                    setup.ensure_finished(active);
                } catch (const ValueError&) {
                    ++failures;
                }
            });
        }
        for (auto& caller : callers) {
            caller.join();
        }
        EXPECT_EQ(failures, 1);
        EXPECT_TRUE(setup.is_finished());
        setup.ensure_finished(active);
        EXPECT_EQ(attempts, 2);
    });
    std::vector<std::string> expected = {
        "Acquired lock to run setup function for image pull, _ensure_finished_call_count=3.",
        "Actually running setup function for image pull, _setup_attempts=2.",
        "Setup function for image pull completed.",
    };
    auto messages = capture.messages();
    for (const auto& line : expected) {
        EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
    }
}

TEST(BackgroundSetup, TheBackgroundThreadIsSharedWhileItRunsAndItsFailureStaysQuiet) {
    test::LogCapture capture;
    auto release = std::make_shared<Event>();
    BackgroundSetup setup("control plane", [release](ConcurrencyGroup&) {
        release->wait();
        throw ValueError("fetch failed");
    });
    ConcurrencyGroup group("setup");
    // An unchecked strand: its failure never fails the group.
    group.run([&](ConcurrencyGroup& active) {
        auto first = setup.start_run_in_background("control_plane_fetch", active);
        auto second = setup.start_run_in_background("control_plane_fetch", active);
        EXPECT_EQ(first, second);
        EXPECT_EQ(first->name(), "control_plane_fetch");
        release->set();
        EXPECT_THROW(first->join(), ValueError);
        EXPECT_FALSE(setup.is_finished());
    });
    for (const auto& message : capture.messages()) {
        EXPECT_EQ(message.find("Error in in thread"), std::string::npos) << message;
    }
}

}  // namespace drovanel
