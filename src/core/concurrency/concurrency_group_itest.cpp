#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "core/concurrency/concurrency_group.hpp"
#include "test_support/failures.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/peak_memory.hpp"

namespace drovanel {

namespace concurrency_group_itest_detail {

using test::failure_of;

using Clock = std::chrono::steady_clock;

const ConcurrencyExceptionGroup& as_group(const std::exception_ptr& failure) {
    const auto* group = exception_cast<ConcurrencyExceptionGroup>(failure);
    if (group == nullptr) {
        throw std::logic_error("not a ConcurrencyExceptionGroup: " + exception_type_name(failure));
    }
    return *group;
}

std::vector<std::string> sh(const std::string& script) {
    return {"sh", "-c", script};
}

}  // namespace concurrency_group_itest_detail

namespace cgi = concurrency_group_itest_detail;

// The point of one deadline for all strands: three strands that outlive it cost it once, not thrice.
TEST(ConcurrencyGroupProcesses, StrandsOutlivingTheDeadlineCostItOnce) {
    auto release = std::make_shared<Event>();
    ConcurrencyGroup group("deadline", {.exit_timeout_seconds = Seconds(1)});
    std::vector<std::shared_ptr<RunningProcessWithOnLineCallback>> processes;
    cgi::Clock::time_point exit_start;
    auto failure = cgi::failure_of([&] {
        group.run([&](ConcurrencyGroup& active) {
            processes.push_back(active.run_process_in_background({"sleep", "60"}));
            processes.push_back(active.run_process_in_background({"sleep", "61"}));
            active.start_new_thread([release] { release->wait(); },
                                    {.name = "stuck", .target_name = "waiting"});
            exit_start = cgi::Clock::now();
        });
    });
    auto exit_duration = cgi::Clock::now() - exit_start;
    release->set();

    EXPECT_GE(exit_duration, std::chrono::milliseconds(950));
    EXPECT_LT(exit_duration, std::chrono::milliseconds(2500));
    const auto& exception_group = cgi::as_group(failure);
    EXPECT_EQ(exception_group.group_message(),
              "deadline: 3 strands did not finish in time and were terminated. ");
    ASSERT_EQ(exception_group.exceptions().size(), 3u);
    EXPECT_EQ(exception_text(exception_group.exceptions()[0]),
              "Process ['sleep', '60'] did not terminate in time and was killed.\nStdout: \nStderr: ");
    EXPECT_NE(exception_cast<ProcessWaitTimeoutError>(
                  exception_cast<StrandTimedOutError>(exception_group.exceptions()[0])->cause()),
              nullptr);
    EXPECT_EQ(exception_text(exception_group.exceptions()[2]),
              "Thread `stuck (waiting)` did not finish in time and is still alive.");
    // The processes were sent SIGTERM at the deadline.
    for (const auto& process : processes) {
        EXPECT_EQ(process->wait(Seconds(10)), -SIGTERM);
    }
}

TEST(ConcurrencyGroupProcesses, ShutdownStopsTheProcessesOfEveryDescendant) {
    ConcurrencyGroup root("root",
                          {.exit_timeout_seconds = Seconds(1), .shutdown_timeout_seconds = Seconds(10)});
    root.run([](ConcurrencyGroup& active_root) {
        auto child = active_root.make_concurrency_group("child", {.shutdown_timeout_seconds = Seconds(10)});
        child->run([&](ConcurrencyGroup& active_child) {
            auto grandchild =
                active_child.make_concurrency_group("grandchild", {.shutdown_timeout_seconds = Seconds(10)});
            grandchild->run([&](ConcurrencyGroup& active_grandchild) {
                auto in_root = active_root.run_process_in_background({"sleep", "60"});
                auto in_grandchild = active_grandchild.run_process_in_background({"sleep", "60"});
                active_root.shutdown();
                EXPECT_EQ(in_grandchild->wait(Seconds(10)), -SIGTERM);
                EXPECT_EQ(in_root->wait(Seconds(10)), -SIGTERM);
                EXPECT_TRUE(active_grandchild.is_shutting_down());
            });
        });
    });
}

TEST(ConcurrencyGroupProcesses, TheCallersEventStopsOneProcessAndTerminateSetsIt) {
    ConcurrencyGroup group("events");
    group.run([](ConcurrencyGroup& active) {
        auto own = std::make_shared<Event>();
        auto stopped = active.run_process_in_background({"sleep", "60"}, {.shutdown_event = own});
        auto other = active.run_process_in_background({"sleep", "60"});
        own->set();
        EXPECT_EQ(stopped->wait(Seconds(10)), -SIGTERM);
        EXPECT_FALSE(other->is_finished());

        auto caller_event = std::make_shared<Event>();
        auto terminated = active.run_process_in_background({"sleep", "60"}, {.shutdown_event = caller_event});
        terminated->terminate();
        EXPECT_TRUE(caller_event->is_set());
        other->terminate();
        EXPECT_FALSE(active.is_shutting_down());
    });
}

TEST(ConcurrencyGroupProcesses, RunToCompletionReturnsOrThrowsAndLeavesTheGroupUsable) {
    struct Row {
        std::string name;
        std::vector<std::string> command;
        CompletedProcessOptions options;
        std::optional<int> returncode;  // none: throws ProcessError
        int error_returncode;
        bool is_timed_out;
    };
    std::vector<Row> rows = {
        {"succeeds", cgi::sh("echo out; echo err >&2"), {}, 0, 0, false},
        {"fails, checked", cgi::sh("echo out; exit 3"), {}, std::nullopt, 3, false},
        {"fails, unchecked", cgi::sh("echo out; exit 3"), {.is_checked = false}, 3, 0, false},
        {"times out, checked", {"sleep", "10"}, {.timeout = Seconds(0.2)}, std::nullopt, -SIGTERM, false},
        {"times out, unchecked",
         {"sleep", "10"},
         {.is_checked = false, .timeout = Seconds(0.2)},
         -SIGTERM,
         0,
         true},
    };
    ConcurrencyGroup group("tools");
    group.run([&](ConcurrencyGroup& active) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            if (!row.returncode.has_value()) {
                try {
                    active.run_process_to_completion(row.command, row.options);
                    FAIL() << "no ProcessError";
                } catch (const ProcessError& error) {
                    EXPECT_EQ(error.returncode(), row.error_returncode);
                }
                continue;
            }
            auto finished = active.run_process_to_completion(row.command, row.options);
            EXPECT_EQ(finished.returncode, row.returncode);
            EXPECT_EQ(finished.is_timed_out, row.is_timed_out);
            EXPECT_EQ(finished.command, row.command);
            EXPECT_FALSE(finished.is_output_already_logged);
            if (row.name == "succeeds") {
                EXPECT_EQ(finished.stdout, "out\n");
                EXPECT_EQ(finished.stderr, "err\n");
            }
        }
        // Failures of commands run to completion never fail the group.
        EXPECT_NO_THROW(active.raise_if_any_strands_or_ancestors_failed_or_is_shutting_down());
        active.start_new_thread([] {})->join();
    });
}

