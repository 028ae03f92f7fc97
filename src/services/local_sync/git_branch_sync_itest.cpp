#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors/assertion_error.hpp"
#include "services/local_sync/git_branch_sync.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/failures.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/workspace_clone.hpp"
#include "test_support/workspace_over_sshd.hpp"

namespace drovanel {
namespace git_branch_sync_itest_detail {

// A branch with a slash: its ref files lie in nested folders on both sides.
const std::string kBranch = "feature/x";

std::string head(const std::filesystem::path& repo) {
    return test::git_line(repo, {"rev-parse", "refs/heads/" + kBranch});
}
// Commits a file of that name; the new head.
std::string commit(const std::filesystem::path& repo, const std::string& file) {
    test::write_text(repo / file, file + "\n");
    test::git(repo, {"add", file});
    test::git(repo, {"commit", "-q", "-m", file});
    return head(repo);
}
std::string branches(const std::filesystem::path& repo) {
    return test::git_line(repo, {"branch", "--format=%(refname:short)"});
}
std::string staged(const std::filesystem::path& repo) {
    return test::git_line(repo, {"diff", "--cached", "--name-only"});
}

// The user's repository and the agent's workspace, both on `kBranch` at the same commit.
class BranchSyncTest : public test::WorkspaceCloneTest {
  protected:
    void SetUp() override {
        WorkspaceCloneTest::SetUp();
        test::git(user_repo, {"checkout", "-q", "-b", kBranch});
        test::git(workspace, {"checkout", "-q", "-b", kBranch});
    }

    std::shared_ptr<RepoBranchSyncReconciler> build(
        std::int64_t threshold = kSuspiciousGitSyncEventThreshold) {
        return RepoBranchSyncReconciler::build(
            kBranch, std::make_shared<LocalWritableGitRepo>(user_repo, *group), *environment, threshold);
    }

    // The branch's ref file on each side, as the watchers report it.
    const std::filesystem::path user_ref = user_repo / ".git/refs/heads/feature/x";
    const std::filesystem::path agent_ref = "/code/.git/refs/heads/feature/x";
};

// What a batch on the branch's ref files ends in.
enum class Outcome { AGENT_MOVED, USER_MOVED, MANUAL_MERGE, NOTHING };

struct SyncCase {
    std::string name;
    bool user_commits = false;
    bool agent_commits = false;
    // The user works on another branch with a staged file, which no reset may touch.
    bool user_switched_branch = false;
    // The batch has no paths and follows a pause.
    bool recovers_without_paths = false;
    Outcome outcome = Outcome::NOTHING;
    // The start-up queries before the batch.
    bool is_user_ahead = false;
    bool is_agent_ahead = false;
};

// The agent's repository in a container of the test image, which the user's repository reaches over
// the container's sshd, as a task's does.
class ContainerBranchSyncTest : public test::DockerEngineTest {
  protected:
    static void SetUpTestSuite() { test::isolate_git_config(); }

    void SetUp() override {
        DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        workspace.emplace();
        test::init_repo(user_path);
        test::git(user_path, {"checkout", "-q", "-b", kBranch});
        user_repo = std::make_shared<LocalWritableGitRepo>(user_path, workspace->container().group());
        const auto failure = workspace->push_when_reachable(*user_repo, kBranch);
        ASSERT_EQ(failure, std::nullopt) << *failure;
        agent("git checkout -q " + kBranch);
    }

    std::string agent(const std::string& script) {
        std::string output = workspace->container().run_script(script);
        while (!output.empty() && output.back() == '\n') output.pop_back();
        return output;
    }

