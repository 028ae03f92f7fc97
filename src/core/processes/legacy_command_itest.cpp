#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/processes/legacy_command.hpp"

namespace drovanel {
namespace {

using ::testing::HasSubstr;

TEST(LegacyCommandTest, ShellLineRunsWithADumbTerminalAndKeepsItsOutput) {
    std::vector<std::string> lines;
    CompletedProcess done = run_local_command(
        "echo \"$TERM\"; printf 'x\\377' >&2",
        {.trace_on_complete_line_callback = [&](const std::string& line) { lines.push_back(line); }});
    EXPECT_EQ(done.returncode(), 0);
    EXPECT_EQ(done.stdout(), "dumb\n");
    EXPECT_EQ(done.stderr_str(), "x\xEF\xBF\xBD");
    EXPECT_THAT(lines, ::testing::ElementsAre("dumb\n", "x\xEF\xBF\xBD"));
}

TEST(LegacyCommandTest, StopsAndDeadlinesGiveTheStoppedExitCode) {
    auto stop = std::make_shared<Event>();
    stop->set();
    const struct {
        const char* name;
        LegacyCommandOptions options;
    } rows[] = {
        {"stop event set before the start", {.is_checked = false, .shutdown_event = stop}},
        {"deadline passed", {.is_checked = false, .timeout = Seconds(0.2), .trace_output = false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run_local_command("sleep 5", row.options).returncode(),
                  kSubprocessStoppedByRequestExitCode);
    }
    EXPECT_THROW(run_local_command("sleep 5", {.shutdown_event = stop}), CommandError);
}

TEST(LegacyCommandTest, FailureTextNamesTheCodeAndCarriesOutputUnlessLogged) {
    try {
        run_local_command("echo out; echo err >&2; exit 2", {.trace_output = false});
        FAIL() << "no CommandError";
    } catch (const CommandError& error) {
        EXPECT_EQ(error.returncode(), 2);
        EXPECT_STREQ(error.what(),
                     "Command failed with return code 2. command=`echo out; echo err >&2; exit "
                     "2`\noutput:\nout\nerr\n");
    }
    try {
        run_local_command("exit 3", {.trace_output = true});
        FAIL() << "no CommandError";
    } catch (const CommandError& error) {
        EXPECT_STREQ(error.what(), "Command failed with return code 3. command=`exit 3`");
    }
}

TEST(LegacyCommandTest, RemoteOutcomeChecksTellSshFailuresFromCommandFailures) {
    const CompletedProcess local(255, "", "ssh: connect refused", "ls", false);
    RemoteCompletedProcess remote(local, "ls", "ssh -p 1 host", "debug1: hello");
    EXPECT_EQ(remote.output(), "debug1: hellossh: connect refused");
    EXPECT_THAT([&] { remote.check(); },
                ::testing::ThrowsMessage<SSHConnectionError>(
                    HasSubstr("SSH failed to connect with returncode 255. ssh_command= `ssh -p 1 host`, "
                              "command=`ls`, ssh_logs=`debug1: hello`")));
    const RemoteCompletedProcess failed(CompletedProcess(1, "o", "", "ls", false), "ls", "ssh host");
    EXPECT_THAT(
        [&] { failed.check(); },
        ::testing::ThrowsMessage<RemoteCommandError>(
            "Remote command failed with returncode 1. ssh_command= `ssh host`, command=`ls`\noutput:\no"));
}

}  // namespace
}  // namespace drovanel
