#include "core/git/computing_environment.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovanel {
namespace computing_environment_test_detail {

// Fails its first `failures` commands with `failure_text` in standard error, then answers "done".
class FlakyEnvironment : public ComputingEnvironment {
  public:
    FlakyEnvironment(int failures, std::string failure_text)
        : failures_(failures), failure_text_(std::move(failure_text)) {}

    std::string run_command(const std::vector<std::string>& command,
                            const RunCommandOptions& options) const override {
        calls.push_back(options);
        if (static_cast<int>(calls.size()) <= failures_) {
            throw RunCommandError(command, "", failure_text_, 128, std::filesystem::path("/repo"));
        }
        return "done";
    }
    std::string run_git(const std::vector<std::string>&, const RunGitOptions&) const override { return {}; }
    void write_file(const std::filesystem::path&, const std::optional<std::string>&,
                    const WriteFileOptions&) const override {}
    std::string read_file(const std::filesystem::path&, const ReadFileOptions&) const override { return {}; }
    void delete_file(const std::filesystem::path&,
                     const std::optional<std::filesystem::path>&) const override {}

    mutable std::vector<RunCommandOptions> calls;

  private:
    int failures_;
    std::string failure_text_;
};

const std::string kLockFailure =
    "fatal: Unable to create '/repo/.git/index.lock': File exists.\n\nAnother git process seems to be "
    "running";

}  // namespace computing_environment_test_detail

using computing_environment_test_detail::FlakyEnvironment;
using computing_environment_test_detail::kLockFailure;

TEST(GitLockRetry, RunsAgainWhileTheIndexLockIsHeld) {
    FlakyEnvironment environment(3, kLockFailure);
    const std::chrono::milliseconds pause(20);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_command_with_retry_on_git_lock_error(environment, {"git", "add", "."}, true, true,
                                                       std::nullopt, pause),
              "done");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * pause);
    ASSERT_EQ(environment.calls.size(), 4U);
    for (const auto& call : environment.calls) EXPECT_FALSE(call.is_error_logged);
}

TEST(GitLockRetry, GivesUpAfterTheLastRetryWhichAloneLogs) {
    FlakyEnvironment environment(kGitLockRetries + 1, kLockFailure);
    EXPECT_THROW(run_command_with_retry_on_git_lock_error(environment, {"git", "add", "."}, true, true,
                                                          std::nullopt, std::chrono::milliseconds(0)),
                 RunCommandError);
    ASSERT_EQ(environment.calls.size(), static_cast<std::size_t>(kGitLockRetries + 1));
    EXPECT_FALSE(environment.calls.front().is_error_logged);
    EXPECT_TRUE(environment.calls.back().is_error_logged);
}

TEST(GitLockRetry, OtherFailuresAreRaisedAtOnce) {
    FlakyEnvironment environment(1, "fatal: not a git repository (or any of the parent directories): .git");
    EXPECT_THROW(run_command_with_retry_on_git_lock_error(environment, {"git", "status"}), RunCommandError);
    EXPECT_EQ(environment.calls.size(), 1U);
}

TEST(RunCommandError, TextNamesCommandCodeOutputsAndFolderWithoutCredentials) {
    const RunCommandError error(
        {"git", "push", "https://oauth2:glpat-secret@gitlab.com/g/p.git", "my branch"}, "some output",
        "fatal: denied", 128, std::filesystem::path("/work/repo"));
    EXPECT_EQ(std::string(error.what()),
              "Command `git push https://[redacted]@gitlab.com/g/p.git 'my branch'` returned non-zero exit "
              "status 128.\nOutput: some output\nError: fatal: denied\nCWD: /work/repo");
    EXPECT_EQ(error.returncode(), 128);
    EXPECT_EQ(error.stderr(), "fatal: denied");
    EXPECT_EQ(error.cwd(), std::filesystem::path("/work/repo"));
}

}  // namespace drovanel
