#include "core/threads/observable_thread.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/threads/events.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel {

namespace observable_thread_test_detail {

int count_containing(const test::LogCapture& capture, const std::string& text) {
    int count = 0;
    for (const auto& message : capture.messages()) {
        count += message.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

}  // namespace observable_thread_test_detail

TEST(ObservableThread, RecordsTheFailureAndLogsOrRethrowsItAsDeclared) {
    struct Row {
        std::string name;
        ExceptionTypes silenced;
        ExceptionTypes suppressed;
        bool is_logged;
        bool is_rethrown;
    };
    std::vector<Row> rows = {
        {"nothing declared", {}, {}, true, true},
        {"silenced", ExceptionTypes::of<ValueError>(), {}, false, true},
        {"suppressed", {}, ExceptionTypes::of<ValueError>(), true, false},
        {"silenced and suppressed", ExceptionTypes::of<ValueError>(), ExceptionTypes::of<ValueError>(), false,
         false},
        {"another type declared", ExceptionTypes::of<TypeError>(), ExceptionTypes::of<TypeError>(), true,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::LogCapture capture;
        ObservableThread thread([] { throw ValueError("bad value"); },
                                {.name = "worker",
                                 .target_name = "compute",
                                 .silenced_exceptions = row.silenced,
                                 .suppressed_exceptions = row.suppressed});
        thread.start();
        if (row.is_rethrown) {
            EXPECT_THROW(thread.join(), ValueError);
        } else {
            EXPECT_NO_THROW(thread.join());
        }
        ASSERT_NE(thread.exception_raw(), nullptr);
        EXPECT_EQ(thread.exception_if_not_suppressed() != nullptr, row.is_rethrown);
        EXPECT_EQ(observable_thread_test_detail::count_containing(
                      capture, "Error in in thread 'worker' with target 'compute'"),
                  row.is_logged ? 1 : 0);
    }
}

TEST(ObservableThread, AGroupMatchesWhenEveryFailureInsideMatches) {
    auto value_error = std::make_exception_ptr(ValueError("v"));
    auto type_error = std::make_exception_ptr(TypeError("t"));
    auto only_values = make_exception_group("g", {value_error, make_exception_group("inner", {value_error})});
    auto mixed = make_exception_group("g", {value_error, make_exception_group("inner", {type_error})});

    auto types = ExceptionTypes::of<ValueError>();
    EXPECT_TRUE(types.matches(value_error));
    EXPECT_TRUE(types.matches(only_values));
    EXPECT_FALSE(types.matches(mixed));
    EXPECT_FALSE(types.matches(type_error));
    EXPECT_FALSE(ExceptionTypes().matches(value_error));

    // A group holding only silenced failures is not logged; one holding anything else is.
    for (bool is_mixed : {false, true}) {
        SCOPED_TRACE(is_mixed ? "mixed group" : "silenced group");
        test::LogCapture capture;
        auto failure = is_mixed ? mixed : only_values;
        ObservableThread thread([failure] { std::rethrow_exception(failure); },
                                {.name = "grouped", .silenced_exceptions = types});
        thread.start();
        EXPECT_ANY_THROW(thread.join());
        EXPECT_EQ(observable_thread_test_detail::count_containing(capture, "Error in in thread 'grouped'"),
                  is_mixed ? 1 : 0);
    }
}

TEST(ObservableThread, AJoinThatTimesOutReturnsQuietlyAndALaterJoinRethrows) {
    auto release = std::make_shared<Event>();
    ObservableThread thread([release] {
        release->wait();
        throw ValueError("late failure");
    });
    thread.start();

    auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(thread.join(std::chrono::milliseconds(100)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_TRUE(thread.is_alive());

    release->set();
    EXPECT_THROW(thread.join(), ValueError);
    EXPECT_FALSE(thread.is_alive());
}

TEST(ObservableThread, DroppingARunningThreadWaitsForIt) {
    std::atomic<bool> is_finished{false};
    {
        ObservableThread thread([&is_finished] {
            // Still running when its object goes out of scope.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            is_finished = true;
        });
        thread.start();
    }
    EXPECT_TRUE(is_finished);
}

TEST(ObservableThread, LetsGoOfItsTargetWhenItEnds) {
    // A target that holds the thread's owner would otherwise keep both alive for ever.
    auto owned = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owned;
    ObservableThread thread([owned = std::move(owned)] {});
    thread.start();
    thread.join();
    EXPECT_TRUE(watch.expired());
}

TEST(ObservableThread, NamesDefaultToAThreadNumberAndTheTargetType) {
    ObservableThread thread([] {});
    EXPECT_EQ(thread.name().rfind("Thread-", 0), 0u);
    EXPECT_FALSE(thread.target_name().empty());
    EXPECT_TRUE(thread.is_daemon());
    EXPECT_FALSE(thread.is_started());
}

}  // namespace drovanel
