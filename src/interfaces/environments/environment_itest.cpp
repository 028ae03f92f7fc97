#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/processes/local_command.hpp"
#include "interfaces/environments/environment.hpp"
#include "test_support/failures.hpp"
#include "test_support/files.hpp"
#include "test_support/host_folder_environment.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::environment_itest {

using ::testing::HasSubstr;

TEST(EnvironmentProcesses, RunToCompletionRaisesOnlyWhenChecked) {
    struct Row {
        const char* name;
        std::string script;
        bool is_checked;
        std::optional<Seconds> timeout;
        std::optional<int> returncode;  // absent: ProcessError expected
        bool is_timed_out;
    };
    const std::vector<Row> rows = {
        {"success, checked", "echo \"$TOKEN\" in \"$PWD\"", true, std::nullopt, 0, false},
        {"failure, checked", "echo \"$TOKEN\" in \"$PWD\"; exit 3", true, std::nullopt, std::nullopt, false},
        {"failure, unchecked", "echo \"$TOKEN\" in \"$PWD\"; exit 3", false, std::nullopt, 3, false},
        {"time-out, unchecked", "echo \"$TOKEN\" in \"$PWD\"; exec sleep 30", false, Seconds(0.3), -15, true},
        {"time-out, checked", "echo \"$TOKEN\" in \"$PWD\"; exec sleep 30", true, Seconds(0.3), std::nullopt,
         true},
    };
    ConcurrencyGroup group("environment");
    group.run([&](ConcurrencyGroup& active) {
        const auto owned = test::make_host_folder_environment(active);
        Environment& environment = *owned;
        const std::string expected_stdout = "s3cret in " + environment.to_host_path("/code") + "\n";
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            const EnvironmentCompletedProcessOptions options{
                .is_checked = row.is_checked,
                .timeout = row.timeout,
                .cwd = "/code",
                .secrets = {{"TOKEN", Secret("s3cret")}},
            };
            const std::vector<std::string> command = {"bash", "-c", row.script};
            const auto failure = test::failure_of([&] {
                const FinishedProcess finished = environment.run_process_to_completion(command, options);
                EXPECT_EQ(finished.returncode, row.returncode);
                EXPECT_EQ(finished.stdout, expected_stdout);
                EXPECT_EQ(finished.command, command);
                EXPECT_EQ(finished.is_timed_out, row.is_timed_out);
                EXPECT_FALSE(finished.is_output_already_logged);
            });
            if (row.returncode) {
                EXPECT_EQ(failure, nullptr) << exception_text(failure);
                continue;
            }
            const auto* error = exception_cast<ProcessError>(failure);
            ASSERT_NE(error, nullptr) << exception_text(failure);
            EXPECT_EQ(error->stdout(), expected_stdout);
            EXPECT_EQ(exception_cast<ProcessTimeoutError>(failure) != nullptr, row.is_timed_out);
        }
    });
}

TEST(EnvironmentProcesses, ACheckedBackgroundFailureFailsTheGroupAndAStoppingGroupStartsNothing) {
    ConcurrencyGroup checked("checked");
    const auto failure = test::failure_of([&] {
        checked.run([&](ConcurrencyGroup& active) {
            const auto environment = test::make_host_folder_environment(active);
            auto process =
                environment->run_process_in_background({"bash", "-c", "exit 7"}, {.is_checked = true});
            process->finished_event()->wait();
        });
    });
    const auto* group_failure = exception_cast<ConcurrencyExceptionGroup>(failure);
    ASSERT_NE(group_failure, nullptr) << exception_text(failure);
    EXPECT_THAT(exception_text(failure) + format_exception(failure), HasSubstr("7"));

    ConcurrencyGroup stopping("stopping");
    stopping.run([&](ConcurrencyGroup& active) {
        const auto environment = test::make_host_folder_environment(active);
        auto sleeper = environment->run_process_in_background({"sleep", "30"});
        active.shutdown();
        EXPECT_TRUE(sleeper->finished_event()->wait(Seconds(10)));
        EXPECT_ANY_THROW((void)environment->run_process_in_background({"true"}));
    });
}

