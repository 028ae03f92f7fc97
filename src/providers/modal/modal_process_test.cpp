#include "providers/modal/modal_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors/platform_errors.hpp"
#include "providers/modal/modal_errors.hpp"
#include "test_support/fake_modal_backend.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A clock that the wait's sleeps move forward.
struct FakeTime {
    std::chrono::steady_clock::time_point now{};
    std::vector<double> sleeps;
    ProcessWaitTiming timing() {
        return {.now = [this] { return now; },
                .sleep =
                    [this](std::chrono::duration<double> wait) {
                        sleeps.push_back(wait.count());
                        now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
                    }};
    }
};

struct Fixture {
    std::shared_ptr<test::FakeModalBackend> backend = std::make_shared<test::FakeModalBackend>();
    std::shared_ptr<test::FakeSandbox> sandbox;
    FakeTime time;

    Fixture() {
        const auto app = backend->run_app("a", false, nullptr);
        sandbox = std::dynamic_pointer_cast<test::FakeSandbox>(
            backend->create_sandbox(app.app_id, {.base = ModalImageFromId{"im-1"}, .layers = {}}, {}));
    }

    std::unique_ptr<ModalProcess> start(std::vector<std::string> command, const std::string& tag,
                                        test::FakeExecResult result = {.exit_code = std::nullopt}) {
        return std::make_unique<ModalProcess>(backend, sandbox,
                                              std::make_shared<test::FakeContainerProcess>(result),
                                              sandbox->object_id(), std::move(command), tag, time.timing());
    }
};

TEST(ModalProcessPidTest, FindsTheOneRootProcessCarryingTheExactTag) {
    struct Case {
        std::string name;
        std::vector<test::FakeSandboxProcess> table;
        std::string tag;
        std::optional<int> pid;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"no matching process leaves the pid unknown",
         {{.pid = 5, .ppid = 0, .program = "python", .environment = {"DROVANEL_PROCESS_TAG=other"}}},
         "t1",
         std::nullopt,
         std::nullopt},
        {"one matching process",
         {{.pid = 5, .ppid = 0, .program = "python", .environment = {"A=1", "DROVANEL_PROCESS_TAG=t1"}}},
         "t1",
         5,
         std::nullopt},
        {"a child of the tagged process is not it",
         {{.pid = 5, .ppid = 0, .program = "python", .environment = {"DROVANEL_PROCESS_TAG=t1"}},
          {.pid = 6, .ppid = 5, .program = "python", .environment = {"DROVANEL_PROCESS_TAG=t1"}}},
         "t1",
         5,
         std::nullopt},
        {"t1 does not match t10",
         {{.pid = 5, .ppid = 0, .program = "python", .environment = {"DROVANEL_PROCESS_TAG=t10"}},
          {.pid = 7, .ppid = 0, .program = "python", .environment = {"XDROVANEL_PROCESS_TAG=t1"}},
          {.pid = 8, .ppid = 0, .program = "python", .environment = {"DROVANEL_PROCESS_TAG=t1"}}},
         "t1",
         8,
         std::nullopt},
        {"two matching processes",
         {{.pid = 5,
           .ppid = 0,
           .program = "python",
           .environment = {"DROVANEL_PROCESS_TAG=t1", "API_KEY=s3cret"}},
          {.pid = 9,
           .ppid = 0,
           .program = "python",
           .environment = {"DROVANEL_PROCESS_TAG=t1", "API_KEY=s3cret"}}},
         "t1",
         std::nullopt,
         "Expected no more than 1 PID, got 2 with tag t1: pids 9, 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture;
        for (const auto& process : c.table) fixture.sandbox->add_process(process);
        const test::LogCapture capture;
        if (c.error) {
            try {
                fixture.start({"python", "-c", "pass"}, c.tag);
                ADD_FAILURE() << "found a pid";
            } catch (const ModalProcessPidError& e) {
                EXPECT_EQ(std::string(e.what()), *c.error);
            }
        } else {
            EXPECT_EQ(fixture.start({"python", "-c", "pass"}, c.tag)->pid(), c.pid);
        }
        for (const auto& message : capture.messages()) EXPECT_THAT(message, Not(HasSubstr("s3cret")));
    }
}

TEST(ModalProcessPidTest, TheFirstWordIsAnArgumentNeverAShellLine) {
    Fixture fixture;
    const std::string hostile = "x$(touch /tmp/pwned); echo";
    fixture.sandbox->add_process(
        {.pid = 4, .ppid = 0, .program = hostile, .environment = {"DROVANEL_PROCESS_TAG=t"}});
    EXPECT_EQ(fixture.start({hostile, "arg"}, "t")->pid(), 4);
    const auto log = fixture.sandbox->exec_log();
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log.front(), ElementsAre("pidof", hostile));
    for (const auto& command : log) {
        EXPECT_NE(command.front(), "bash");
        EXPECT_NE(command.front(), "sh");
    }
}

