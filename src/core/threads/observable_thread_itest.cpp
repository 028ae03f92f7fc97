#include <cstdio>

#include <gtest/gtest.h>

#include "core/threads/observable_thread.hpp"

namespace drovanel {

// Runs in a child process: the irrecoverable path ends the whole process.
TEST(ObservableThreadDeathTest, AnIrrecoverableFailureEndsTheProcessWithExitCode3) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ObservableThread::set_irrecoverable_exception_handler([](const std::exception_ptr& failure) {
                return exception_cast<ValueError>(failure) != nullptr;
            });
            ObservableThread thread([] { throw ValueError("disk is gone"); }, {.name = "doomed"});
            thread.start();
            thread.join();
            std::exit(0);  // a joiner never gets here
        },
        ::testing::ExitedWithCode(kExitCodeIrrecoverableError),
        "Irrecoverable error in thread 'doomed'.*Irrecoverable exception encountered \\(see logs for "
        "details\\)\\.");
}

TEST(ObservableThreadDeathTest, FailuresThePredicateRefusesDoNotEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ObservableThread::set_irrecoverable_exception_handler([](const std::exception_ptr& failure) {
                return exception_cast<ValueError>(failure) != nullptr;
            });
            ObservableThread thread([] { throw TypeError("ordinary"); });
            thread.start();
            try {
                thread.join();
            } catch (const TypeError&) {
                std::exit(0);
            }
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A loop that catches its own failures ends the process the same way: the hook first, then exit 3.
TEST(ObservableThreadDeathTest, ALoopEndsTheProcessThroughTheExitHookAsAFailedThreadDoes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ObservableThread::set_irrecoverable_exit_hook([](const std::exception_ptr& failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "hook: %s\n", error.what());
                }
            });
            ObservableThread::exit_after_irrecoverable_failure(
                std::make_exception_ptr(ValueError("disk is gone")));
        },
        ::testing::ExitedWithCode(kExitCodeIrrecoverableError),
        "hook: .*disk is gone.*Irrecoverable exception encountered \\(see logs for details\\)\\.");
}

}  // namespace drovanel
