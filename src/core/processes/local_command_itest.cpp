#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "core/errors/errors.hpp"
#include "core/processes/local_command.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {

namespace local_command_itest_detail {

using Clock = std::chrono::steady_clock;

std::vector<std::string> sh(const std::string& script) {
    return {"/bin/sh", "-c", script};
}

// Records the lines handed to a line callback.
struct LineRecorder {
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> lines;

    LineCallback callback() {
        return [this](const std::string& line, bool is_stdout) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line, is_stdout);
        };
    }
};

TEST(LocalCommand, ReturnsExitCodeAndBothOutputs) {
    auto finished =
        run_local_command_modern_version(sh("echo out; echo err >&2; exit 3"), {.is_checked = false});
    EXPECT_EQ(finished.returncode, 3);
    EXPECT_EQ(finished.stdout, "out\n");
    EXPECT_EQ(finished.stderr, "err\n");
    EXPECT_FALSE(finished.is_timed_out);
    EXPECT_EQ(finished.command, sh("echo out; echo err >&2; exit 3"));

    EXPECT_THROW(run_local_command_modern_version(sh("exit 3")), ProcessError);
}

TEST(LocalCommand, CapturesThreeMebibytesWithoutLineEndWhole) {
    const std::size_t size = 3 * 1024 * 1024;
    auto command = sh("head -c " + std::to_string(size) + " /dev/zero | tr '\\0' a");

    auto finished = run_local_command_modern_version(command);
    EXPECT_TRUE(finished.stdout == std::string(size, 'a')) << "got " << finished.stdout.size() << " bytes";

    LineRecorder recorder;
    auto traced = run_local_command_modern_version(
        command, {.trace_output = true, .trace_on_line_callback = recorder.callback()});
    EXPECT_EQ(traced.stdout.size(), size);
    ASSERT_EQ(recorder.lines.size(), 1u);
    EXPECT_TRUE(recorder.lines[0].first == std::string(size, 'a'))
        << "got " << recorder.lines[0].first.size() << " bytes";
    EXPECT_TRUE(traced.is_output_already_logged);
}

TEST(LocalCommand, SplitsLinesAtEveryLineEndAndHandsOverTheRestAtTheEnd) {
    LineRecorder recorder;
    run_local_command_modern_version(sh("printf 'a\\nb\\r\\nc\\rtail-out'; printf 'e1\\ntail-err' >&2"),
                                     {.trace_output = true, .trace_on_line_callback = recorder.callback()});
    std::vector<std::pair<std::string, bool>> complete;
    std::vector<std::pair<std::string, bool>> ends;
    for (const auto& line : recorder.lines) {
        (line.first.rfind("tail", 0) == 0 ? ends : complete).push_back(line);
    }
    // Complete lines of the two streams may interleave; each stream keeps its order.
    std::vector<std::pair<std::string, bool>> out_lines;
    for (const auto& line : complete) {
        if (line.second) out_lines.push_back(line);
    }
    EXPECT_EQ(out_lines,
              (std::vector<std::pair<std::string, bool>>{{"a\n", true}, {"b\r\n", true}, {"c\r", true}}));
    EXPECT_EQ(complete.size(), 4u);
    EXPECT_EQ(ends, (std::vector<std::pair<std::string, bool>>{{"tail-out", true}, {"tail-err", false}}));
}

// The two bytes of a CR LF line end may arrive in two reads; they still end one line.
TEST(LocalCommand, ACarriageReturnAndLineFeedReadApartEndOneLine) {
    LineRecorder recorder;
    run_local_command_modern_version(sh("printf 'a\\r'; sleep 0.3; printf '\\nb\\n'"),
                                     {.trace_output = true, .trace_on_line_callback = recorder.callback()});
    EXPECT_EQ(recorder.lines, (std::vector<std::pair<std::string, bool>>{{"a\r\n", true}, {"b\n", true}}));
}

TEST(LocalCommand, ReplacesUndecodableBytes) {
    auto finished = run_local_command_modern_version(sh("printf 'ok\\377\\342\\202!'"));
    EXPECT_EQ(finished.stdout, "ok\xEF\xBF\xBD\xEF\xBF\xBD!");
}

TEST(LocalCommand, TimeOutStopsTheCommandWithSigterm) {
    auto start = Clock::now();
    auto finished =
        run_local_command_modern_version({"sleep", "10"}, {.is_checked = false, .timeout = Seconds(0.3)});
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(finished.returncode, -SIGTERM);
    EXPECT_TRUE(finished.is_timed_out);

    try {
        run_local_command_modern_version({"sleep", "10"}, {.timeout = Seconds(0.3)});
        FAIL() << "no time-out error";
    } catch (const ProcessTimeoutError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Command timed out None. command=`sleep 10`", 0), 0u)
            << error.what();
    }
}

