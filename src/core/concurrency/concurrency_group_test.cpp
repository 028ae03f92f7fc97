#include "core/concurrency/concurrency_group.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/failures.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel {

namespace concurrency_group_test_detail {

using test::failure_of;

const ConcurrencyExceptionGroup& as_group(const std::exception_ptr& failure) {
    const auto* group = exception_cast<ConcurrencyExceptionGroup>(failure);
    if (group == nullptr) {
        throw std::logic_error("not a ConcurrencyExceptionGroup: " + exception_type_name(failure));
    }
    return *group;
}

bool contains(const std::vector<std::string>& messages, const std::string& text) {
    for (const auto& message : messages) {
        if (message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace concurrency_group_test_detail

namespace cgt = concurrency_group_test_detail;

TEST(ConcurrencyGroup, EnteringTwiceIsRefused) {
    ConcurrencyGroup group("twice");
    group.enter();
    try {
        group.enter();
        FAIL() << "entered twice";
    } catch (const InvalidConcurrencyGroupStateError& error) {
        EXPECT_STREQ(error.what(), "This concurrency group has been already activated (`twice`).");
    }
    group.exit();
    EXPECT_THROW(group.enter(), InvalidConcurrencyGroupStateError);
    EXPECT_EQ(group.state(), ConcurrencyGroupState::EXITED);
}

TEST(ConcurrencyGroup, StartingOutsideTheActiveStateNamesTheState) {
    struct Row {
        std::string name;
        std::function<void(ConcurrencyGroup&)> prepare;
        std::string state;
    };
    std::vector<Row> rows = {
        {"never entered", [](ConcurrencyGroup&) {}, "instantiated"},
        {"exited", [](ConcurrencyGroup& group) { group.run([] {}); }, "exited"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConcurrencyGroup group("idle");
        row.prepare(group);
        std::string expected = "Concurrency group `idle` not active: the state is " + row.state + ".";
        bool has_run = false;
        try {
            group.start_new_thread([&] { has_run = true; });
            FAIL() << "thread started";
        } catch (const InvalidConcurrencyGroupStateError& error) {
            EXPECT_EQ(error.what(), expected);
        }
        try {
            group.make_concurrency_group("child");
            FAIL() << "child made";
        } catch (const InvalidConcurrencyGroupStateError& error) {
            EXPECT_EQ(error.what(), expected);
        }
        EXPECT_FALSE(has_run);
    }
}

TEST(ConcurrencyGroup, AFailedCheckedThreadFailsTheExitAndAnUncheckedOneDoesNot) {
    for (bool is_checked : {true, false}) {
        SCOPED_TRACE(is_checked ? "checked" : "unchecked");
        test::LogCapture capture;
        // The failed thread logs its stack before it ends, which can take seconds on a loaded machine;
        // the exit deadline is not what this checks.
        ConcurrencyGroup group("workers", {.exit_timeout_seconds = Seconds(60)});
        auto failure = cgt::failure_of([&] {
            group.run([&](ConcurrencyGroup& active) {
                active.start_new_thread([] { throw ValueError("worker broke"); },
                                        {.name = "worker", .is_checked = is_checked});
            });
        });
        // Logged by the thread either way.
        EXPECT_TRUE(cgt::contains(capture.messages(), "Error in in thread 'worker'"));
        if (!is_checked) {
            EXPECT_EQ(failure, nullptr);
            EXPECT_EQ(group.exit_exception(), nullptr);
            continue;
        }
        const auto& exception_group = cgt::as_group(failure);
        EXPECT_EQ(exception_group.group_message(), "1 strands failed in concurrency group `workers`.");
        EXPECT_STREQ(exception_group.what(),
                     "1 strands failed in concurrency group `workers`. (1 sub-exception)");
        ASSERT_TRUE(exception_group.only_exception_is_instance_of<ValueError>());
        EXPECT_EQ(exception_text(exception_group.exceptions().front()), "worker broke");
        EXPECT_EQ(exception_group.main_exception(), nullptr);
        EXPECT_EQ(group.exit_exception(), failure);
        EXPECT_EQ(group.state(), ConcurrencyGroupState::EXITED);
    }
}

TEST(ConcurrencyGroup, TheScopesOwnFailureIsTheMainExceptionAndTheCause) {
    ConcurrencyGroup group("scope");
    auto failure = cgt::failure_of([&] { group.run([] { throw ValueError("scope broke"); }); });
    const auto& exception_group = cgt::as_group(failure);
    ASSERT_EQ(exception_group.exceptions().size(), 1u);
    const auto& main = exception_group.main_exception();
    ASSERT_NE(exception_cast<ValueError>(main), nullptr);
    EXPECT_EQ(exception_group.exceptions().front(), main);
    EXPECT_EQ(exception_group.cause(), main);
    EXPECT_EQ(exception_group.group_message(), "scope broke");
    EXPECT_STREQ(exception_group.what(), "scope broke (1 sub-exception)\nMain exception: scope broke");
}

TEST(ConcurrencyGroup, TerminationRequestsLeaveUnwrapped) {
    struct Row {
        std::string name;
        std::function<void()> raise;
        std::function<bool(const std::exception_ptr&)> is_expected;
    };
    std::vector<Row> rows = {
        {"cancellation", [] { throw Cancellation("stop now"); },
         [](const std::exception_ptr& failure) { return exception_cast<Cancellation>(failure) != nullptr; }},
        {"interrupt", [] { throw KeyboardInterrupt(); },
         [](const std::exception_ptr& failure) {
             return exception_cast<KeyboardInterrupt>(failure) != nullptr;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConcurrencyGroup group("terminated");
        // Even beside a failed checked thread, the request is what leaves.
        auto failure = cgt::failure_of([&] {
            group.run([&](ConcurrencyGroup& active) {
                active.start_new_thread([] { throw ValueError("also broke"); },
                                        {.silenced_exceptions = ExceptionTypes::of<ValueError>()});
                row.raise();
            });
        });
        EXPECT_TRUE(row.is_expected(failure)) << exception_type_name(failure);
        EXPECT_EQ(group.exit_exception(), failure);
    }
}

TEST(ConcurrencyGroup, AThreadOutlivingTheDeadlineIsReportedAndNotStopped) {
    auto release = std::make_shared<Event>();
    ConcurrencyGroup group("short", {.exit_timeout_seconds = Seconds(0.1)});
    std::shared_ptr<ObservableThread> sleeper;
    auto failure = cgt::failure_of([&] {
        group.run([&](ConcurrencyGroup& active) {
            sleeper = active.start_new_thread([release] { release->wait(); },
                                              {.name = "sleeper", .target_name = "napping"});
        });
    });
    const auto& exception_group = cgt::as_group(failure);
    EXPECT_EQ(exception_group.group_message(),
              "short: 1 strands did not finish in time and were terminated. \n"
              "Thread `sleeper (napping)` did not finish in time and is still alive.");
    EXPECT_TRUE(exception_group.only_exception_is_instance_of<StrandTimedOutError>());
    EXPECT_TRUE(sleeper->is_alive());
    release->set();
    sleeper->join();
}

TEST(ConcurrencyGroup, OnlyChildrenLeftOpenFailTheParent) {
    struct Row {
        std::string name;
        std::function<void(ConcurrencyGroup&)> use_child;
        bool is_failing;
    };
    std::vector<Row> rows = {
        {"never entered", [](ConcurrencyGroup&) {}, false},
        {"entered and exited", [](ConcurrencyGroup& child) { child.run([] {}); }, false},
        {"entered and left open", [](ConcurrencyGroup& child) { child.enter(); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::LogCapture capture;  // the open child's own late exit is logged, not thrown
        ConcurrencyGroup parent("parent");
        std::shared_ptr<ConcurrencyGroup> child;
        auto failure = cgt::failure_of([&] {
            parent.run([&](ConcurrencyGroup& active) {
                child = active.make_concurrency_group("child");
                row.use_child(*child);
            });
        });
        if (!row.is_failing) {
            EXPECT_EQ(failure, nullptr);
            continue;
        }
        const auto& exception_group = cgt::as_group(failure);
        ASSERT_TRUE(exception_group.only_exception_is_instance_of<ChildConcurrencyGroupDidNotExitError>());
        EXPECT_EQ(exception_group.group_message(),
                  "A child concurrency group did not exit: `child` (state: active).");
    }
}

TEST(ConcurrencyGroup, ShutdownReachesEveryDescendantAndRefusesNewWork) {
    ConcurrencyGroup root("root");
    root.run([](ConcurrencyGroup& active_root) {
        auto child = active_root.make_concurrency_group("child");
        child->run([&](ConcurrencyGroup& active_child) {
            auto grandchild = active_child.make_concurrency_group("grandchild");
            grandchild->run([&](ConcurrencyGroup& active_grandchild) {
                auto event = active_grandchild.shutdown_event();
                auto watcher = active_grandchild.start_new_thread([event] { event->wait(); });

                active_child.shutdown();
                EXPECT_TRUE(active_child.is_shutting_down());
                EXPECT_TRUE(active_grandchild.is_shutting_down());
                EXPECT_FALSE(active_root.is_shutting_down());
                watcher->join(Seconds(10));
                EXPECT_FALSE(watcher->is_alive());

                auto refused = cgt::failure_of([&] { active_grandchild.start_new_thread([] {}); });
                const auto& exception_group = cgt::as_group(refused);
                EXPECT_TRUE(exception_group.only_exception_is_instance_of<ConcurrentShutdownError>());
                EXPECT_EQ(exception_group.group_message(),
                          "1 detected failures in concurrency group: `grandchild`.");
                EXPECT_EQ(exception_text(exception_group.exceptions().front()),
                          "The concurrency group is shutting down: `grandchild`.");
            });
        });
        // Shutting down is not a failure at the exit, and the root carries on.
        active_root.start_new_thread([] {})->join();
    });
}

TEST(ConcurrencyGroup, AFailureReachesDescendantsOnlyOnceRecorded) {
    test::LogCapture capture;
    ConcurrencyGroup root("root");
    auto failure = cgt::failure_of([&] {
        root.run([](ConcurrencyGroup& active_root) {
            auto child = active_root.make_concurrency_group("child");
            child->enter();
            auto grandchild = child->make_concurrency_group("grandchild");
            grandchild->enter();

            auto failing = active_root.start_new_thread([] { throw ValueError("root strand broke"); });
            EXPECT_THROW(failing->join(), ValueError);

            // Nothing recorded yet: the descendants carry on.
            EXPECT_NO_THROW(grandchild->raise_if_any_strands_or_ancestors_failed_or_is_shutting_down());

            // The root refuses new work, and its check records the failure...
            for (const auto& refused :
                 {cgt::failure_of([&] { active_root.start_new_thread([] {}); }),
                  cgt::failure_of([&] { active_root.make_concurrency_group("late"); })}) {
                EXPECT_TRUE(cgt::as_group(refused).only_exception_is_instance_of<ValueError>());
            }

            // ...which the grandchild now sees.
            auto seen = cgt::failure_of([&] { grandchild->start_new_thread([] {}); });
            const auto& exception_group = cgt::as_group(seen);
            ASSERT_TRUE(exception_group.only_exception_is_instance_of<AncestorConcurrentFailure>());
            const auto* ancestor =
                exception_cast<AncestorConcurrentFailure>(exception_group.exceptions().front());
            EXPECT_TRUE(
                cgt::as_group(ancestor->ancestor_exception()).only_exception_is_instance_of<ValueError>());
            EXPECT_STREQ(ancestor->what(),
                         "An ancestor concurrency group failed. Ancestor exception: 1 strands failed in "
                         "concurrency group `root`. (1 sub-exception)");

            EXPECT_THROW(grandchild->exit(), ConcurrencyExceptionGroup);
            EXPECT_THROW(child->exit(), ConcurrencyExceptionGroup);
        });
    });
    EXPECT_TRUE(cgt::as_group(failure).only_exception_is_instance_of<ValueError>());
}

TEST(ConcurrencyGroup, AGroupDestroyedWhileActiveStopsAndJoinsItsThreads) {
    test::LogCapture capture;
    std::shared_ptr<ObservableThread> watcher;
    {
        ConcurrencyGroup group("abandoned", {.exit_timeout_seconds = Seconds(0.05)});
        group.enter();
        auto event = group.shutdown_event();
        watcher = group.start_new_thread([event] { event->wait(); }, {.name = "watcher"});
    }
    EXPECT_FALSE(watcher->is_alive());
    EXPECT_TRUE(cgt::contains(capture.messages(),
                              "Concurrency group `abandoned` was destroyed before its scope ended"));
}

TEST(ConcurrencyGroup, AThreadThatOutlivedTheExitIsStoppedAndJoinedWhenTheGroupGoes) {
    std::shared_ptr<ObservableThread> watcher;
    {
        ConcurrencyGroup group("outlived", {.exit_timeout_seconds = Seconds(0.05)});
        auto failure = cgt::failure_of([&] {
            group.run([&](ConcurrencyGroup& active) {
                auto event = active.shutdown_event();
                watcher = active.start_new_thread([event] { event->wait(); });
            });
        });
        EXPECT_TRUE(cgt::as_group(failure).only_exception_is_instance_of<StrandTimedOutError>());
        EXPECT_TRUE(watcher->is_alive());
    }
    EXPECT_FALSE(watcher->is_alive());
}

TEST(ConcurrencyExceptionGroup, TextCountsTheFailuresAndNamesTheMainOne) {
    auto boom = std::make_exception_ptr(ValueError("boom"));
    auto other = std::make_exception_ptr(TypeError("other"));

    ConcurrencyExceptionGroup single("m", {boom});
    EXPECT_STREQ(single.what(), "m (1 sub-exception)");
    EXPECT_TRUE(single.only_exception_is_instance_of<ValueError>());
    EXPECT_TRUE(single.only_exception_is_instance_of<Error>());
    EXPECT_FALSE(single.only_exception_is_instance_of<TypeError>());

    ConcurrencyExceptionGroup pair("m", {boom, other}, boom);
    EXPECT_STREQ(pair.what(), "m (2 sub-exceptions)\nMain exception: boom");
    EXPECT_FALSE(pair.only_exception_is_instance_of<ValueError>());

    EXPECT_THROW(ConcurrencyExceptionGroup("m", {}), std::invalid_argument);
}

}  // namespace drovanel
