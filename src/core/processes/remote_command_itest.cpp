#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/processes/legacy_command.hpp"
#include "core/processes/remote_command.hpp"
#include "core/processes/shell_quote.hpp"
#include "test_support/ssh_server.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace {

using ::testing::HasSubstr;

// Sets an event once a record holding `text` is logged.
class LogWatch : public log::Sink {
  public:
    explicit LogWatch(std::string text) : text_(std::move(text)) {}
    void write(const log::Record& record) override {
        if (record.message.find(text_) != std::string::npos) seen->set();
    }
    std::shared_ptr<Event> seen = std::make_shared<Event>();

  private:
    std::string text_;
};

std::string unique_token() {
    static std::mt19937_64 random{std::random_device{}()};
    return std::to_string(random() % 1000000000);
}

// Each SSH connection may take seconds on a loaded machine: the waits are generous.
constexpr Seconds kLineWait{120};
constexpr Seconds kEndWait{150};

// Lines taken from a queue until `count` arrived (each within kLineWait).
std::vector<std::string> take_lines(OutputQueue& queue, std::size_t count) {
    std::vector<std::string> lines;
    while (lines.size() < count) {
        auto line = queue.get(kLineWait);
        if (!line) break;
        if (line->is_stdout) lines.push_back(line->line);
    }
    return lines;
}

bool is_process_running(const std::string& pattern) {
    return run_blocking({"pgrep", "-f", pattern}, {.is_checked = false}).returncode == 0;
}

// Whether processes matching the pattern are all gone within 10 s (a follower's remote tail notices
// the end of its session within a second).
bool is_gone_soon(const std::string& pattern) {
    // "[x]yz" matches "xyz" but not the loop's own command line, which holds the pattern.
    const std::string self_free = "[" + pattern.substr(0, 1) + "]" + pattern.substr(1);
    return run_blocking({"timeout", "10", "bash", "-c",
                         "while pgrep -f \"$0\" > /dev/null; do sleep 0.1; done", self_free},
                        {.is_checked = false})
               .returncode == 0;
}

class RemoteCommandTest : public test::SshServerTest {
  protected:
    test::TempDir scratch_;
};

TEST_F(RemoteCommandTest, IdempotentCommandRunsAndReportsItsExitCodeAndOutput) {
    RemoteCommandResult result = run_idempotent_remote_command_until_complete(
        std::vector<std::string>{"bash", "-c", "pwd; echo 'it''s' >&2; exit 4"}, server_->connection(),
        {.remote_cwd = scratch_.path().string()});
    EXPECT_EQ(result.returncode, 4);
    EXPECT_EQ(result.stdout, scratch_.path().string() + "\n");
    EXPECT_EQ(result.stderr, "its\n");
}

TEST_F(RemoteCommandTest, IdempotentCommandIsRetriedUntilAnAttemptGetsThrough) {
    server_->stop();
    auto watch =
        std::make_shared<LogWatch>("Retrying run_idempotent_remote_command_until_complete(command=echo ok)");
    const log::SinkId sink = log::add_sink(watch, log::kWarning.no);
    auto call = std::async(std::launch::async, [&] {
        return run_idempotent_remote_command_until_complete(std::vector<std::string>{"echo", "ok"},
                                                            server_->connection());
    });
    ASSERT_TRUE(watch->seen->wait(kEndWait));
    server_->start();
    RemoteCommandResult result = call.get();
    log::remove_sink(sink);
    EXPECT_EQ(result.returncode, 0);
    EXPECT_EQ(result.stdout, "ok\n");
}

TEST_F(RemoteCommandTest, RetriesEndWhenTheStopEventIsSet) {
    server_->stop();
    auto stop = std::make_shared<Event>();
    auto watch = std::make_shared<LogWatch>("Retrying run_idempotent_remote_command_until_complete");
    const log::SinkId sink = log::add_sink(watch, log::kWarning.no);
    auto call = std::async(std::launch::async, [&] {
        return run_idempotent_remote_command_until_complete(std::vector<std::string>{"true"},
                                                            server_->connection(), {.stop_event = stop});
    });
    ASSERT_TRUE(watch->seen->wait(kEndWait));
    stop->set();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    log::remove_sink(sink);
    EXPECT_THROW(call.get(), ShutdownError);
}