    std::optional<test::WorkspaceOverSshd> workspace;
    test::TempDir temp;
    const std::filesystem::path user_path = temp.path() / "user";
    std::shared_ptr<LocalWritableGitRepo> user_repo;
};

}  // namespace git_branch_sync_itest_detail

using git_branch_sync_itest_detail::branches;
using git_branch_sync_itest_detail::BranchSyncTest;
using git_branch_sync_itest_detail::commit;
using git_branch_sync_itest_detail::ContainerBranchSyncTest;
using git_branch_sync_itest_detail::head;
using git_branch_sync_itest_detail::kBranch;
using git_branch_sync_itest_detail::Outcome;
using git_branch_sync_itest_detail::staged;
using git_branch_sync_itest_detail::SyncCase;

TEST_F(BranchSyncTest, RefChangesMoveTheOtherSideOrPauseForManualMerging) {
    const std::string start = head(user_repo);
    const std::vector<SyncCase> cases = {
        {.name = "user commits",
         .user_commits = true,
         .outcome = Outcome::AGENT_MOVED,
         .is_user_ahead = true},
        {.name = "agent commits",
         .agent_commits = true,
         .outcome = Outcome::USER_MOVED,
         .is_agent_ahead = true},
        {.name = "user switched branch",
         .agent_commits = true,
         .user_switched_branch = true,
         .outcome = Outcome::USER_MOVED,
         .is_agent_ahead = true},
        {.name = "both commit",
         .user_commits = true,
         .agent_commits = true,
         .outcome = Outcome::MANUAL_MERGE},
        {.name = "equal heads", .outcome = Outcome::NOTHING, .is_user_ahead = true, .is_agent_ahead = true},
        {.name = "recovery without paths",
         .user_commits = true,
         .recovers_without_paths = true,
         .outcome = Outcome::AGENT_MOVED,
         .is_user_ahead = true},
        // Recovery treats the user's ref as changed: the agent cannot fast-forward, the user can.
        {.name = "recovery after an agent commit",
         .agent_commits = true,
         .recovers_without_paths = true,
         .outcome = Outcome::USER_MOVED,
         .is_agent_ahead = true},
    };
    for (const SyncCase& row : cases) {
        SCOPED_TRACE(row.name);
        for (const auto& repo : {user_repo, workspace}) {
            test::git(repo, {"checkout", "-q", "-f", kBranch});
            test::git(repo, {"reset", "-q", "--hard", start});
        }
        const auto reconciler = build();
        ASSERT_EQ(reconciler->exact_paths_to_react_to(), (std::vector{user_ref, agent_ref}));

        if (row.user_switched_branch) {
            test::git(user_repo, {"checkout", "-q", "-B", "other"});
            test::write_text(user_repo / "mine.txt", "mine\n");
            test::git(user_repo, {"add", "mine.txt"});
        }
        const std::string user_head = row.user_commits ? commit(user_repo, "user-" + row.name) : start;
        const std::string agent_head = row.agent_commits ? commit(workspace, "agent-" + row.name) : start;
        EXPECT_EQ(reconciler->is_user_head_equal_to_agent_head(), user_head == agent_head);
        EXPECT_EQ(reconciler->is_user_a_fastforward_ahead_of_agent(), row.is_user_ahead);
        EXPECT_EQ(reconciler->is_agent_a_fastforward_ahead_of_user(), row.is_agent_ahead);

        const std::filesystem::path changed = row.user_commits ? user_ref : agent_ref;
        EXPECT_EQ(reconciler->is_relevant_subpath(changed), user_head != agent_head);
        EXPECT_FALSE(reconciler->is_relevant_subpath(user_repo / "README.md"));
        test::LogCapture logs;
        const auto failure = test::failure_of([&] {
            if (row.recovers_without_paths) {
                reconciler->handle_path_changes({}, false);
                EXPECT_EQ(head(workspace), agent_head) << "no paths and no pause: nothing to do";
                EXPECT_EQ(head(user_repo), user_head);
                reconciler->handle_path_changes({}, true);
            } else {
                reconciler->handle_path_changes({changed}, false);
            }
        });

        // The temporary branch never stays behind.
        EXPECT_EQ(branches(workspace), kBranch + "\nmain");
        switch (row.outcome) {
            case Outcome::AGENT_MOVED:
                ASSERT_EQ(failure, nullptr) << exception_text(failure);
                EXPECT_EQ(head(workspace), user_head);
                EXPECT_EQ(staged(workspace), "") << "the agent's index follows its new head";
                break;
            case Outcome::USER_MOVED:
                ASSERT_EQ(failure, nullptr) << exception_text(failure);
                EXPECT_EQ(head(user_repo), agent_head);
                if (row.user_switched_branch) {
                    EXPECT_EQ(test::git_line(user_repo, {"branch", "--show-current"}), "other");
                    EXPECT_EQ(staged(user_repo), "mine.txt") << "no reset on another branch";
                    EXPECT_TRUE(logs.wait_for_message("update-head-ok=false", std::chrono::milliseconds(0)));
                } else {
                    EXPECT_EQ(staged(user_repo), "") << "the user's index follows the new head";
                }
                break;
            case Outcome::MANUAL_MERGE: {
                const auto* error = exception_cast<NewNoticesInSyncHandlingError>(failure);
                ASSERT_NE(error, nullptr) << exception_text(failure);
                EXPECT_EQ(error->notices(),
                          (NoticeTuple{LocalSyncNoticeOfPause{
                              {.source_tag = "local_git_sync",
                               .reason = "local head@" + user_head.substr(0, 8) + " and agent head@" +
                                         agent_head.substr(0, 8) + " require manual merging"}}}));
                EXPECT_NE(exception_cast<GitRepoError>(error->cause()), nullptr);
                EXPECT_EQ(head(user_repo), user_head);
                EXPECT_EQ(head(workspace), agent_head);
                break;
            }
            case Outcome::NOTHING:
                ASSERT_EQ(failure, nullptr) << exception_text(failure);
                EXPECT_FALSE(reconciler->sync_heads(user_ref));
                EXPECT_FALSE(logs.wait_for_message("Attempting to fetch", std::chrono::milliseconds(0)));
                break;
        }
        if (row.outcome != Outcome::MANUAL_MERGE) EXPECT_EQ(reconciler->get_notices(), NoticeTuple{});
    }
}

TEST_F(BranchSyncTest, PackedRefsStandForTheirFilesAndAGoneBranchPauses) {
    const auto reconciler = build();
    for (const auto& [repo, ref] : {std::pair{user_repo, user_ref}, std::pair{workspace, agent_ref}}) {
        SCOPED_TRACE(repo.string());
        test::git(repo, {"pack-refs", "--all"});
        EXPECT_FALSE(reconciler->is_relevant_subpath(ref));
        EXPECT_EQ(reconciler->get_notices(), NoticeTuple{});
        EXPECT_FALSE(reconciler->sync_heads(ref));
    }
    // A commit on a packed branch writes its loose file again.
    const std::string user_head = commit(user_repo, "user.txt");
    EXPECT_TRUE(reconciler->is_relevant_subpath(user_ref));
    reconciler->handle_path_changes({user_ref}, false);
    EXPECT_EQ(head(workspace), user_head);
    EXPECT_FALSE(reconciler->is_relevant_subpath(agent_ref)) << "the event of the sync itself";

    test::git(workspace, {"update-ref", "-d", "refs/heads/" + kBranch});
    const NoticeTuple missing{
        LocalSyncNoticeOfPause{{.source_tag = "local_git_sync",
                                .reason = "ref for feature/x missing in repo " + agent_ref.string()}}};
    EXPECT_FALSE(reconciler->is_relevant_subpath(agent_ref)) << "never ends the observer";
    EXPECT_EQ(reconciler->get_notices(), missing);
    const auto failure = test::failure_of([&] { reconciler->handle_path_changes({agent_ref}, false); });
    const auto* error = exception_cast<NewNoticesInSyncHandlingError>(failure);
    ASSERT_NE(error, nullptr) << exception_text(failure);
    EXPECT_EQ(error->notices(), missing);
}

TEST_F(BranchSyncTest, IdleRefEventsAreReportedOnceAndCountedFromTheLastChange) {
    const auto reconciler = build(3);
    const auto suspicious_lines = [](const test::LogCapture& logs) {
        std::size_t count = 0;
        for (const auto& message : logs.messages()) {
            count +=
                message.starts_with("SUSPICIOUS_LOCAL_SYNC_STATE: Too many git sync file events!") ? 1 : 0;
        }
        return count;
    };
    test::LogCapture logs;
    for (int event = 0; event < 2; ++event) EXPECT_FALSE(reconciler->is_relevant_subpath(user_ref));
    EXPECT_EQ(suspicious_lines(logs), 0U);
    EXPECT_FALSE(reconciler->is_relevant_subpath(user_ref));
    EXPECT_EQ(suspicious_lines(logs), 1U);
    EXPECT_FALSE(reconciler->is_relevant_subpath(user_ref));
    EXPECT_EQ(suspicious_lines(logs), 1U);

    // A change starts the count again: two idle events after it are not yet three.
    commit(workspace, "agent.txt");
    EXPECT_TRUE(reconciler->is_relevant_subpath(agent_ref));
    reconciler->handle_path_changes({agent_ref}, false);
    test::LogCapture after_change;
    for (int event = 0; event < 2; ++event) EXPECT_FALSE(reconciler->is_relevant_subpath(user_ref));
    EXPECT_TRUE(after_change.wait_for_message("2 since the last change", std::chrono::milliseconds(0)));
    EXPECT_EQ(suspicious_lines(logs), 1U);
}

TEST_F(BranchSyncTest, BuildFetchesTheAgentsBranchOrRefusesAnInvalidOne) {
    test::git(user_repo, {"checkout", "-q", "main"});
    test::git(user_repo, {"branch", "-D", kBranch});
    const std::string agent_head = commit(workspace, "agent.txt");
    const auto reconciler = build();
    EXPECT_EQ(head(user_repo), agent_head);
    EXPECT_TRUE(reconciler->does_agent_branch_exist());
    EXPECT_TRUE(reconciler->is_agent_branch_checked_out());

    const auto failure = test::failure_of([&] {
        RepoBranchSyncReconciler::build(
            "no-such-branch", std::make_shared<LocalWritableGitRepo>(user_repo, *group), *environment);
    });
    const auto* error = exception_cast<AssertionError>(failure);
    ASSERT_NE(error, nullptr) << exception_text(failure);
    EXPECT_EQ(std::string(error->what()).substr(0, std::string(error->what()).find('\n')),
              "Likely invalid branch: Failed to ensure file://" + user_repo.string() +
                  " had a reference to no-such-branch of agent repo " + environment->get_repo_url());
}

TEST_F(ContainerBranchSyncTest, CommitsOnEitherSideReachTheOtherOverTheContainersSshd) {
    const auto reconciler = RepoBranchSyncReconciler::build(kBranch, user_repo, workspace->environment());
    const std::filesystem::path user_ref = user_path / ".git/refs/heads/feature/x";
    const std::filesystem::path agent_ref = "/code/.git/refs/heads/feature/x";

    const std::string user_head = commit(user_path, "user.txt");
    ASSERT_TRUE(reconciler->is_relevant_subpath(user_ref));
    reconciler->handle_path_changes({user_ref}, false);
    EXPECT_EQ(agent("git rev-parse " + kBranch), user_head);
    EXPECT_EQ(agent("git branch --format='%(refname:short)'"), kBranch) << "no temporary branch left";
    EXPECT_EQ(agent("git diff --cached --name-only"), "") << "the agent's index follows its new head";
    EXPECT_FALSE(reconciler->is_relevant_subpath(agent_ref)) << "the sync's own event";

    const std::string agent_head =
        agent("echo agent > agent.txt && git add agent.txt && git commit -q -m agent && git rev-parse HEAD");
    ASSERT_TRUE(reconciler->is_relevant_subpath(agent_ref));
    reconciler->handle_path_changes({agent_ref}, false);
    EXPECT_EQ(head(user_path), agent_head);
    EXPECT_EQ(staged(user_path), "") << "the user's index follows the new head";
    EXPECT_EQ(reconciler->get_notices(), NoticeTuple{});
}

}  // namespace drovanel
