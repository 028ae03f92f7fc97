#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/processes/running_process.hpp"
#include "services/git_repo/local_git_repos.hpp"
#include "services/git_repo/remote_git_repos.hpp"
#include "services/local_sync/git_state_guardian.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/workspace_clone.hpp"

namespace drovanel {
namespace git_state_guardian_itest_detail {

const std::string kBranch = "feature/x";

// `bash -c` in `folder`; with `is_conflict_expected` a failure (a stopped rebase) is part of the case.
void shell(const std::filesystem::path& folder, const std::string& script,
           bool is_conflict_expected = false) {
    run_blocking({"bash", "-c",
                  "cd '" + folder.string() + "' && " + script + (is_conflict_expected ? " || true" : "")});
}

// The agent's workspace is a clone of the user's repository, both on `kBranch`; on "main" the user has
// a commit that conflicts with one on `kBranch`, so rebases, merges and cherry-picks stop half-way.
class GitStateGuardianTest : public test::WorkspaceCloneTest {
  protected:
    void prepare(const std::filesystem::path& user) {
        test::init_repo(user);
        shell(user,
              "git checkout -q -b feature/x && echo task > README.md && git commit -qam task && "
              "git checkout -q main && echo main > README.md && git commit -qam main && "
              "git checkout -q feature/x");
        std::filesystem::remove_all(workspace);
        test::git(temp.path(), {"clone", "-q", "-b", kBranch, user.string(), workspace.string()});
    }

    std::shared_ptr<LocalSyncGitStateGuardian> guardian(const std::filesystem::path& user) const {
        return LocalSyncGitStateGuardian::build(std::make_shared<LocalReadOnlyGitRepo>(user, *group),
                                                std::make_shared<RemoteReadOnlyGitRepo>(*environment),
                                                kBranch);
    }
};

std::vector<std::string> reasons(const NoticeTuple& notices) {
    std::vector<std::string> result;
    for (const auto& notice : notices) {
        const auto* pause = std::get_if<LocalSyncNoticeOfPause>(&notice);
        EXPECT_NE(pause, nullptr);
        if (pause == nullptr) continue;
        EXPECT_EQ(pause->source_tag, "local_git_state_guardian");
        result.push_back(pause->reason);
    }
    return result;
}

}  // namespace git_state_guardian_itest_detail

using git_state_guardian_itest_detail::GitStateGuardianTest;
using git_state_guardian_itest_detail::reasons;
using git_state_guardian_itest_detail::shell;

TEST_F(GitStateGuardianTest, EachUnsafeGitStateIsOnePauseNoticeInOrder) {
    const std::string rebase = "cannot sync filetree while rebase is in progress (finish or abort to resume)";
    const std::string merge = "cannot sync filetree while merge is in progress (finish or abort to resume)";
    const std::string cherry_pick =
        "cannot sync filetree while cherry-pick is in progress (finish or abort to resume)";
    struct Case {
        std::string name;
        // Run in the user's repository, then in the agent's workspace.
        std::string user_git;
        std::string agent_git;
        std::vector<std::string> reasons;
    };
    const std::vector<Case> cases = {
        {"clean", "", "", {}},
        // git detaches the head while it rebases.
        {"rebase stopped by a conflict", "git rebase main", "", {rebase}},
        {"rebase with the branch checked out again",
         "git rebase main; git checkout -q feature/x",
         "",
         {rebase}},
        {"rebase of a detached head, agent off the branch",
         "git checkout -q --detach && git rebase main",
         "git checkout -q -b elsewhere",
         {rebase}},
        {"merge", "git merge -q main", "", {merge}},
        {"merge on another branch",
         "git checkout -q -b other && git merge -q main",
         "",
         {merge,
          "cannot sync filetree while switched to `other` in your local repo (switch back to `feature/x` "
          "to resume)"}},
        {"cherry-pick", "git cherry-pick main", "", {cherry_pick}},
        {"detached head, agent off the branch too",
         "git checkout -q --detach",
         "git checkout -q -b elsewhere",
         {"cannot sync filetree while detached HEAD state (switch back to `feature/x` to resume)"}},
        {"user switched",
         "git checkout -q main",
         "",
         {"cannot sync filetree while switched to `main` in your local repo (switch back to `feature/x` to "
          "resume)"}},
        {"agent switched",
         "",
         "git checkout -q -b main",
         {"cannot sync filetree while switched to `main` in the agent repo (switch back to `feature/x` to "
          "resume)"}},
        {"both switched",
         "git checkout -q main",
         "git checkout -q -b elsewhere",
         {"cannot sync filetree while switched to `main` in your local repo (switch back to `feature/x` to "
          "resume)",
          "cannot sync filetree while switched to `elsewhere` in the agent repo (switch back to `feature/x` "
          "to resume)"}},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& row = cases[index];
        SCOPED_TRACE(row.name);
        const auto user = temp.path() / ("user" + std::to_string(index));
        prepare(user);
        if (!row.user_git.empty()) shell(user, row.user_git, true);
        if (!row.agent_git.empty()) shell(workspace, row.agent_git);
        const auto notices = guardian(user)->get_notices();
        EXPECT_EQ(reasons(notices), row.reasons);
        if (row.reasons.empty()) {
            EXPECT_NO_THROW(guardian(user)->validate_state_is_acceptable());
        } else {
            try {
                guardian(user)->validate_state_is_acceptable();
                ADD_FAILURE() << "no error";
            } catch (const NewNoticesInSyncHandlingError& error) {
                EXPECT_EQ(error.notices(), notices);
            }
        }
    }
}

}  // namespace drovanel