TEST_F(RemoteCommandTest, LongCommandStreamsItsOutputLineByLineWhileItRuns) {
    const auto mark = scratch_.path() / "mark";
    const std::string script = "echo first; while [ ! -e " + shell_quote(mark.string()) +
                               " ]; do sleep 0.05; done; echo second; echo problem >&2; exit 3";
    auto queue = std::make_shared<OutputQueue>();
    auto process = run_remote_command_in_background_with_lazy_output(script, server_->connection(),
                                                                     {.output_queue = queue});
    // The first line arrives while the command is still waiting for the mark.
    EXPECT_THAT(take_lines(*queue, 1), ::testing::ElementsAre("first\n"));
    EXPECT_FALSE(process->is_finished());
    std::ofstream(mark).put('x');
    EXPECT_THAT(take_lines(*queue, 1), ::testing::ElementsAre("second\n"));
    EXPECT_EQ(process->wait(kEndWait), 3);
    EXPECT_EQ(process->read_stdout(), "first\nsecond\n");
    EXPECT_EQ(process->read_stderr(), "problem\n");
}

TEST_F(RemoteCommandTest, CutConnectionRunsTheCommandOnceAndLosesNoOutput) {
    const auto mark = scratch_.path() / "mark";
    const auto runs = scratch_.path() / "runs";
    const std::string script = "echo run >> " + shell_quote(runs.string()) + "; echo before; while [ ! -e " +
                               shell_quote(mark.string()) + " ]; do sleep 0.05; done; echo after; exit 5";
    auto queue = std::make_shared<OutputQueue>();
    auto process = run_remote_command_in_background_with_lazy_output(script, server_->connection(),
                                                                     {.output_queue = queue});
    ASSERT_THAT(take_lines(*queue, 1), ::testing::ElementsAre("before\n"));

    server_->stop();  // the launch and both followers lose their connections
    std::ofstream(mark).put('x');
    server_->start();

    EXPECT_EQ(process->wait(kEndWait), 5);
    EXPECT_EQ(process->read_stdout(), "before\nafter\n");
    std::ifstream runs_file(runs);
    std::string all((std::istreambuf_iterator<char>(runs_file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "run\n");
}

TEST_F(RemoteCommandTest, LaunchAfterTheCommandEndedReportsItsStatusWithoutRunningItAgain) {
    const auto runs = scratch_.path() / "runs";
    const std::string script = "echo run >> " + shell_quote(runs.string()) + "; exit 7";
    const std::string id = "again" + unique_token();
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto process = run_remote_command_in_background_with_lazy_output(script, server_->connection(),
                                                                         {.command_id = id});
        EXPECT_EQ(process->wait(kEndWait), 7);
    }
    std::ifstream runs_file(runs);
    std::string all((std::istreambuf_iterator<char>(runs_file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "run\n");
}

TEST_F(RemoteCommandTest, UnstreamedProcessReadsItsRemoteFilesAndAMissingFileIsEmpty) {
    auto process = run_remote_command_in_background_with_lazy_output(
        std::vector<std::string>{"bash", "-c", "echo out; echo err >&2"}, server_->connection());
    EXPECT_EQ(process->wait(kEndWait), 0);
    EXPECT_EQ(process->read_stdout(), "out\n");
    EXPECT_EQ(process->read_stderr(), "err\n");

    // A process whose launch never ran (its stop event was already set) has no files.
    auto stop = std::make_shared<Event>();
    stop->set();
    auto never = run_remote_command_in_background_with_lazy_output(
        std::vector<std::string>{"true"}, server_->connection(),
        {.shutdown_event = stop, .command_id = "missing" + unique_token()});
    stop.reset();
    EXPECT_EQ(run_idempotent_remote_command_until_complete(
                  std::vector<std::string>{"cat", never->stdout_path()}, server_->connection())
                  .returncode,
              1);
    EXPECT_THROW(never->terminate(), NotImplementedError);
}

TEST_F(RemoteCommandTest, StopLeavesNoRemoteProcessBehind) {
    const std::string sleep_time = "299." + unique_token();
    auto queue = std::make_shared<OutputQueue>();
    auto process = run_remote_command_in_background_with_lazy_output(
        "echo started; sleep " + sleep_time, server_->connection(), {.output_queue = queue});
    ASSERT_THAT(take_lines(*queue, 1), ::testing::ElementsAre("started\n"));
    ASSERT_TRUE(is_process_running("sleep " + sleep_time));
    process->stop();
    EXPECT_TRUE(process->shutdown_event()->is_set());
    EXPECT_FALSE(is_process_running("sleep " + sleep_time));
    EXPECT_TRUE(is_gone_soon(process->command_id()));
}

TEST_F(RemoteCommandTest, LegacyRemoteCommandFailureCarriesItsOutput) {
    const std::string ssh = shell_join(get_ssh_connection_details(server_->connection()));
    RemoteCompletedProcess ok = run_remote_command(ssh, "echo fine", {.trace_output = false});
    EXPECT_EQ(ok.stdout_str(), "fine\n");
    try {
        run_remote_command(ssh, "echo out; echo err >&2; exit 3", {.trace_output = false});
        FAIL() << "no RemoteCommandError";
    } catch (const RemoteCommandError& error) {
        EXPECT_EQ(error.returncode(), 3);
        EXPECT_THAT(error.what(), HasSubstr("Remote command failed with returncode 3."));
        EXPECT_THAT(error.what(), HasSubstr("output:\nout\nerr\n"));
        EXPECT_EQ(error.full_command(), ssh + " echo out; echo err >&2; exit 3");
    }
    server_->stop();
    EXPECT_THROW(run_remote_command(ssh, "true", {.trace_output = false}), SSHConnectionError);
}

TEST(RemoteCommandArgumentsTest, HostileValuesAreRefusedBeforeSshRuns) {
    test::TempDir scratch;
    const auto marker = scratch.path() / "ran";
    const std::string proxy = "-oProxyCommand=touch " + marker.string();
    const struct {
        const char* name;
        SSHConnectionData connection;
    } rows[] = {
        {"user option", {.host = "127.0.0.1", .port = 22, .user = proxy}},
        {"host option", {.host = proxy, .port = 22, .user = "root"}},
        {"host with blank", {.host = "a b", .port = 22, .user = "root"}},
        {"user with shell text", {.host = "127.0.0.1", .port = 22, .user = "x;touch"}},
        {"user with at sign", {.host = "127.0.0.1", .port = 22, .user = "a@b"}},
        {"empty host", {.host = "", .port = 22, .user = "root"}},
        {"port out of range", {.host = "127.0.0.1", .port = 70000, .user = "root"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_THROW(get_ssh_connection_details(row.connection), ValueError);
        EXPECT_THROW(
            run_idempotent_remote_command_until_complete(std::vector<std::string>{"true"}, row.connection),
            ValueError);
        EXPECT_THROW(run_remote_command_in_background_with_lazy_output("true", row.connection), ValueError);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RemoteCommandArgumentsTest, CommandLineQuotesEveryValue) {
    const SSHConnectionData connection{
        .host = "example.com", .port = 2222, .user = "dev", .keyfile = "/k/id"};
    EXPECT_THAT(get_ssh_connection_details(connection, true),
                ::testing::ElementsAre("ssh", "-t", "-i", "/k/id", "-p", "2222", "-o",
                                       "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                       "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no",
                                       "-o", "LogLevel=ERROR", "--", "dev@example.com"));
    auto args = get_full_ssh_command_args(std::vector<std::string>{"echo", "a b", "it's"}, {"ssh"},
                                          {.remote_cwd = "/a dir"});
    EXPECT_THAT(
        args,
        ::testing::ElementsAre(
            "ssh",
            R"(/bin/bash -l -c 'cd '"'"'/a dir'"'"' && echo '"'"'a b'"'"' '"'"'it'"'"'"'"'"'"'"'"'s'"'"'')"));
}

}  // namespace
}  // namespace drovanel
