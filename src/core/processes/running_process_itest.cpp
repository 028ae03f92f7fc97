#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/processes/running_process.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/peak_memory.hpp"
#include "test_support/wait.hpp"

namespace drovanel {

namespace running_process_itest_detail {

using Clock = std::chrono::steady_clock;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> sh(const std::string& script) {
    return {"/bin/sh", "-c", script};
}

// 200 MiB on stdout in lines of 10,000 characters, the last one shorter and without line end.
constexpr std::string_view kTwoHundredMebibytesOfLines =
    "yes \"$(head -c 9999 /dev/zero | tr '\\0' x)\" | head -c 209715200";

std::vector<OutputLine> drain(RunningProcess& process) {
    std::vector<OutputLine> lines;
    auto stream = process.stream_stdout_and_stderr();
    while (auto line = stream.next()) {
        lines.push_back(*line);
    }
    return lines;
}

// A runner that fails before it launches anything.
class FailsBeforeLaunch : public RunningProcess {
  public:
    using RunningProcess::RunningProcess;

  protected:
    void run(LocalCommandOptions) override { throw ValueError("no launch today"); }
};

// Fails on the first line it receives.
class FailsOnLine : public RunningProcess {
  public:
    using RunningProcess::RunningProcess;
    void on_line(const std::string&, bool) override { throw ValueError("cannot take this line"); }
};

// A runner that ends without launching and without a result.
class EndsWithoutLaunch : public RunningProcess {
  public:
    using RunningProcess::RunningProcess;

  protected:
    void run(LocalCommandOptions) override {}
};

TEST(RunBlocking, CapturesThreeMebibytesWhole) {
    const std::size_t size = 3 * 1024 * 1024;
    auto finished = run_blocking(sh("head -c " + std::to_string(size) + " /dev/zero | tr '\\0' z"));
    EXPECT_EQ(finished.returncode, 0);
    EXPECT_TRUE(finished.stdout == std::string(size, 'z')) << "got " << finished.stdout.size() << " bytes";
    EXPECT_FALSE(finished.is_output_already_logged);
}

TEST(RunBlocking, TimeOutIsAProcessTimeoutErrorWhenChecked) {
    try {
        run_blocking({"sleep", "10"}, {.timeout = Seconds(0.2)});
        FAIL() << "no time-out";
    } catch (const ProcessTimeoutError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Command timed out None. command=`sleep 10`\noutput:\n", 0),
                  0u);
    }
    auto unchecked = run_blocking({"sleep", "10"}, {.is_checked = false, .timeout = Seconds(0.2)});
    EXPECT_TRUE(unchecked.is_timed_out);
    EXPECT_EQ(unchecked.returncode, -SIGTERM);
}

TEST(RunStreaming, HandsEveryLineToTheCallbackAsItArrives) {
    std::vector<OutputLine> lines;
    auto finished = run_streaming(sh("echo one; echo two >&2; printf last"),
                                  [&](const std::string& line, bool is_stdout) {
                                      lines.push_back({line, is_stdout});
                                  });
    EXPECT_EQ(finished.stdout, "one\nlast");
    EXPECT_TRUE(finished.is_output_already_logged);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines.back(), (OutputLine{"last", true}));
}

// A caller handed every line keeps what it needs: the run holds none of 200 MiB of lines, and its
// error text still shows the output's end.
TEST(RunStreaming, HundredsOfMegabytesOfLinesAreNotHeld) {
    const test::PeakMemory memory;
    std::size_t bytes = 0;
    try {
        run_streaming(sh(std::string(kTwoHundredMebibytesOfLines) + "; echo; echo last line; exit 3"),
                      [&](const std::string& line, bool) { bytes += line.size(); });
        FAIL() << "the exit code 3 passed";
    } catch (const ProcessError& error) {
        const std::string text = error.what();
        EXPECT_THAT(text, HasSubstr("Command failed with non-zero exit code 3."));
        EXPECT_THAT(text, EndsWith(std::string(10, 'x') + "\nlast line\n\n"));
        EXPECT_THAT(text, Not(HasSubstr("NOT KEPT")));
    }
    EXPECT_EQ(bytes, (200u << 20) + 1 + 10);
    EXPECT_LT(memory.grown_bytes(), 64L << 20) << "grew by " << (memory.grown_bytes() >> 20) << " MiB";
}

