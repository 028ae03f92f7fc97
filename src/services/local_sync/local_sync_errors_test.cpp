#include "services/local_sync/local_sync_errors.hpp"

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovanel {
namespace {

TEST(LocalSyncErrors, TextFormHasTheMessageThenOneLineForEachFieldThatIsSet) {
    const TaskID task_id;
    const std::string id = task_id.str();
    struct Row {
        std::string name;
        std::function<void()> raise;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"transition in progress, enabling",
         [&] { throw OtherSyncTransitionInProgressError("sync to task", task_id); },
         "Cannot sync to task " + id + ": Another sync state transition is in progress"},
        {"notices joined",
         [] {
             throw NewNoticesInSyncHandlingError({LocalSyncNoticeOfPause{{"local_git_sync", "a"}},
                                                  LocalSyncNoticeOfWarning{{"local_filetree_sync", "b"}}});
         },
         "a, AND b"},
        {"one notice",
         [] {
             throw NewNoticesInSyncHandlingError({LocalSyncNoticeOfPause{{"tag", "only"}}});
         },
         "only"},
        {"start-up error, no fields", [] { throw SyncStartupError("Boom"); }, "Boom"},
        {"start-up error, all fields", [&] { throw SyncStartupError("Boom", task_id, "feature/x"); },
         "Boom\nTask ID: " + id + "\nTask branch: feature/x"},
        {"start-up error, branch only", [] { throw SyncStartupError("Boom", std::nullopt, "feature/x"); },
         "Boom\nTask branch: feature/x"},
        {"refused start, no fields",
         [] { throw ExpectedSyncStartupError("Cannot start Pairing Mode: x", {}); },
         "Cannot start Pairing Mode: x\nExpected blockers: "},
        {"refused start, all fields",
         [&] {
             throw ExpectedSyncStartupError(
                 "Cannot start Pairing Mode: x",
                 {ExpectedStartupBlocker::BRANCHES_DIVERGED, ExpectedStartupBlocker::USER_GIT_STATE_DIRTY},
                 task_id, "b");
         },
         "Cannot start Pairing Mode: x\nTask ID: " + id +
             "\nTask branch: b\nExpected blockers: BRANCHES_DIVERGED, USER_GIT_STATE_DIRTY"},
        {"clean-up error, no fields", [] { throw SyncCleanupError("Stop failed"); }, "Stop failed"},
        {"clean-up error, all fields",
         [&] { throw SyncCleanupError("Stop failed", task_id, std::string(kCleanupStepObserverCleanup)); },
         "Stop failed\nTask ID: " + id + "\nCleanup step: observer_cleanup"},
        {"clean-up error, git step",
         [] { throw SyncCleanupError("Stop failed", std::nullopt, git_cleanup_step("checkout")); },
         "Stop failed\nCleanup step: git_checkout"},
        {"mutagen error, operation only", [] { throw MutagenSyncError("Failed", {.operation = "create"}); },
         "Failed\nOperation: create"},
        {"mutagen error, exit code 0 and no stderr",
         [] { throw MutagenSyncError("Failed", {.operation = "create", .exit_code = 0}); },
         "Failed\nOperation: create\nExit code: 0"},
        {"mutagen error, all fields",
         [] {
             throw MutagenSyncError("Failed to flush sync session s",
                                    {.operation = "BIDIRECTIONAL_USER_ALWAYS_WINS.flush",
                                     .session_name = "s",
                                     .sync_mode = "two-way-safe",
                                     .source_path = "/repo",
                                     .dest_path = "host:/code",
                                     .exit_code = 1,
                                     .stderr = "boom"});
         },
         "Failed to flush sync session s\nOperation: BIDIRECTIONAL_USER_ALWAYS_WINS.flush\nSession: s\n"
         "Sync mode: two-way-safe\nSource: /repo\nDestination: host:/code\nExit code: 1\nStderr: boom"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            row.raise();
            FAIL() << "nothing thrown";
        } catch (const LocalSyncError& error) {
            // Callers that handle anticipated failures alike catch them as expected errors.
            EXPECT_NE(dynamic_cast<const ExpectedError*>(&error), nullptr);
            EXPECT_EQ(std::string(error.what()), row.expected);
        }
    }
}

TEST(LocalSyncErrors, RefusedStartKeepsItsMessageAndBlockersApartFromTheText) {
    const TaskID task_id;
    const ExpectedSyncStartupError error("Cannot start Pairing Mode: x",
                                         {ExpectedStartupBlocker::AGENT_BRANCH_MISSING}, task_id, "b");
    EXPECT_EQ(error.base_message(), "Cannot start Pairing Mode: x");
    EXPECT_EQ(error.blockers(), std::vector{ExpectedStartupBlocker::AGENT_BRANCH_MISSING});
    EXPECT_EQ(error.task_id(), task_id);
    try {
        throw error;
    } catch (const SyncStartupError& caught) {
        EXPECT_EQ(caught.task_branch(), "b");
    }
}

TEST(LocalSyncErrors, StartupBlockersReadAsTheUserIsTold) {
    using B = ExpectedStartupBlocker;
    struct Row {
        B blocker;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {B::AGENT_BRANCH_MISSING, "Agent branch feat/1 not found in agent's repo."},
        {B::AGENT_REPO_WRONG_BRANCH, "Agent's repo must be in feat/1 branch."},
        {B::USER_BRANCH_AHEAD_OF_AGENT,
         "Must push to agent: There are local commits to feat/1 that would be lost."},
        {B::BRANCHES_DIVERGED, "Must merge into agent: local and agent histories have diverged for feat/1."},
        {B::USER_GIT_STATE_DIRTY,
         "Local git state must be pristine with no in-progress operations or untracked files.\nCurrent "
         "status:\n"
         "untracked: a.txt\nmerge in progress"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(describe_startup_blocker(row.blocker, "feat/1", "untracked: a.txt\nmerge in progress"),
                  row.expected);
    }
}

TEST(LocalSyncErrors, RefusedStartMessagePutsEachFurtherBlockerOnAnAlsoLine) {
    EXPECT_EQ(build_refused_startup_message({"one."}), "Cannot start Pairing Mode: one.");
    EXPECT_EQ(build_refused_startup_message({"one.", "two\nlines"}),
              "Cannot start Pairing Mode: one.\nAlso: two\nlines");
}

}  // namespace
}  // namespace drovanel
