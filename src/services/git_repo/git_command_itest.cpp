#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/processes/process_errors.hpp"
#include "interfaces/environments/environment_errors.hpp"
#include "services/git_repo/git_command.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/failures.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/host_folder_environment.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace git_command_itest_detail {

std::string read_all(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream out;
    out << stream.rdbuf();
    return out.str();
}

// The data folder holds a blank, so a GIT_SSH_COMMAND that is not quoted would split.
const std::filesystem::path& data_folder() {
    return test::use_temporary_data_folder();
}

// A `git` first on PATH that notes each run (its arguments, locale, what GIT_SSH_COMMAND splits
// into, the secret it was given) and exits with the code in GIT_WRAPPER_EXIT.
class GitWrapper : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test::isolate_git_config();
        const auto& folder = data_folder();  // first: it sets the variable get_drovanel_folder reads
        ASSERT_EQ(get_drovanel_folder(), folder);
    }

    void SetUp() override {
        const auto bin = temp.path() / "bin";
        std::filesystem::create_directories(bin);
        test::write_text(
            bin / "git",
            "#!/bin/sh\n"
            "log=\"" +
                (temp.path() / "runs").string() +
                "\"\n"
                "{ printf 'run'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n';\n"
                "  printf 'LC_ALL=%s LANGUAGE=%s\\n' \"$LC_ALL\" \"$LANGUAGE\";\n"
                "  printf 'secret=%s\\n' \"$GIT_WRAPPER_SECRET\";\n"
                "  eval \"set -- $GIT_SSH_COMMAND\"; printf 'ssh words=%s first=%s\\n' \"$#\" \"$1\"; } >> "
                "\"$log\"\n"
                "echo out; echo err >&2\n"
                "if [ -n \"$GIT_WRAPPER_SLEEP\" ]; then exec sleep \"$GIT_WRAPPER_SLEEP\"; fi\n"
                "exit \"${GIT_WRAPPER_EXIT:-0}\"\n");
        std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
        path_ = std::make_unique<test::ScopedEnvironment>(
            std::initializer_list<std::pair<std::string, std::string>>{
                {"PATH", bin.string() + ":" + std::getenv("PATH")}});
        group.enter();
        environment = test::make_host_folder_environment(group);
    }
    void TearDown() override {
        environment.reset();
        group.exit();
    }

    std::vector<std::string> runs() const {
        std::vector<std::string> lines;
        std::istringstream stream(read_all(temp.path() / "runs"));
        for (std::string line; std::getline(stream, line);) {
            if (line.starts_with("run")) lines.push_back(line);
        }
        return lines;
    }

    test::TempDir temp;
    ConcurrencyGroup group{"git_command_itest"};
    std::unique_ptr<test::ScopedEnvironment> path_;
    std::unique_ptr<LocalEnvironment> environment;
};

}  // namespace git_command_itest_detail

using git_command_itest_detail::GitWrapper;

TEST_F(GitWrapper, RunnerTable) {
    struct Row {
        const char* name;
        std::string exit_code;
        GitCommandOptions options;
        // Expected:
        int runs;
        std::vector<double> waits;
        enum { RETURNS, RETRIABLE, PLAIN } outcome;
        int returncode;
    };
    const Row rows[] = {
        {"exit 0 returns, no retry", "0", {}, 1, {}, Row::RETURNS, 0},
        {"exit 1 unchecked returns", "1", {.is_checked = false}, 1, {}, Row::RETURNS, 1},
        {"exit 128 retry-safe: three runs", "128", {}, 3, {1.0, 2.0}, Row::RETRIABLE, 128},
        {"exit 128 not retry-safe: one run", "128", {.is_retry_safe = false}, 1, {}, Row::PLAIN, 128},
    };
    for (const bool is_in_environment : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (is_in_environment ? " (in an environment)" : " (local)"));
            std::filesystem::remove(temp.path() / "runs");
            const test::ScopedEnvironment exit_code{{"GIT_WRAPPER_EXIT", row.exit_code}};
            std::vector<double> waits;
            GitCommandOptions options = row.options;
            options.sleeper = [&](std::chrono::duration<double> wait) { waits.push_back(wait.count()); };
            options.cwd = temp.path();
            const std::vector<std::string> command{"git", "status", "--porcelain"};
            std::optional<GitCommandResult> result;
            const std::exception_ptr failure = test::failure_of([&] {
                if (!is_in_environment) {
                    result = run_git_command_local(group, command, options);
                    return;
                }
                result = run_git_command_in_environment(*environment, command,
                                                        {.is_checked = options.is_checked,
                                                         .cwd = "/code",
                                                         .is_retry_safe = options.is_retry_safe,
                                                         .sleeper = options.sleeper});
            });

            EXPECT_EQ(runs().size(), static_cast<std::size_t>(row.runs));
            EXPECT_EQ(waits, row.waits);
            if (row.outcome == Row::RETURNS) {
                ASSERT_EQ(failure, nullptr) << exception_text(failure);
                EXPECT_EQ(*result, GitCommandResult(row.returncode, "out\n", "err\n"));
                continue;
            }
            const auto* git_failure = exception_cast<GitCommandFailure>(failure);
            ASSERT_NE(git_failure, nullptr) << exception_text(failure);
            EXPECT_EQ(exception_cast<RetriableGitCommandFailure>(failure) != nullptr,
                      row.outcome == Row::RETRIABLE);
            EXPECT_EQ(git_failure->returncode(), row.returncode);
            EXPECT_EQ(git_failure->command(), command);
            EXPECT_EQ(
                std::string(git_failure->what()),
                "Error running git command: ['git', 'status', '--porcelain']\nstdout: out\n\nstderr: err\n");
        }
    }
}

