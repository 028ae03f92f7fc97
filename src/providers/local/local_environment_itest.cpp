#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/local/local_environment.hpp"
#include "services/git_repo/local_git_repos.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/failures.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/peak_memory.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace drovanel::local_environment_itest {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

using test::ends_soon;
using test::is_running;

class LocalEnvironmentProcesses : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test::use_temporary_data_folder();
        test::isolate_git_config();
    }

    void SetUp() override {
        test::init_repo(code_.path());
        image_ = build_local_image(code_.path(), ProjectID());
    }

    test::TempDir code_;
    LocalImage image_;
};

TEST_F(LocalEnvironmentProcesses, RunInTheWorkspaceWithTheHostsVariablesAndTheSecrets) {
    ConcurrencyGroup group("local environment");
    group.run([&](ConcurrencyGroup& active) {
        auto environment = build_local_environment(image_, LocalEnvironmentConfig{}, active);
        const FinishedProcess finished = environment->run_process_to_completion(
            {"bash", "-c", "echo \"$TOKEN $PWD\"; test -n \"$PATH\"; cat README.md"},
            {.secrets = {{"TOKEN", Secret("s3cret")}}});
        EXPECT_EQ(finished.stdout, "s3cret " + environment->to_host_path("/code") + "\nhello\n");

        const auto in_state = environment->run_process_to_completion({"pwd"}, {.cwd = "/telvo_addons/state"});
        EXPECT_EQ(in_state.stdout, environment->to_host_path("/telvo_addons/state") + "\n");

        for (const EnvironmentCompletedProcessOptions& options :
             {EnvironmentCompletedProcessOptions{.run_with_sudo_privileges = true},
              EnvironmentCompletedProcessOptions{.run_as_root = true}}) {
            EXPECT_THROW(environment->run_process_to_completion({"true"}, options), NotImplementedError);
        }
        EXPECT_THROW(environment->run_process_to_completion({"true"}, {.cwd = "/code/../.."}),
                     EnvironmentFailure);
        environment->destroy();
    });
}

// An agent's output read line by line as it comes is not held as well: 200 MiB streamed leave the
// heap as it was, and the handle still reads the output's end.
TEST_F(LocalEnvironmentProcesses, AStreamedProcessHoldsNoneOfHundredsOfMegabytesOfLines) {
    ConcurrencyGroup group("local environment");
    group.run([&](ConcurrencyGroup& active) {
        auto environment = build_local_environment(image_, LocalEnvironmentConfig{}, active);
        const test::PeakMemory memory;
        const auto process = environment->run_process_in_background(
            {"sh", "-c",
             "yes \"$(head -c 9999 /dev/zero | tr '\\0' x)\" | head -c "
             "209715200; echo; echo last line; exit 3"});
        auto stream = process->stream_stdout_and_stderr();
        std::size_t bytes = 0;
        while (const auto line = stream.next()) {
            bytes += line->line.size();
        }
        EXPECT_EQ(process->wait(), 3);
        EXPECT_EQ(bytes, (200u << 20) + 1 + 10);
        EXPECT_LT(memory.grown_bytes(), 64L << 20) << "grew by " << (memory.grown_bytes() >> 20) << " MiB";
        EXPECT_THAT(process->read_stdout(), EndsWith(std::string(10, 'x') + "\nlast line\n"));
        environment->destroy();
    });
}

TEST_F(LocalEnvironmentProcesses, CloseEndsEveryProcessWithItsChildrenAndIsIdempotent) {
    ConcurrencyGroup group("local environment");
    group.run([&](ConcurrencyGroup& active) {
        auto environment = build_local_environment(image_, LocalEnvironmentConfig{}, active);
        const auto sleeper = environment->run_process_in_background({"sleep", "300"});
        // A shell whose child would outlive it if only the shell were signalled.
        const auto parent =
            environment->run_process_in_background({"bash", "-c", "sleep 300 & echo $!; wait"});
        auto stream = parent->stream_stdout_and_stderr();
        const auto line = stream.next();
        ASSERT_TRUE(line.has_value());
        const pid_t child = std::stoi(line->line);
        ASSERT_TRUE(is_running(child));
        const auto finished = environment->run_process_in_background({"true"});
        finished->wait();

        environment->close();
        EXPECT_TRUE(sleeper->is_finished());
        EXPECT_EQ(sleeper->poll(), -SIGTERM);
        EXPECT_TRUE(parent->is_finished());
        EXPECT_TRUE(ends_soon(child));
        EXPECT_EQ(finished->poll(), 0);

        environment->close();
        environment->destroy();
        EXPECT_FALSE(environment->is_alive());
    });
}

TEST_F(LocalEnvironmentProcesses, APushIntoTheWorkspaceThatIsNotAFastForwardIsRefused) {
    // The user's repository, with a branch "feature" one commit ahead of main.
    test::TempDir user;
    test::init_repo(user.path());
    test::git(user.path(), {"checkout", "-q", "-b", "feature"});
    test::write_text(user.path() / "feature.txt", "one\n");
    test::git(user.path(), {"add", "feature.txt"});
    test::git(user.path(), {"commit", "-q", "-m", "feature"});

    ConcurrencyGroup group("local environment");
    group.run([&](ConcurrencyGroup& active) {
        auto environment = build_local_environment(image_, LocalEnvironmentConfig{}, active);
        const fs::path workspace = environment->to_host_path("/code");
        LocalWritableGitRepo user_repo(user.path(), active);

        // The workspace is a copy of another repository; a branch that is checked out there is not
        // pushed into, so the pushes go to a branch of its own.
        environment->push_into_environment_repo(user_repo, "feature", "agent");
        EXPECT_EQ(test::git_line(workspace, {"rev-parse", "agent"}),
                  test::git_line(user.path(), {"rev-parse", "feature"}));

        // The history of "feature" is rewritten: the next push is no fast-forward.
        test::git(user.path(), {"commit", "-q", "--amend", "-m", "feature, rewritten"});
        const std::string before = test::git_line(workspace, {"rev-parse", "agent"});
        const auto failure =
            test::failure_of([&] { environment->push_into_environment_repo(user_repo, "feature", "agent"); });
        ASSERT_NE(failure, nullptr);
        EXPECT_THAT(exception_text(failure), HasSubstr("rejected"));
        EXPECT_EQ(test::git_line(workspace, {"rev-parse", "agent"}), before);
        environment->destroy();
    });
}

}  // namespace drovanel::local_environment_itest