TEST(ConcurrencyGroupProcesses, LinesReachTheCallbackAndTheHandle) {
    std::mutex mutex;
    std::vector<OutputLine> seen;
    ConcurrencyGroup group("lines");
    group.run([&](ConcurrencyGroup& active) {
        auto finished =
            active.run_process_to_completion(cgi::sh("echo one; echo two >&2; printf three"),
                                             {.on_output = [&](const std::string& line, bool is_stdout) {
                                                 std::lock_guard lock(mutex);
                                                 seen.push_back({line, is_stdout});
                                             }});
        EXPECT_EQ(finished.stdout, "one\nthree");
    });
    std::lock_guard lock(mutex);
    std::vector<OutputLine> stdout_lines;
    for (const auto& line : seen) {
        if (line.is_stdout) {
            stdout_lines.push_back(line);
        }
    }
    EXPECT_EQ(stdout_lines, (std::vector<OutputLine>{{"one\n", true}, {"three", true}}));
    EXPECT_EQ(seen.size(), 3u);
}

TEST(ConcurrencyGroupProcesses, AFailedCheckedProcessFailsTheExitWithItsCommandAndOutput) {
    ConcurrencyGroup group("checked");
    auto failure = cgi::failure_of([&] {
        group.run([](ConcurrencyGroup& active) {
            active.run_process_in_background(cgi::sh("echo out; echo err >&2; exit 3"), {.is_checked = true});
        });
    });
    const auto& exception_group = cgi::as_group(failure);
    EXPECT_EQ(exception_group.group_message(),
              "1 strands failed in concurrency group `checked`.\n"
              "Failed command: ('sh', '-c', 'echo out; echo err >&2; exit 3')\n"
              "Output: out\n (...) err\n");
    ASSERT_TRUE(exception_group.only_exception_is_instance_of<ProcessError>());
}

TEST(ConcurrencyGroupProcesses, OneProcessFailureSeenTwiceIsReportedOnceAsTheMainException) {
    ConcurrencyGroup group("twice");
    auto failure = cgi::failure_of([&] {
        group.run([](ConcurrencyGroup& active) {
            // The checked handle's wait throws one ProcessError; the exit's check finds an equal one.
            active.run_process_in_background(cgi::sh("exit 4"), {.is_checked = true})->wait();
        });
    });
    const auto& exception_group = cgi::as_group(failure);
    ASSERT_EQ(exception_group.exceptions().size(), 1u);
    EXPECT_NE(exception_cast<ProcessError>(exception_group.main_exception()), nullptr);
    EXPECT_EQ(exception_group.exceptions().front(), exception_group.main_exception());
}