TEST_F(GitWrapper, MissingWorkingFolderFailsOnceWithoutExitCode) {
    int waits = 0;
    const std::exception_ptr failure = test::failure_of([&] {
        run_git_command_local(group, {"git", "status"},
                              {.cwd = temp.path() / "gone", .sleeper = [&](auto) { ++waits; }});
    });
    const auto* git_failure = exception_cast<GitCommandFailure>(failure);
    ASSERT_NE(git_failure, nullptr);
    EXPECT_EQ(exception_cast<RetriableGitCommandFailure>(failure), nullptr);
    EXPECT_FALSE(git_failure->returncode().has_value());
    EXPECT_TRUE(
        std::string(git_failure->what()).starts_with("Failed to start git command: ['git', 'status']"));
    EXPECT_NE(git_failure->cause(), nullptr);
    EXPECT_EQ(waits, 0);
    EXPECT_TRUE(runs().empty());
}

TEST_F(GitWrapper, EveryRunHasTheCLocaleAndOneQuotedSshWord) {
    const test::ScopedEnvironment german{
        {"LC_ALL", "de_DE.UTF-8"}, {"LANGUAGE", "de"}, {"GIT_SSH_COMMAND", "ssh -o Evil=yes"}};
    run_git_command_local(group, {"git", "fetch", "it's"}, {.cwd = temp.path()});
    const std::string log = git_command_itest_detail::read_all(temp.path() / "runs");
    EXPECT_NE(log.find("run [fetch] [it's]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("LC_ALL=C LANGUAGE=C\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ssh words=1 first=" +
                       (git_command_itest_detail::data_folder() / "ssh" / "ssh").string() + "\n"),
              std::string::npos)
        << log;
}

TEST_F(GitWrapper, EnvironmentRunsGetSecretsAsVariablesOnlyAndTheCLocale) {
    const std::string token = "s3cr3t-token-value";
    const test::ScopedEnvironment german{
        {"LC_ALL", "de_DE.UTF-8"}, {"LANGUAGE", "de"}, {"GIT_WRAPPER_EXIT", "128"}};
    const std::exception_ptr failure = test::failure_of([&] {
        run_git_command_in_environment(
            *environment, {"git", "push", "origin", "main"},
            {.cwd = "/code", .secrets = {{"GIT_WRAPPER_SECRET", Secret(token)}}, .is_retry_safe = false});
    });
    const auto* git_failure = exception_cast<GitCommandFailure>(failure);
    ASSERT_NE(git_failure, nullptr) << exception_text(failure);
    EXPECT_EQ(std::string(git_failure->what()).find(token), std::string::npos) << git_failure->what();

    const std::string log = git_command_itest_detail::read_all(temp.path() / "runs");
    EXPECT_NE(log.find("secret=" + token + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("LC_ALL=C LANGUAGE=C\n"), std::string::npos) << log;
    ASSERT_EQ(runs().size(), 1U);
    EXPECT_EQ(runs().front(), "run [push] [origin] [main]");

    // No secrets at all is the same as an empty map.
    const test::ScopedEnvironment success{{"GIT_WRAPPER_EXIT", "0"}};
    EXPECT_EQ(run_git_command_in_environment(*environment, {"git", "status"}),
              GitCommandResult(0, "out\n", "err\n"));
}

TEST_F(GitWrapper, FailuresOfTheEnvironmentItselfPassThroughUnretried) {
    int waits = 0;
    {
        // Waiting past the time-out is the process's own error, never a git failure to retry.
        const test::ScopedEnvironment slow{{"GIT_WRAPPER_SLEEP", "60"}};
        const std::exception_ptr timed_out = test::failure_of([&] {
            run_git_command_in_environment(*environment, {"git", "fetch"},
                                           {.timeout = Seconds(0.2), .sleeper = [&](auto) { ++waits; }});
        });
        EXPECT_NE(exception_cast<ProcessWaitTimeoutError>(timed_out), nullptr) << exception_text(timed_out);
        EXPECT_EQ(waits, 0);
    }

    // Closing ends the sleeping run.
    environment->close();
    std::filesystem::remove(temp.path() / "runs");
    // A folder the environment refuses: git never starts.
    const std::exception_ptr failure = test::failure_of([&] {
        run_git_command_in_environment(*environment, {"git", "fetch"},
                                       {.cwd = "/../outside", .sleeper = [&](auto) { ++waits; }});
    });
    EXPECT_NE(exception_cast<EnvironmentFailure>(failure), nullptr) << exception_text(failure);
    EXPECT_EQ(exception_cast<GitCommandFailure>(failure), nullptr);
    EXPECT_EQ(waits, 0);
    EXPECT_TRUE(runs().empty());
}

TEST(GitCommandText, ArgumentsAreWrittenAsAQuotedList) {
    struct Row {
        std::vector<std::string> command;
        std::string expected;
    };
    const Row rows[] = {
        {{"git", "log", "--format=%H"}, "['git', 'log', '--format=%H']"},
        {{"git", "commit", "-m", "it's"}, "['git', 'commit', '-m', \"it's\"]"},
        {{"git", "a\\b", "x\ny"}, "['git', 'a\\\\b', 'x\\ny']"},
        {{"git", "bell\a"}, "['git', 'bell\\x07']"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(git_command_detail::command_list_text(row.command), row.expected);
    }
}

}  // namespace drovanel