// The writer replaces a large file over and over, alternating two contents, in a child process that
// is killed at a random moment; whatever moment that was, the file holds one whole content.
TEST(EnvironmentFiles, AWriterKilledMidWriteLeavesTheOldOrTheNewContent) {
    const std::string old_content(4 << 20, 'o');
    const std::string new_content(4 << 20, 'n');
    std::mt19937 random(20261214);
    std::uniform_int_distribution<int> delay_us(0, 20000);
    ConcurrencyGroup group("writer");
    const auto owned = test::make_host_folder_environment(group);
    Environment& environment = *owned;
    environment.write_file("/state.json", old_content);
    int interrupted_writes = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        int started[2];
        ASSERT_EQ(pipe(started), 0);
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            close(started[0]);
            for (bool is_new = true;; is_new = !is_new) {
                environment.write_atomically("/state.json", ".writer.tmp",
                                             is_new ? new_content : old_content);
                if (started[1] >= 0 && write(started[1], "w", 1) == 1) {
                    close(started[1]);
                    started[1] = -1;
                }
            }
        }
        close(started[1]);
        // Once the writer has replaced the file once, it is killed at a random moment of its loop.
        char byte = 0;
        const ssize_t count = read(started[0], &byte, 1);
        close(started[0]);
        if (count == 1) usleep(static_cast<useconds_t>(delay_us(random)));
        ASSERT_EQ(kill(writer, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        ASSERT_EQ(count, 1) << "the writer ended before its first write";
        const std::string content = environment.read_file("/state.json");
        EXPECT_TRUE(content == old_content || content == new_content)
            << "a torn file of " << content.size() << " bytes";
        // A temporary left behind, whole or part-written: the kill landed before the rename.
        if (environment.exists("/state.json.writer.tmp")) ++interrupted_writes;
    }
    // The kills did land inside a write at least once: the check above saw what it is for.
    EXPECT_GT(interrupted_writes, 0);
}

TEST(ShellTexts, TmuxAndBashStartUpTextsParseAsShell) {
    test::TempDir folder;
    struct Row {
        const char* name;
        std::string_view text;
    };
    const std::vector<Row> rows = {{"tmux", TMUX_CONTENTS}, {"bashrc", BASHRC_CONTENTS}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = folder.path() / row.name;
        { std::ofstream(path) << row.text; }
        const auto checked = run_blocking({"bash", "-n", path.string()}, {.is_checked = false});
        EXPECT_EQ(checked.returncode, 0) << checked.stderr;
        EXPECT_TRUE(row.text.ends_with('\n'));
    }
    EXPECT_TRUE(TMUX_CONTENTS.starts_with('\n'));
}

// The start-up file logs each command of an interactive shell with its exit code.
TEST(ShellTexts, TheBashStartUpFileLogsEachCommandWithItsExitCode) {
    test::TempDir home;
    const auto rc = home.path() / ".bashrc";
    { std::ofstream(rc) << BASHRC_CONTENTS; }
    const auto script = home.path() / "drive.sh";
    { std::ofstream(script) << "true\nfalse\nexit 0\n"; }
    const auto driven =
        run_blocking({"bash", "-c", fmt::format("bash --rcfile {} -i < {}", rc.string(), script.string())},
                     {.is_checked = false,
                      .timeout = Seconds(30),
                      .env = ProcessEnv{{"HOME", home.path().string()},
                                        {"SESSION", "s1"},
                                        {"PATH", "/usr/bin:/bin"},
                                        {"TERM", "dumb"}}});
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".local/bin/env")) << driven.stderr;
    const auto log = home.path() / ".command_history.s1.log";
    ASSERT_TRUE(std::filesystem::exists(log)) << driven.stderr;
    EXPECT_THAT(test::read_lines(log), ::testing::ElementsAre("0:true\n", "1:false\n"));
}

}  // namespace drovanel::environment_itest