// A line over the cap reaches the reader as its two halves around a marker naming the bytes left out,
// whatever its length, and the run holds no more than the cap's worth meanwhile.
TEST(RunStreaming, LinesOverTheCapAreCutInTheMiddle) {
    constexpr std::size_t kHalf = kMaxOutputLineBytes / 2;
    // `count` bytes of `letter`.
    const auto run_of = [](std::size_t count, char letter) {
        return fmt::format("head -c {} /dev/zero | tr '\\0' {}; ", count, letter);
    };
    const auto cut = [&](std::size_t dropped, const std::string& end) {
        return std::string(kHalf, 'a') + fmt::format(" [... {} BYTES CUT FROM THIS LINE ...] ", dropped) +
               std::string(kHalf - end.size(), 'b') + end;
    };
    struct Row {
        std::string name;
        std::string script;
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows = {
        {"at the cap",
         run_of(kMaxOutputLineBytes - 1, 'a') + "echo; echo after",
         {std::string(kMaxOutputLineBytes - 1, 'a') + "\n", "after\n"}},
        {"a byte over",
         run_of(kHalf, 'a') + run_of(kHalf, 'b') + "echo; echo after",
         {cut(1, "\n"), "after\n"}},
        {"100 MiB and a next line",
         run_of(kHalf, 'a') + run_of((100u << 20) - kHalf, 'b') + "echo; echo after",
         {cut((100u << 20) + 1 - 2 * kHalf, "\n"), "after\n"}},
        {"1 GiB without a line end",
         run_of(kHalf, 'a') + run_of((1u << 30) - kHalf - 3, 'b') + "printf end",
         {cut((1u << 30) - 2 * kHalf, "end")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const test::PeakMemory memory;
        std::vector<std::string> lines;
        bool has_cut_line = false;
        run_streaming(sh(row.script), [&](const std::string& line, bool) {
            lines.push_back(line);
            has_cut_line = has_cut_line || is_cut_line(line);
        });
        ASSERT_EQ(lines.size(), row.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(lines[i] == row.lines[i])
                << "line " << i << " of " << lines[i].size() << " bytes: " << lines[i].substr(kHalf - 10, 60);
        }
        EXPECT_EQ(has_cut_line, row.name != "at the cap");
        lines.clear();
        EXPECT_LT(memory.grown_bytes(), 64L << 20) << "grew by " << (memory.grown_bytes() >> 20) << " MiB";
    }
}

TEST(ProcessRunners, AMissingProgramIsAProcessSetupErrorAtOnceWhateverIsChecked) {
    const std::vector<std::string> command = {"drovanel-no-such-program", "arg"};
    struct Row {
        std::string name;
        std::function<void()> run;
    };
    std::vector<Row> rows = {
        {"run_blocking", [&] { run_blocking(command, {.is_checked = false}); }},
        {"run_streaming",
         [&] { run_streaming(command, [](const std::string&, bool) {}, {.is_checked = false}); }},
        {"run_background", [&] { run_background(command); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto start = Clock::now();
        EXPECT_THROW(row.run(), ProcessSetupError);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    }
}

// The fields the runners share come in one order everywhere: one initialiser fits every runner.
TEST(ProcessRunners, OneInitialiserOfTheSharedOptionsFitsEveryRunner) {
    auto stop = std::make_shared<Event>();
    auto blocking = run_blocking({"pwd"}, {.is_checked = false,
                                           .timeout = Seconds(30),
                                           .cwd = "/",
                                           .env = ProcessEnv{},
                                           .shutdown_event = stop});
    auto streaming = run_streaming({"pwd"}, nullptr,
                                   {.is_checked = false,
                                    .timeout = Seconds(30),
                                    .cwd = "/",
                                    .env = ProcessEnv{},
                                    .shutdown_event = stop});
    auto background = run_background({"pwd"}, {.is_checked = false,
                                               .timeout = Seconds(30),
                                               .cwd = "/",
                                               .env = ProcessEnv{},
                                               .shutdown_event = stop});
    EXPECT_EQ(blocking.stdout, "/\n");
    EXPECT_EQ(streaming.stdout, "/\n");
    EXPECT_EQ(background->wait_and_read().first, "/\n");
}

// Once nobody reads the whole output, a handle keeps only its heads; lines still reach the queue.
TEST(RunningProcess, AReleasedOutputKeepsItsHeadsAndStillFeedsTheQueue) {
    auto queue = std::make_shared<OutputQueue>();
    auto process =
        run_background(sh("echo first; head -c 10000 /dev/zero | tr '\\0' y; echo"), {.output_queue = queue});
    process->release_output();
    process->wait();
    EXPECT_EQ(process->read_stdout().size(), kKeptOutputHeadBytes);
    EXPECT_EQ(process->read_stdout().rfind("first\nyyy", 0), 0u);
    EXPECT_EQ(queue->size(), 2u);
}

TEST(RunningProcess, DeliversLinesInOrderAndReadsThemConcatenated) {
    auto process = run_background(sh("printf 'first\\nsecond'; printf 'err\\n' >&2"));
    auto lines = drain(*process);
    std::vector<OutputLine> out;
    for (const auto& line : lines) {
        if (line.is_stdout) out.push_back(line);
    }
    EXPECT_EQ(out, (std::vector<OutputLine>{{"first\n", true}, {"second", true}}));
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(process->wait(), 0);
    EXPECT_EQ(process->read_stdout(), "first\nsecond");
    EXPECT_EQ(process->read_stderr(), "err\n");
}

// A stream's queue holds a bounded number of lines however far its reader falls behind: the runner,
// and through its pipe the command, wait for the reader, and every line still arrives in order.
TEST(RunningProcess, AStreamsQueueStaysBoundedBehindASlowReader) {
    auto process = run_background({"seq", "1", "50000"});
    auto stream = process->stream_stdout_and_stderr();
    // Far behind from the start: the command could print everything meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::size_t most_queued = 0;
    int count = 0;
    bool is_in_order = true;
    while (auto line = stream.next()) {
        most_queued = std::max(most_queued, process->get_queue().size());
        ++count;
        is_in_order = is_in_order && line->line == std::to_string(count) + "\n";
    }
    EXPECT_EQ(count, 50000);
    EXPECT_TRUE(is_in_order);
    EXPECT_LE(most_queued, running_process_detail::kMaxStreamQueuedLines);
    EXPECT_EQ(process->wait(), 0);
}

// A reader that stops taking lines neither keeps the command from ending nor a stop from ending it.
TEST(RunningProcess, AReaderThatStopsReadingHoldsNothingUp) {
    auto left = run_background({"seq", "1", "20000"});
    auto stream = left->stream_stdout_and_stderr();
    ASSERT_TRUE(stream.next().has_value());
    EXPECT_EQ(left->wait(Seconds(30)), 0);

    auto stopped = run_background(sh("seq 1 20000; sleep 600"));
    stopped->stream_stdout_and_stderr().next();
    EXPECT_NO_THROW(stopped->terminate(Seconds(5)));
    EXPECT_TRUE(stopped->is_finished());
}

TEST(RunningProcess, StreamEndsOnlyAfterTheLastQueuedLine) {
    auto process = run_background({"seq", "1", "20000"});
    auto lines = drain(*process);
    ASSERT_EQ(lines.size(), 20000u);
    EXPECT_EQ(lines.back().line, "20000\n");
}

TEST(RunningProcess, AWaitThatTimesOutLeavesTheCommandRunningUntilTerminated) {
    auto process = run_background({"sleep", "10"});
    EXPECT_FALSE(process->is_finished());
    try {
        process->wait(Seconds(0.3));
        FAIL() << "the wait did not time out";
    } catch (const ProcessWaitTimeoutError& error) {
        EXPECT_EQ(error.timeout(), 0.3);
        EXPECT_EQ(error.command(), (std::vector<std::string>{"sleep", "10"}));
    }
    EXPECT_FALSE(process->is_finished());
    EXPECT_EQ(process->poll(), std::nullopt);

    process->terminate();
    EXPECT_EQ(process->poll(), -SIGTERM);
    EXPECT_TRUE(process->is_finished());
    EXPECT_FALSE(process->get_timed_out());
}

TEST(RunningProcess, CheckedHandlesFailOnANonZeroExitCode) {
    for (bool is_checked : {false, true}) {
        SCOPED_TRACE(is_checked ? "checked" : "unchecked");
        auto process = run_background(sh("echo out; exit 3"), {.is_checked = is_checked});
        if (is_checked) {
            try {
                process->wait();
                ADD_FAILURE() << "no failure";
            } catch (const ProcessError& error) {
                EXPECT_EQ(error.returncode(), 3);
                EXPECT_EQ(error.stdout(), "out\n");
            }
        } else {
            EXPECT_EQ(process->wait(), 3);
            EXPECT_THROW(process->check(), ProcessError);
        }
    }
}

TEST(RunningProcess, SettingAnAncestorEventStopsTheCommand) {
    auto root = ShutdownEvent::build_root();
    auto process = run_background({"sleep", "10"}, {.shutdown_event = ShutdownEvent::from_parent(root)});
    root->set();
    EXPECT_EQ(process->wait(Seconds(5)), -SIGTERM);
}

using test::ends_soon;
using test::is_running;

TEST(RunningProcess, StoppingTheLeaderOfANewProcessGroupStopsItsChildrenToo) {
    for (bool is_new_process_group : {false, true}) {
        SCOPED_TRACE(is_new_process_group ? "new process group" : "caller's process group");
        auto process =
            run_background(sh("sleep 300 & echo $!; wait"), {.is_new_process_group = is_new_process_group});
        auto stream = process->stream_stdout_and_stderr();
        const auto line = stream.next();
        ASSERT_TRUE(line.has_value());
        const pid_t child = std::stoi(line->line);
        ASSERT_TRUE(is_running(child));

        process->terminate();
        EXPECT_EQ(process->poll(), -SIGTERM);
        if (is_new_process_group) {
            EXPECT_TRUE(ends_soon(child));
        } else {
            EXPECT_TRUE(is_running(child));
            ::kill(child, SIGKILL);
        }
    }
}

TEST(RunningProcess, TimeOutIsReportedByTheHandle) {
    auto process = run_background({"sleep", "10"}, {.timeout = Seconds(0.2)});
    EXPECT_EQ(process->wait(Seconds(5)), -SIGTERM);
    EXPECT_TRUE(process->get_timed_out());
}

TEST(RunningProcess, StartAlwaysHearsHowTheLaunchWent) {
    EXPECT_THROW(run_background<FailsBeforeLaunch>({"true"}), ValueError);

    auto process = run_background<EndsWithoutLaunch>({"true"});
    EXPECT_EQ(process->wait(Seconds(5)), kRunnerEndedWithoutResultExitCode);

    auto stop = std::make_shared<Event>();
    stop->set();
    EXPECT_THROW(run_background({"true"}, {.shutdown_event = stop}), ProcessSetupError);
}

TEST(RunningProcess, TheHandleOutlivesItsCallerAndTheCommandRunsToItsEnd) {
    std::weak_ptr<RunningProcess> watch;
    {
        auto process = run_background({"sleep", "0.2"});
        watch = process;
    }
    auto start = Clock::now();
    while (!watch.expired() && Clock::now() - start < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(watch.expired());  // released by the runner once the command ended
}

TEST(RunningProcess, AFailingLineHookEndsTheRunnerAndIsRethrownAndLoggedOnce) {
    test::LogCapture capture;
    auto process = run_background<FailsOnLine>({"echo", "hello"});
    // The runner logs the failure's stack before it ends, which can take seconds on a loaded machine;
    // a wait that gave up earlier would see the failure on a runner still alive.
    EXPECT_THROW(process->wait(Seconds(60)), ValueError);
    EXPECT_THROW(process->poll(), ValueError);
    EXPECT_THROW(process->terminate(), ValueError);
    int logged = 0;
    for (const auto& message : capture.messages()) {
        logged += message.rfind("Error in in thread 'RunningProcess: echo hello'", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(logged, 1);
}

TEST(RunningProcess, TheRunnerLogsWithTheCallersContext) {
    test::LogCapture capture;
    {
        log::BindContext bound{{"request_id", "rqst_1"}};
        run_background({"true"})->wait();
    }
    bool is_command_traced = false;
    for (const auto& record : capture.records()) {
        if (record.message == "< true") {
            is_command_traced = record.field_text("request_id") == "rqst_1";
        }
    }
    EXPECT_TRUE(is_command_traced);
}

TEST(GetOriginalParentPid, KeepsTheFirstParentAfterReparenting) {
    // This process adopts its orphaned grandchildren, so it can wait for the grandchild below.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::close(channel[0]);
            int first = get_original_parent_pid();
            ssize_t written = ::write(channel[1], "x", 1);  // the child may exit now
            (void)written;
            while (::getppid() == first) {
                ::usleep(1000);
            }
            ::_exit(get_original_parent_pid() == first && first != ::getppid() ? 0 : 1);
        }
        char byte;
        ssize_t got = ::read(channel[0], &byte, 1);
        (void)got;
        ::_exit(0);
    }
    ::close(channel[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    pid_t grandchild = ::wait(&status);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(channel[0]);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace running_process_itest_detail

}  // namespace drovanel
