#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/git/git_helpers.hpp"
#include "interfaces/environments/environment.hpp"
#include "services/git_repo/environment_workspace.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/workspace_clone.hpp"

namespace drovanel {
namespace environment_workspace_itest_detail {

using ::testing::HasSubstr;

class EnvironmentWorkspaceTest : public test::WorkspaceCloneTest {};

TEST_F(EnvironmentWorkspaceTest, TheGitHelpersRunInTheWorkspaceOfTheEnvironment) {
    test::git(workspace, {"branch", "other"});
    const std::string base = test::git_line(workspace, {"rev-parse", "HEAD"});
    test::write_text(workspace / "a.txt", "a\n");
    test::git(workspace, {"add", "a.txt"});
    test::git(workspace, {"commit", "-qm", "a"});
    test::write_text(workspace / "README.md", "uncommitted\n");

    const EnvironmentWorkspace repo(*environment);
    EXPECT_EQ(get_merge_base(repo, "main", "other"), base);
    // A new branch keeps the uncommitted work; an existing one is switched to.
    EXPECT_EQ(switch_and_create_branch_if_needed(repo, "fresh"), "fresh");
    EXPECT_EQ(test::git_line(workspace, {"rev-parse", "fresh"}),
              test::git_line(workspace, {"rev-parse", "main"}));
    EXPECT_EQ(switch_and_create_branch_if_needed(repo, "other"), "other");
    EXPECT_EQ(test::read_file(workspace / "README.md"), "uncommitted\n");
    EXPECT_FALSE(std::filesystem::exists(workspace / "a.txt"));

    repo.write_file("notes/todo.txt", "one\n");
    repo.write_file("notes/todo.txt", "two\n", {.mode = "a"});
    EXPECT_EQ(repo.read_file("notes/todo.txt"), "one\ntwo\n");
    repo.write_file("notes/todo.txt", std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(workspace / "notes" / "todo.txt"));

    try {
        repo.run_git({"rev-parse", "--verify", "nope"}, {.is_error_logged = false});
        ADD_FAILURE() << "no RunCommandError";
    } catch (const RunCommandError& error) {
        EXPECT_EQ(error.returncode(), std::optional<int>(128));
        EXPECT_THAT(error.stderr(), HasSubstr("fatal"));
        EXPECT_EQ(error.cwd(), std::filesystem::path(environment->get_workspace_path()));
    }
}

}  // namespace environment_workspace_itest_detail
}  // namespace drovanel