TEST(LocalCommand, ACommandThatExitedBeforeItsDeadlineIsNotATimeOut) {
    // The line callback holds the runner past the deadline while the command exits on its own. The
    // deadline leaves a loaded machine room to start `echo`; a shorter one timed out before its line.
    const auto deadline = std::chrono::milliseconds(2000);
    const auto start = Clock::now();
    auto finished = run_local_command_modern_version(
        {"echo", "done"},
        {.timeout = std::chrono::duration_cast<Seconds>(deadline),
         .trace_output = true,
         .trace_on_line_callback = [&](const std::string&, bool) {
             std::this_thread::sleep_until(start + deadline + std::chrono::milliseconds(300));
         }});
    EXPECT_EQ(finished.returncode, 0);
    EXPECT_FALSE(finished.is_timed_out);
}

TEST(LocalCommand, StopEventEndsARunningCommand) {
    for (bool is_checked : {false, true}) {
        SCOPED_TRACE(is_checked ? "checked" : "unchecked");
        auto stop = std::make_shared<Event>();
        auto start = Clock::now();
        try {
            // Set once the command runs: a stop before the launch is another case (no launch at all).
            auto finished = run_local_command_modern_version(
                {"sleep", "10"}, {.is_checked = is_checked,
                                  .shutdown_event = stop,
                                  .on_initialization_complete = [&](const std::exception_ptr& failure) {
                                      if (!failure) stop->set();
                                  }});
            EXPECT_FALSE(is_checked);
            EXPECT_EQ(finished.returncode, -SIGTERM);
            EXPECT_FALSE(finished.is_timed_out);
        } catch (const ProcessError& error) {
            EXPECT_TRUE(is_checked);
            EXPECT_EQ(error.returncode(), -SIGTERM);
        }
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    }
}

TEST(LocalCommand, ACommandIgnoringSigtermIsKilledAfterTheGrace) {
    test::LogCapture capture;
    // The escalation is logged with a stack, and the first stack a process formats reads the debug
    // information (seconds on a loaded machine): read it before the timed part.
    static_cast<void>(CapturedStack::capture().format());
    auto stop = std::make_shared<Event>();
    auto start = Clock::now();
    std::chrono::steady_clock::time_point stopped_at;
    auto finished =
        run_local_command_modern_version(sh("trap '' TERM; echo ready; exec sleep 60"),
                                         {.is_checked = false,
                                          .shutdown_event = stop,
                                          .shutdown_timeout_sec = Seconds(0.3),
                                          .trace_output = true,
                                          .trace_on_line_callback = [&](const std::string&, bool) {
                                              stopped_at = Clock::now();
                                              stop->set();
                                          }});
    auto end = Clock::now();
    EXPECT_EQ(finished.returncode, -SIGKILL);
    bool is_escalation_logged = false;
    for (const auto& record : capture.records()) {
        if (record.message.rfind("process didn't die within shutdown_timeout_sec of SIGTERM", 0) == 0) {
            is_escalation_logged =
                record.level.no == log::kLowPriority.no && record.field_text("command") != "";
        }
    }
    EXPECT_TRUE(is_escalation_logged);
    EXPECT_GE(end - stopped_at, std::chrono::milliseconds(300));
    // Killed, not waited for: the runner returns only after logging the escalation with its stack,
    // which takes seconds on a loaded machine, hence the wide margin below the command's own end.
    EXPECT_LT(end - start, std::chrono::seconds(30));
}

