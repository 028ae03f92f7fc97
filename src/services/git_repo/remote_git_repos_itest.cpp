#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors/platform_errors.hpp"
#include "interfaces/environments/environment.hpp"
#include "services/git_repo/default_git_repo_service.hpp"
#include "services/git_repo/git_command.hpp"
#include "services/git_repo/remote_git_repos.hpp"
#include "test_support/failures.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/workspace_clone.hpp"

namespace drovanel {
using namespace std::chrono_literals;
namespace remote_git_repos_itest_detail {

class RemoteGitRepoTest : public test::WorkspaceCloneTest {};

}  // namespace remote_git_repos_itest_detail

using remote_git_repos_itest_detail::RemoteGitRepoTest;

TEST_F(RemoteGitRepoTest, ReadsTheCopyInsideTheEnvironment) {
    test::write_text(workspace / "src" / "app" / "main.cpp", "int main() {}\n");
    test::git(workspace, {"add", "."});
    test::git(workspace, {"commit", "-q", "-m", "app"});
    test::write_text(workspace / "README.md", "changed\n");  // " M"
    test::write_text(workspace / "new file.txt", "new\n");   // "??"
    const std::string head = test::git_line(workspace, {"rev-parse", "HEAD"});

    const RemoteReadOnlyGitRepo repo(*environment);
    const std::string url = "file://" + workspace.string();
    EXPECT_EQ(repo.get_repo_url(), url);
    EXPECT_THROW((void)repo.get_repo_path(), NotImplementedError);
    EXPECT_EQ(repo.get_absolute_reference_to_current_location(),
              (AbsoluteGitReference{.repo_url = url, .branch = "main", .commit_hash = head}));
    EXPECT_EQ(repo.get_current_status(), (GitRepoStatus{.files = {.unstaged = 1, .untracked = 1}}));
    EXPECT_EQ(repo.list_matching_folders("APP"), std::vector<std::string>{"src/app/"});
    EXPECT_EQ(repo.get_recent_branches(), std::vector<std::string>{"main"});
    EXPECT_EQ(repo.read_file("README.md"), "changed\n");
    EXPECT_EQ(repo.read_file("missing.txt"), std::nullopt);
    EXPECT_EQ(repo.read_file("src"), std::nullopt);
    EXPECT_EQ(repo.get_internal_environment_path_str(".git/refs/heads/main"), "/code/.git/refs/heads/main");
    EXPECT_TRUE(repo.does_relative_file_exist(".git/HEAD"));

    const auto missing_branch = test::failure_of([&] { repo.get_branch_head_commit_hash("nope"); });
    const auto* error = exception_cast<GitRepoError>(missing_branch);
    ASSERT_NE(error, nullptr) << exception_text(missing_branch);
    EXPECT_EQ(error->operation(), "rev-parse nope");
    EXPECT_EQ(error->branch_name(), "main");
    EXPECT_EQ(error->repo_url(), url);
    EXPECT_EQ(error->exit_code(), 128);
    EXPECT_NE(exception_cast<GitCommandFailure>(error->cause()), nullptr);
}

TEST_F(RemoteGitRepoTest, StateFlagsAreFileTestsInsideTheEnvironment) {
    test::git(workspace, {"checkout", "-q", "-b", "other"});
    test::write_text(workspace / "README.md", "other\n");
    test::git(workspace, {"commit", "-q", "-am", "other"});
    test::git(workspace, {"checkout", "-q", "main"});
    test::write_text(workspace / "README.md", "main\n");
    test::git(workspace, {"commit", "-q", "-am", "main"});
    run_blocking({"git", "-C", workspace.string(), "merge", "other"}, {.is_checked = false});

    const GitRepoStatus status = RemoteReadOnlyGitRepo(*environment).get_current_status(true);
    EXPECT_TRUE(status.is_merging);
    EXPECT_FALSE(status.is_rebasing);
    EXPECT_FALSE(status.is_cherry_picking);
    EXPECT_EQ(status.files, (GitRepoFileStatus{.unstaged = 1, .staged = 1}));  // "UU"
}

TEST_F(RemoteGitRepoTest, PathsLeavingTheWorkspaceAreRefusedNeverRead) {
    test::write_text(sandbox / "secret.txt", "outside\n");
    const RemoteReadOnlyGitRepo repo(*environment);
    for (const std::string& path :
         std::vector<std::string>{"../secret.txt", "/secret.txt", "a/../../secret.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW((void)repo.read_file(path), GitRepoError);
        EXPECT_THROW((void)repo.does_relative_file_exist(path), GitRepoError);
        EXPECT_THROW((void)repo.get_internal_environment_path_str(path), GitRepoError);
    }
}

TEST_F(RemoteGitRepoTest, EmptyAndMissingWorkspaces) {
    std::filesystem::remove_all(workspace);
    test::init_repo(workspace, false);
    const RemoteReadOnlyGitRepo repo(*environment);
    const auto empty = test::failure_of([&] { repo.get_current_commit_hash(); });
    const auto* error = exception_cast<GitRepoError>(empty);
    ASSERT_NE(error, nullptr) << exception_text(empty);
    EXPECT_EQ(error->base_message(), "Git command failed (repository appears to be empty, no commits yet)");
    EXPECT_EQ(error->branch_name(), std::nullopt);

    // No workspace at all: git cannot start there. Still a GitRepoError, without a branch.
    std::filesystem::remove_all(workspace);
    const auto gone = test::failure_of([&] { repo.get_current_git_branch(); });
    const auto* gone_error = exception_cast<GitRepoError>(gone);
    ASSERT_NE(gone_error, nullptr) << exception_text(gone);
    EXPECT_EQ(gone_error->branch_name(), std::nullopt);
    EXPECT_TRUE(gone_error->base_message().starts_with(
        "Git command failed (failed to get current branch name for error reporting: "))
        << gone_error->base_message();
    EXPECT_EQ(repo.read_file("README.md"), std::nullopt);
    EXPECT_FALSE(repo.does_relative_file_exist("README.md"));
}

TEST_F(RemoteGitRepoTest, TheUserRepositoryPushesABranchIntoTheWorkspace) {
    test::git(user_repo, {"checkout", "-q", "-b", "feature"});
    test::write_text(user_repo / "feature.txt", "feature\n");
    test::git(user_repo, {"add", "."});
    test::git(user_repo, {"commit", "-q", "-m", "feature"});
    const std::string feature_head = test::git_line(user_repo, {"rev-parse", "HEAD"});

    LocalWritableGitRepo user(user_repo, *group);
    environment->push_into_environment_repo(user, "feature", "from-user");
    RemoteWritableGitRepo agent(*environment);
    EXPECT_EQ(agent.get_branch_head_commit_hash("from-user"), feature_head);
    EXPECT_TRUE(agent.is_branch_ref("from-user"));
    EXPECT_EQ(agent.run_git({"rev-parse", "from-user"}), feature_head + "\n");

    // Not forced: a destination that is not an ancestor of the pushed commit is refused by git.
    test::git(workspace, {"checkout", "-q", "-b", "diverged"});
    test::write_text(workspace / "agent.txt", "agent\n");
    test::git(workspace, {"add", "."});
    test::git(workspace, {"commit", "-q", "-m", "agent"});
    test::git(workspace, {"checkout", "-q", "main"});
    EXPECT_THROW(environment->push_into_environment_repo(user, "feature", "diverged"), GitRepoError);
}

TEST_F(RemoteGitRepoTest, TheServiceHoldsOneLockPerTask) {
    DefaultGitRepoService service{group};
    const TaskID task_a;
    const TaskID task_b;
    EXPECT_EQ(service.open_remote_agent_git_repo_for_read(
                  task_a, *environment,
                  [](RemoteReadOnlyGitRepo& repo) { return repo.get_internal_environment_path_str("x"); }),
              "/code/x");

    std::latch holding(1);
    std::atomic<bool> is_holder_leaving = false;
    std::promise<void> release;
    std::thread holder([&] {
        service.open_remote_agent_git_repo_for_read(task_a, *environment, [&](ReadOnlyGitRepo&) {
            holding.count_down();
            release.get_future().wait();
            is_holder_leaving = true;
        });
    });
    holding.wait();

    auto on_b = std::async(std::launch::async, [&] {
        return service.open_remote_agent_git_repo_for_read(
            task_b, *environment, [](ReadOnlyGitRepo& repo) { return repo.get_current_git_branch(); });
    });
    ASSERT_EQ(on_b.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(on_b.get(), "main");

    auto on_a = std::async(std::launch::async, [&] {
        return service.open_remote_agent_git_repo_for_read(
            task_a, *environment, [&](ReadOnlyGitRepo&) { return is_holder_leaving.load(); });
    });
    EXPECT_EQ(on_a.wait_for(200ms), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(on_a.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(on_a.get());
    holder.join();
}

}  // namespace drovanel