TEST(ConcurrencyGroupProcesses, ACommandThatCannotStartIsNeitherRegisteredNorAFailureOfTheGroup) {
    ConcurrencyGroup group("missing");
    group.run([](ConcurrencyGroup& active) {
        for (bool is_checked : {false, true}) {
            SCOPED_TRACE(is_checked ? "checked" : "unchecked");
            EXPECT_THROW(
                active.run_process_in_background({"/nonexistent/program"}, {.is_checked = is_checked}),
                ProcessSetupError);
        }
        EXPECT_TRUE(active.processes().empty());
    });
}

// A runner ended by a failing line callback, before the exit or while the exit waits for it: the exit
// still waits for the other strands, and reports the failure inside its exception group when the
// process is checked, and not at all when it is not.
TEST(ConcurrencyGroupProcesses, AFailedRunnerIsAStrandFailureNotAnEscapeFromTheExit) {
    struct Row {
        const char* name;
        bool is_checked;
        bool is_waited_in_body;
    };
    const std::vector<Row> rows{{"unchecked, ended before the exit", false, true},
                                {"checked, ended before the exit", true, true},
                                {"unchecked, ends during the exit", false, false},
                                {"checked, ends during the exit", true, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto never = std::make_shared<Event>();
        auto is_thread_done = std::make_shared<std::atomic<bool>>(false);
        ConcurrencyGroup group("runner");
        auto failure = cgi::failure_of([&] {
            group.run([&](ConcurrencyGroup& active) {
                active.start_new_thread([never, is_thread_done] {
                    never->wait(Seconds(0.5));
                    is_thread_done->store(true);
                });
                auto process = active.run_process_in_background(
                    cgi::sh("sleep 0.2; echo line"),
                    {.is_checked = row.is_checked, .on_output = [](const std::string&, bool) {
                         throw std::runtime_error("callback broke");
                     }});
                if (row.is_waited_in_body) {
                    EXPECT_THROW(process->wait(Seconds(10)), std::runtime_error);
                }
            });
        });
        // The exit waited for the thread within its deadline.
        EXPECT_TRUE(is_thread_done->load());
        if (!row.is_checked) {
            EXPECT_EQ(failure, nullptr) << exception_type_name(failure);
            continue;
        }
        ASSERT_NE(exception_cast<ConcurrencyExceptionGroup>(failure), nullptr)
            << exception_type_name(failure);
        const auto& exception_group = cgi::as_group(failure);
        ASSERT_EQ(exception_group.exceptions().size(), 1u);
        EXPECT_EQ(exception_text(exception_group.exceptions().front()), "callback broke");
    }
}

// Nobody reads the output of an unchecked process whose handle is gone: it is not hoarded while the
// process runs, nor kept by the group once it has ended.
TEST(ConcurrencyGroupProcesses, AnUnreadUncheckedProcessPrintingHundredsOfMegabytesKeepsMemoryBounded) {
    const test::PeakMemory memory;
    ConcurrencyGroup group("chatty", {.exit_timeout_seconds = Seconds(300)});
    group.run([&](ConcurrencyGroup& active) {
        auto process = active.run_process_in_background(
            cgi::sh("head -c 209715200 /dev/zero | tr '\\0' x | fold -w 1000"));
        auto finished = process->finished_event();
        process.reset();
        EXPECT_TRUE(finished->wait(Seconds(300)));
        // A later launch lets go of the ended one.
        active.run_process_to_completion({"true"});
        EXPECT_EQ(active.processes().size(), 1u);
    });
    EXPECT_LT(memory.grown_bytes(), 100L << 20) << "grew by " << (memory.grown_bytes() >> 20) << " MB";
}

// The factory runs outside the group's lock: a slow launch holds up no other.
TEST(ConcurrencyGroupProcesses, LaunchesDoNotWaitForEachOther) {
    auto entered = std::make_shared<Event>();
    auto release = std::make_shared<Event>();
    ConcurrencyGroup group("launches");
    group.run([&](ConcurrencyGroup& active) {
        std::thread slow([&] {
            active
                .start_background_process_from_factory([&] {
                    entered->set();
                    release->wait(Seconds(60));
                    return run_background({"true"});
                })
                ->wait();
        });
        entered->wait();
        auto quick =
            std::async(std::launch::async, [&] { return active.run_process_to_completion({"true"}); });
        bool is_quick_done = quick.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        release->set();
        slow.join();
        EXPECT_TRUE(is_quick_done);
        EXPECT_EQ(quick.get().returncode, 0);
    });
}

}  // namespace drovanel