TEST(ModalProcessTest, WaitReturnsNothingAtItsDeadline) {
    Fixture fixture;
    const auto process = fixture.start({"sleep", "100"}, "t");
    EXPECT_EQ(process->wait(std::chrono::duration<double>(0.3)), std::nullopt);
    const double waited = std::chrono::duration<double>(fixture.time.now.time_since_epoch()).count();
    EXPECT_GE(waited, 0.3 - 1e-9);
    EXPECT_LE(waited, 0.4 + 1e-9) << "at most one poll interval late";
    for (const double sleep : fixture.time.sleeps) EXPECT_DOUBLE_EQ(sleep, 0.1);
}

TEST(ModalProcessTest, WaitGivesTheExitCode) {
    Fixture fixture;
    const auto process = fixture.start({"true"}, "t", {.exit_code = 3});
    EXPECT_EQ(process->wait(), 3);
    EXPECT_TRUE(process->is_finished());
    EXPECT_THROW(process->wait_and_read(std::nullopt), NotImplementedError);
}

TEST(ModalProcessTest, ReadsAndStreamsKeepEveryPiece) {
    Fixture fixture;
    const auto process = fixture.start(
        {"x"}, "t", {.stdout_chunks = {"one\ntw", "o\nthree"}, .stderr_chunks = {"e1\n"}, .exit_code = 0});
    auto lines = process->stream_stdout();
    std::vector<std::string> seen;
    while (auto line = lines.next()) seen.push_back(*line);
    EXPECT_THAT(seen, ElementsAre("one\n", "two\n", "three"));
    EXPECT_EQ(process->read_stdout(), "one\ntwo\nthree");
    EXPECT_EQ(process->read_stderr(), "e1\n");
    EXPECT_EQ(process->read_stderr(), "e1\n");
    EXPECT_EQ(process->check_output(), "one\ntwo\nthree");
}

TEST(ModalProcessTest, CheckOutputRaisesWithBothStreams) {
    Fixture fixture;
    const auto process =
        fixture.start({"x"}, "t", {.stdout_chunks = {"out"}, .stderr_chunks = {"err"}, .exit_code = 2});
    try {
        process->check_output();
        ADD_FAILURE() << "no error";
    } catch (const SubprocessError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to run a process. Return code: 2\nSTDOUT:\nout\nSTDERR:\nerr");
    }
}

TEST(SubprocessErrorTest, Texts) {
    struct Case {
        std::string name;
        SubprocessError error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"message alone", SubprocessError("failed"), "failed"},
        {"empty outputs add nothing", SubprocessError("failed", "", ""), "failed"},
        {"output only", SubprocessError("failed", std::nullopt, "o"), "failed\nSTDOUT:\no"},
        {"error output only", SubprocessError("failed", "e"), "failed\nSTDERR:\ne"},
        {"both", SubprocessError("failed", "e", "o"), "failed\nSTDOUT:\no\nSTDERR:\ne"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::string(c.error.what()), c.text);
    }
}

TEST(ModalProcessTest, TerminateKillsThenForcesThenForgets) {
    struct Case {
        std::string name;
        int kill_exit_code;
        std::vector<std::vector<std::string>> kills;
    };
    const std::vector<Case> cases = {
        {"a plain kill suffices", 0, {{"kill", "4"}}},
        {"a failed kill is forced", 1, {{"kill", "4"}, {"kill", "-9", "4"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture;
        fixture.sandbox->add_process(
            {.pid = 4, .ppid = 0, .program = "x", .environment = {"DROVANEL_PROCESS_TAG=t"}});
        fixture.sandbox->set_kill_exit_code(c.kill_exit_code);
        const auto process = fixture.start({"x"}, "t");
        process->terminate(2.5);
        std::vector<std::vector<std::string>> kills;
        for (const auto& command : fixture.sandbox->exec_log()) {
            if (command.front() == "kill") kills.push_back(command);
        }
        EXPECT_EQ(kills, c.kills);
        EXPECT_EQ(fixture.sandbox->exec_options().back().timeout, std::chrono::seconds(3));
        EXPECT_EQ(process->pid(), std::nullopt);
        const auto commands_before = fixture.sandbox->exec_log().size();
        process->terminate();
        EXPECT_EQ(fixture.sandbox->exec_log().size(), commands_before)
            << "a forgotten pid is never killed again";
    }
}

TEST(ModalProcessTest, TerminateDoesNothingWhenTheSandboxIsGone) {
    Fixture fixture;
    fixture.sandbox->add_process(
        {.pid = 4, .ppid = 0, .program = "x", .environment = {"DROVANEL_PROCESS_TAG=t"}});
    const auto process = fixture.start({"x"}, "t");
    const auto before = fixture.sandbox->exec_log().size();
    fixture.backend->fail_lookup(std::make_exception_ptr(ModalSandboxTerminatedError("terminated")));
    process->terminate();
    EXPECT_EQ(fixture.sandbox->exec_log().size(), before);
}

}  // namespace
}  // namespace drovanel