// A stop waits on the command, not on a log line (the escalation's formats a stack, which takes a
// while): each signal is sent before the line that tells of it is logged.
TEST(LocalCommand, EachStopSignalIsSentBeforeItsLogLine) {
    // On the watched record, whether the command has died (a zombie, since the runner that would
    // reap it is busy logging), given a moment for the signal to land.
    struct SignalWitness : log::Sink {
        explicit SignalWitness(std::string watched) : watched(std::move(watched)) {}
        void write(const log::Record& record) override {
            const std::string sigterm_to = "(via sigterm to ";
            if (auto at = record.message.find(sigterm_to); at != std::string::npos) {
                pid = std::stoi(record.message.substr(at + sigterm_to.size()));
            }
            if (record.message.rfind(watched, 0) != 0 || pid <= 0) {
                return;
            }
            auto deadline = Clock::now() + std::chrono::seconds(2);
            while (Clock::now() < deadline && !is_zombie_when_logged) {
                std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
                std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
                auto state_at = text.rfind(") ");
                is_zombie_when_logged = state_at != std::string::npos && text.at(state_at + 2) == 'Z';
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        std::string watched;
        int pid = 0;
        bool is_zombie_when_logged = false;
    };
    struct Row {
        const char* name;
        const char* script;
        Seconds shutdown_timeout;
        const char* watched;
        int returncode;
    };
    const Row rows[] = {
        {"SIGTERM before the abort line", "echo ready; exec sleep 10", kDefaultShutdownTimeout,
         "run_local_command: aborting command", -SIGTERM},
        {"SIGKILL before the escalation", "trap '' TERM; echo ready; exec sleep 10", Seconds(0.1),
         "process didn't die within shutdown_timeout_sec", -SIGKILL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto witness = std::make_shared<SignalWitness>(row.watched);
        auto sink_id = log::add_sink(witness, log::kTrace.no);
        auto stop = std::make_shared<Event>();
        auto finished = run_local_command_modern_version(
            sh(row.script), {.is_checked = false,
                             .shutdown_event = stop,
                             .shutdown_timeout_sec = row.shutdown_timeout,
                             .trace_output = true,
                             .trace_on_line_callback = [&](const std::string&, bool) { stop->set(); }});
        log::remove_sink(sink_id);
        EXPECT_EQ(finished.returncode, row.returncode);
        EXPECT_GT(witness->pid, 0);
        EXPECT_TRUE(witness->is_zombie_when_logged);
    }
}

TEST(LocalCommand, OutputWrittenDuringTheGraceIsReadSoTheCommandCanExit) {
    // On SIGTERM the command writes more than a pipe holds before it exits.
    const std::size_t size = 512 * 1024;
    auto stop = std::make_shared<Event>();
    auto finished = run_local_command_modern_version(
        sh("trap 'head -c " + std::to_string(size) +
           " /dev/zero | tr \"\\0\" x; exit 0' TERM; echo ready; while :; do sleep 0.02; done"),
        {.is_checked = false,
         .shutdown_event = stop,
         .shutdown_timeout_sec = Seconds(20),
         .trace_output = true,
         .trace_on_line_callback = [&](const std::string&, bool) { stop->set(); }});
    EXPECT_EQ(finished.returncode, 0);
    EXPECT_TRUE(finished.stdout == "ready\n" + std::string(size, 'x'))
        << "got " << finished.stdout.size() << " bytes";
}

TEST(LocalCommand, CommandsThatCannotBeLaunchedFailAtOnce) {
    test::TempDir folder;
    struct Row {
        std::string name;
        std::vector<std::string> command;
        std::optional<std::filesystem::path> cwd;
    };
    std::vector<Row> rows = {
        {"missing program", {"drovanel-no-such-program"}, std::nullopt},
        {"missing path", {"/nonexistent/program"}, std::nullopt},
        {"not executable", {(folder.path() / "plain").string()}, std::nullopt},
        {"missing working folder", {"true"}, folder.path() / "missing"},
        {"empty command", {}, std::nullopt},
        {"NUL in an argument", {"echo", std::string("a\0b", 3)}, std::nullopt},
    };
    {
        std::FILE* plain = std::fopen((folder.path() / "plain").c_str(), "w");
        std::fclose(plain);
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int reports = 0;
        std::exception_ptr reported;
        try {
            run_local_command_modern_version(row.command,
                                             {.is_checked = false,
                                              .cwd = row.cwd,
                                              .on_initialization_complete = [&](std::exception_ptr failure) {
                                                  ++reports;
                                                  reported = failure;
                                              }});
            ADD_FAILURE() << "launched";
        } catch (const ProcessSetupError& error) {
            EXPECT_EQ(error.returncode(), std::nullopt);
            EXPECT_NE(error.cause(), nullptr);
        }
        EXPECT_EQ(reports, 1);
        EXPECT_NE(reported, nullptr);
    }
}

TEST(LocalCommand, AStopEventSetBeforeTheLaunchStartsNothing) {
    test::TempDir folder;
    auto stop = std::make_shared<Event>();
    stop->set();
    auto marker = folder.path() / "ran";
    EXPECT_THROW(run_local_command_modern_version({"touch", marker.string()},
                                                  {.is_checked = false, .shutdown_event = stop}),
                 ProcessSetupError);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(LocalCommand, ReportsASuccessfulLaunchOnce) {
    int reports = 0;
    std::exception_ptr reported = std::make_exception_ptr(1);
    run_local_command_modern_version({"true"},
                                     {.on_initialization_complete = [&](std::exception_ptr failure) {
                                         ++reports;
                                         reported = failure;
                                     }});
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(reported, nullptr);
}

TEST(LocalCommand, ChildGetsNullInputDefaultSigpipeAndNoInheritedDescriptors) {
    // As the server does: ignore SIGPIPE here and hold a descriptor without close-on-exec.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    int leaked = ::dup2(STDOUT_FILENO, 200);
    ASSERT_EQ(leaked, 200);

    auto input = run_local_command_modern_version({"cat"}, {.timeout = Seconds(10)});
    EXPECT_EQ(input.stdout, "");

    auto descriptors = run_local_command_modern_version({"ls", "/proc/self/fd"});
    EXPECT_EQ(descriptors.stdout, "0\n1\n2\n3\n");  // 3 is the folder ls reads

    auto status = run_local_command_modern_version({"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"});
    ASSERT_EQ(status.stdout.rfind("SigBlk:\t0000000000000000\nSigIgn:\t", 0), 0u) << status.stdout;
    auto ignored = std::stoull(status.stdout.substr(status.stdout.rfind('\t') + 1), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << status.stdout;

    ::close(leaked);
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(LocalCommand, WorkingFolderAndEnvironmentAreTheGivenOnes) {
    test::TempDir folder;
    auto pwd = run_local_command_modern_version({"pwd"}, {.cwd = folder.path()});
    EXPECT_EQ(pwd.stdout, folder.path().string() + "\n");

    auto env = run_local_command_modern_version({"env"}, {.env = ProcessEnv{{"ONLY", "this"}}});
    EXPECT_EQ(env.stdout, "ONLY=this\n");
}

TEST(LocalCommand, StandardInputComesFromTheGivenFile) {
    test::TempDir folder;
    const auto input = folder.path() / "input";
    std::ofstream(input, std::ios::binary) << "line one\nline two";
    auto counted = run_local_command_modern_version({"wc", "-c"}, {.stdin_path = input});
    EXPECT_EQ(counted.stdout, "17\n");
    // A file that cannot be opened is a launch failure, not an empty input.
    EXPECT_THROW(run_local_command_modern_version({"cat"}, {.stdin_path = folder.path() / "missing"}),
                 ProcessSetupError);
}

TEST(LocalCommand, AFailingLineCallbackEndsTheRunAndTheCommand) {
    test::TempDir folder;
    auto pid_file = folder.path() / "pid";
    EXPECT_THROW(run_local_command_modern_version(
                     sh("echo $$ > " + pid_file.string() + "; echo line; exec sleep 10"),
                     {.trace_output = true,
                      .trace_on_line_callback = [](const std::string&,
                                                   bool) { throw std::runtime_error("callback"); }}),
                 std::runtime_error);
    std::ifstream pid_stream(pid_file);
    pid_t pid = 0;
    pid_stream >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped: no such process any more
}

TEST(LocalCommand, TracingLogsTheCommandLineWithinTheBoundContext) {
    struct Row {
        std::string name;
        std::vector<std::string> command;
        std::vector<std::string> expected;
    };
    std::vector<Row> rows = {
        {"one line", {"echo", "hello world"}, {"< echo 'hello world'"}},
        {"six lines kept",
         {"printf", "%s", "1\n2\n3\n4\n5\n6"},
         {"< printf %s '1", "< 2", "< 3", "< 4", "< 5", "< 6'"}},
        {"seven lines cut",
         {"printf", "%s", "1\n2\n3\n4\n5\n6\n7"},
         {"< printf %s '1", "< 2", "<          (...content truncated...)", "< 6", "< 7'"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::LogCapture capture;
        run_local_command_modern_version(
            row.command,
            {.trace_log_context = {{"task_id", "tsk_1"}},
             .trace_output = true,
             .trace_on_line_callback = [](const std::string& line, bool) { log::info("got {}", line); }});
        std::vector<std::string> traced;
        for (const auto& record : capture.records()) {
            EXPECT_EQ(record.field_text("task_id"), "tsk_1") << record.message;
            if (record.level.no == log::kTrace.no && record.message.rfind("< ", 0) == 0) {
                traced.push_back(record.message);
            }
        }
        EXPECT_EQ(traced, row.expected);
    }
}

TEST(LocalCommandOptions, DefaultsAreTheLongGrace) {
    LocalCommandOptions options;
    EXPECT_EQ(options.shutdown_timeout_sec, Seconds(30));
    EXPECT_EQ(kKillWaitSeconds, Seconds(2));
    EXPECT_TRUE(options.is_checked);
}

}  // namespace local_command_itest_detail

}  // namespace drovanel
