#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/errors/assertion_error.hpp"
#include "core/errors/platform_errors.hpp"
#include "services/git_repo/remote_git_repos.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/workspace_clone.hpp"

namespace drovanel {
namespace remote_git_repo_writes_itest_detail {

class RemoteGitRepoWritesTest : public test::WorkspaceCloneTest {};

void commit_change(const std::filesystem::path& repo, const std::string& name, const std::string& text) {
    test::write_text(repo / name, text);
    test::git(repo, {"add", "--", name});
    test::git(repo, {"commit", "-q", "-m", "change " + name});
}

}  // namespace remote_git_repo_writes_itest_detail

using remote_git_repo_writes_itest_detail::commit_change;
using remote_git_repo_writes_itest_detail::RemoteGitRepoWritesTest;

TEST_F(RemoteGitRepoWritesTest, TheCopyInsideTheEnvironmentGetsTheSameWriteOperations) {
    const RemoteWritableGitRepo repo(*environment);
    const std::string user_url = "file://" + user_repo.string();
    commit_change(user_repo, "README.md", "theirs\n");
    commit_change(workspace, "README.md", "ours\n");
    const std::string head = test::git_line(workspace, {"rev-parse", "HEAD"});

    const GitRepoMergeResult aborted =
        repo.pull_from_remote(user_url, "main", {.should_abort_on_conflict = true});
    EXPECT_TRUE(aborted.is_aborted) << aborted.raw_output;
    EXPECT_FALSE(repo.is_merge_in_progress());
    const GitRepoMergeResult conflicted = repo.pull_from_remote(user_url, "main");
    EXPECT_EQ(conflicted.description(), "merge resulted in conflicts");
    EXPECT_TRUE(repo.is_merge_in_progress());
    repo.reset_working_directory();
    EXPECT_FALSE(repo.is_merge_in_progress());
    EXPECT_EQ(test::git_line(workspace, {"rev-parse", "HEAD"}), head);
    EXPECT_THROW(repo.pull_from_remote(user_url, "nope"), GitRepoError);

    test::write_text(workspace / "README.md", "work of task-1\n");
    EXPECT_TRUE(repo.create_git_stash("task-1"));
    test::write_text(workspace / "README.md", "work of task-12\n");
    EXPECT_TRUE(repo.create_git_stash("task-12"));
    repo.restore_git_stash("task-1");
    EXPECT_EQ(test::read_file(workspace / "README.md"), "work of task-1\n");

    repo.create_branch("task");
    repo.git_checkout_branch("task");
    EXPECT_EQ(repo.get_current_git_branch(), "task");
    EXPECT_TRUE(repo.maybe_fetch_remote_branch_into_local("user-main", user_url, "main"));
    EXPECT_EQ(repo.get_branch_head_commit_hash("user-main"),
              test::git_line(user_repo, {"rev-parse", "HEAD"}));
    repo.push_ref_to_remote(user_url, "task", "refs/heads/from-agent");
    EXPECT_EQ(test::git_line(user_repo, {"rev-parse", "from-agent"}), head);
    EXPECT_THROW(repo.push_ref_to_remote(user_url, "+task", "from-agent"), AssertionError);

    // The copy has no folder on this machine to export from.
    EXPECT_THROW(repo.export_current_repo_state(temp.path()), NotImplementedError);
}

}  // namespace drovanel
