// The manual merge protocol and the merge into the agent on real repositories: an "agent" repository
// with a task branch and a clone of it as the user's repository.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/concurrency/concurrency_group.hpp"
#include "database/models/records.hpp"
#include "services/git_repo/local_git_repos.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_client.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"
#include "web/http_records.hpp"
#include "web/routes/manual_merge.hpp"
#include "web/server/routes.hpp"
#include "web/server/sync_close_server.hpp"

namespace drovanel::web {
namespace {

using test::git;
using test::git_line;
using test::write_text;

constexpr std::string_view kTaskBranch = "drovanel/fix-it";

TEST(BranchNames, FollowGitsRulesAndNeverLookLikeOptions) {
    struct Case {
        std::string name;
        bool is_valid;
    };
    const std::vector<Case> cases = {
        {"main", true},       {"feature/a-b_c.d", true},
        {"-x", false},        {"", false},
        {"a..b", false},      {"a b", false},
        {"x.lock", false},    {"a/x.lock/b", false},
        {".hidden", false},   {"a/.b", false},
        {"@", false},         {"a@{1}", false},
        {"a//b", false},      {"a/", false},
        {"a.", false},        {"a\\b", false},
        {"a:b", false},       {"a~1", false},
        {"a^", false},        {"a?*[", false},
        {"tab\there", false},
    };
    for (const auto& row : cases) EXPECT_EQ(is_valid_branch_name(row.name), row.is_valid) << row.name;
    TransferRepoBaseRequest request{.target_local_branch = "main", .assumptions = {.local_branch = "-x"}};
    try {
        validate_transfer_branches(request);
        ADD_FAILURE() << "an option-like assumed branch passed";
    } catch (const HttpException& error) {
        EXPECT_EQ(error.status(), 422);
        EXPECT_EQ(error.detail(), "Invalid branch name");
    }
}

class ManualMergeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::isolate_git_config(); }

    ManualMergeTest() {
        group.enter();
        std::filesystem::create_directories(agent_path);
        git(agent_path, {"init", "-q", "-b", "main"});
        identify(agent_path);
        commit(agent_path, "shared.txt", "one\n", "first");
        git(agent_path, {"checkout", "-q", "-b", std::string(kTaskBranch)});
        git(folder.path(), {"clone", "-q", "--branch", "main", agent_path.string(), user_path.string()});
        identify(user_path);
    }
    ~ManualMergeTest() override { group.exit(); }

    static void identify(const std::filesystem::path& repo) {
        git(repo, {"config", "user.email", "dev@example.com"});
        git(repo, {"config", "user.name", "Dev"});
    }
    static std::string commit(const std::filesystem::path& repo, const std::string& file,
                              const std::string& text, const std::string& message) {
        write_text(repo / file, text);
        git(repo, {"add", "-A"});
        git(repo, {"commit", "-q", "-m", message});
        return git_line(repo, {"rev-parse", "HEAD"});
    }

    TransferFromTaskToLocalResponse to_local(const std::string& target, const std::string& assumed,
                                             std::vector<TransferRepoUserChoice> choices = {}) {
        TransferFromTaskToLocalRequest request;
        request.target_local_branch = target;
        request.assumptions.local_branch = assumed;
        if (!choices.empty()) request.user_choices = std::move(choices);
        return transfer_to_local(
            request, task_repo, std::string(kTaskBranch),
            [&](const std::string& message) {
                commits_requested.push_back(message);
                git(agent_path, {"add", "-A"});
                git(agent_path, {"commit", "-q", "-m", message});
            },
            [&](const auto& body) { return body(user_repo); });
    }

    static std::string last_message(const TransferFromTaskToLocalResponse& response) {
        return response.notices.value().back().message;
    }

    test::TempDir folder;
    std::filesystem::path agent_path = folder.path() / "agent";
    std::filesystem::path user_path = folder.path() / "user";
    ConcurrencyGroup group{"manual_merge_itest"};
    LocalWritableGitRepo task_repo{agent_path, group};
    LocalWritableGitRepo user_repo{user_path, group};
    std::vector<std::string> commits_requested;
};

TEST_F(ManualMergeTest, ABranchBehindTheAgentIsFastForwardedWithoutADecision) {
    const std::string agent_head = commit(agent_path, "new.txt", "agent\n", "agent work");
    const auto response = to_local("main", "main");
    EXPECT_TRUE(response.success);
    EXPECT_EQ(response.reached_operation_or_failure_label, "LOCAL_BRANCH_FAST_FORWARDED");
    EXPECT_FALSE(response.missing_decisions.has_value());
    EXPECT_EQ(last_message(response),
              "Agent branch merged successfully into local repository (fast-forwarded)");
    EXPECT_EQ(git_line(user_path, {"rev-parse", "HEAD"}), agent_head);
}

TEST_F(ManualMergeTest, UncommittedAgentWorkAsksThenCommitsThroughTheAgentThenFastForwards) {
    write_text(agent_path / "wip.txt", "unsaved\n");
    const std::string user_head = git_line(user_path, {"rev-parse", "HEAD"});

    const auto asked = to_local("main", "main");
    EXPECT_FALSE(asked.success);
    ASSERT_TRUE(asked.missing_decisions.has_value());
    const TransferRepoDecision& decision = asked.missing_decisions->at(0);
    EXPECT_EQ(decision.id, "TASK_HAS_UNCOMMITTED_CHANGES");
    EXPECT_EQ(decision.title, "Agent branch has uncommitted work");
    EXPECT_TRUE(decision.is_commit_message_required);
    EXPECT_EQ(decision.message,
              "The agent branch `drovanel/fix-it` has changes that aren't committed yet. You can choose to "
              "ignore them "
              "or commit and proceed with the merge");
    EXPECT_EQ(last_message(asked), "Agent repository has uncommitted changes.");

    const auto no_message =
        to_local("main", "main", {{.decision_id = decision.id, .choice = "Commit & Merge"}});
    EXPECT_FALSE(no_message.success);
    EXPECT_EQ(no_message.reached_operation_or_failure_label, "COMMIT_MESSAGE_MISSING");
    EXPECT_EQ(last_message(no_message), "Commit message is required but was not provided");
    EXPECT_TRUE(commits_requested.empty());
    EXPECT_EQ(git_line(user_path, {"rev-parse", "HEAD"}), user_head);

    const auto done =
        to_local("main", "main",
                 {{.decision_id = decision.id, .choice = "Commit & Merge", .commit_message = "Save wip"}});
    EXPECT_TRUE(done.success);
    EXPECT_EQ(done.reached_operation_or_failure_label, "LOCAL_BRANCH_FAST_FORWARDED");
    EXPECT_EQ(commits_requested, std::vector<std::string>{"Save wip"});
    ASSERT_EQ(done.notices->size(), 2U);
    EXPECT_EQ(done.notices->at(0).message, "Successfully committed changes in Agent's repository");
    EXPECT_EQ(done.notices->at(0).details, "Commit message: Save wip");
    EXPECT_EQ(git_line(user_path, {"log", "-1", "--format=%s"}), "Save wip");

    write_text(agent_path / "more.txt", "x\n");
    try {
        to_local("main", "main", {{.decision_id = decision.id, .choice = "Something else"}});
        ADD_FAILURE() << "an unknown choice passed";
    } catch (const HttpException& error) {
        EXPECT_EQ(error.status(), 400);
        EXPECT_THAT(error.detail(),
                    ::testing::StartsWith("Agent repository has uncommitted changes, user's choice is "
                                          "not understood: "));
    }
}

TEST_F(ManualMergeTest, ASwitchedLocalBranchIsRefusedBeforeAnythingMoves) {
    commit(agent_path, "new.txt", "agent\n", "agent work");
    git(user_path, {"checkout", "-q", "-b", "other"});
    try {
        to_local("main", "main");
        ADD_FAILURE() << "no refusal";
    } catch (const HttpException& error) {
        EXPECT_EQ(error.status(), 409);
        EXPECT_EQ(error.detail(),
                  "The local branch was changed and the Pull operation would become a Fetch instead. "
                  "Please try again in a few seconds.");
    }
    EXPECT_NE(git_line(user_path, {"rev-parse", "main"}), git_line(agent_path, {"rev-parse", "HEAD"}));
}

TEST_F(ManualMergeTest, AConflictingMergeAbortedOnRequestLeavesTheLocalRepositoryAsItWas) {
    commit(agent_path, "shared.txt", "agent\n", "agent side");
    const std::string user_head = commit(user_path, "shared.txt", "user\n", "user side");

    const auto asked = to_local("main", "main");
    ASSERT_TRUE(asked.missing_decisions.has_value());
    EXPECT_EQ(asked.missing_decisions->at(0).id, "FF_MERGE_NOT_POSSIBLE");
    EXPECT_EQ(last_message(asked), "Fast forward not possible. User decision needed to continue.");

    const auto aborted = to_local(
        "main", "main", {{.decision_id = "FF_MERGE_NOT_POSSIBLE", .choice = "Merge, but abort on conflict"}});
    EXPECT_FALSE(aborted.success);
    EXPECT_EQ(aborted.reached_operation_or_failure_label, "MERGE_CONFLICT_AND_ABORTED");
    ASSERT_TRUE(aborted.missing_decisions.has_value());
    const TransferRepoDecision& alert = aborted.missing_decisions->at(0);
    EXPECT_EQ(alert.id, "MERGE_FAILED_ALERT");
    EXPECT_EQ(alert.title, "Merge aborted");
    EXPECT_TRUE(alert.options.empty());
    EXPECT_EQ(aborted.notices->at(0).message,
              "Merging Agent changes into the local branch (aborting on conflicts).");
    EXPECT_EQ(last_message(aborted),
              "Merge aborted due to conflicts, as requested. No changes were applied to your local repo.");
    EXPECT_EQ(git_line(user_path, {"rev-parse", "HEAD"}), user_head);
    EXPECT_EQ(git_line(user_path, {"status", "--porcelain"}), "");
}

TEST_F(ManualMergeTest, ADivergedBranchNotCheckedOutIsOverwrittenOnlyWhenConfirmed) {
    const std::string agent_head = commit(agent_path, "shared.txt", "agent\n", "agent side");
    git(user_path, {"checkout", "-q", "-b", "feature"});
    const std::string feature_head = commit(user_path, "mine.txt", "mine\n", "user side");
    git(user_path, {"checkout", "-q", "main"});

    const auto asked = to_local("feature", "main");
    ASSERT_TRUE(asked.missing_decisions.has_value());
    EXPECT_EQ(asked.missing_decisions->at(0).id, "FORCE_FETCH");
    EXPECT_TRUE(asked.missing_decisions->at(0).options.at(0).is_destructive);
    EXPECT_EQ(git_line(user_path, {"rev-parse", "feature"}), feature_head);

    const auto forced = to_local("feature", "main",
                                 {{.decision_id = "FORCE_FETCH", .choice = "Overwrite with agent branch"}});
    EXPECT_TRUE(forced.success);
    EXPECT_EQ(forced.reached_operation_or_failure_label, "LOCAL_BRANCH_UPDATE_FORCED");
    EXPECT_EQ(forced.notices->back().kind, MergeActionNoticeKind::WARNING);
    EXPECT_EQ(git_line(user_path, {"rev-parse", "feature"}), agent_head);
}

std::vector<ManualSyncMergeIntoAgentNoticeLabel> labels_of(const MergeActionResult& result) {
    std::vector<ManualSyncMergeIntoAgentNoticeLabel> labels;
    for (const auto& notice : result.notices) labels.push_back(notice.label);
    return labels;
}

TEST_F(ManualMergeTest, MergeIntoAgentReportsEachOutcomeAndKeepsTheTagOnlyAfterAFailedMerge) {
    using enum ManualSyncMergeIntoAgentNoticeLabel;
    write_text(agent_path / "wip.txt", "unsaved\n");
    const MergeActionResult missing = merge_into_agent(task_repo, user_repo, "no-such-branch");
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(labels_of(missing), (std::vector{AGENT_UNCOMMITTED_CHANGES, LOCAL_BRANCH_NOT_FOUND}));
    EXPECT_EQ(missing.notices.back().message, "Branch no-such-branch was not found.");
    std::filesystem::remove(agent_path / "wip.txt");

    // The user's main is an ancestor of the task branch.
    commit(agent_path, "agent.txt", "agent\n", "agent work");
    const MergeActionResult contained = merge_into_agent(task_repo, user_repo, "main");
    EXPECT_TRUE(contained.success);
    EXPECT_EQ(labels_of(contained), (std::vector{PUSH_TO_AGENT_SUCCEEDED, NO_MERGE_NEEDED}));
    EXPECT_EQ(git_line(agent_path, {"tag", "--list"}), "");

    const std::string user_head = commit(user_path, "user.txt", "user\n", "user work");
    const MergeActionResult merged = merge_into_agent(task_repo, user_repo, "main");
    EXPECT_TRUE(merged.success);
    EXPECT_EQ(labels_of(merged), (std::vector{PUSH_TO_AGENT_SUCCEEDED, MERGE_COMPLETED_CLEANLY}));
    EXPECT_EQ(merged.notices.back().message,
              "Merged main@" + user_head.substr(0, 6) + " into the Agent's branch");
    EXPECT_EQ(git_line(agent_path, {"log", "-1", "--format=%s"}),
              "Merge branch 'main' of " + user_path.string());

    commit(agent_path, "shared.txt", "agent\n", "agent side");
    const std::string conflicting = commit(user_path, "shared.txt", "user\n", "user side");
    const MergeActionResult conflict = merge_into_agent(task_repo, user_repo, "main");
    EXPECT_FALSE(conflict.success);
    EXPECT_EQ(labels_of(conflict), (std::vector{PUSH_TO_AGENT_SUCCEEDED, MERGED_INTO_AGENT_IN_CONFLICT}));
    EXPECT_TRUE(task_repo.is_merge_in_progress());
    EXPECT_EQ(git_line(agent_path, {"tag", "--list"}), "drovanel-merge-source-" + conflicting);
}

// The routes' own refusals, which come before any repository is touched.
TEST(ManualMergeRoutes, MalformedInputAndUnknownRecordsAreRefusedInOrder) {
    test::use_temporary_data_folder();
    test::isolate_git_config();
    test::TempDir folder;
    DrovanelSettings settings;
    settings.DATABASE_URL = "sqlite:///" + (folder.path() / "database.db").string();
    settings.TASK_SYNC_DIR = (folder.path() / "task_sync").string();
    settings.LOG_PATH = (folder.path() / "logs").string();
    settings.TELVO_GATEWAY_BASE_URL = "";
    settings.DOCKER_PROVIDER_ENABLED = false;
    App app("Drovanel V1 API");
    app.providers.get_settings = [settings] { return settings; };
    auto shutdown = std::make_shared<Event>();
    app.providers.shutdown_event = [shutdown] { return shutdown; };
    SyncCloseServer server(app, routes_in_match_order(), {.handler_threads = 4});
    ConcurrencyGroup group("manual_merge_routes_itest", {.exit_timeout_seconds = test::kServerStopDeadline});
    group.run([&](ConcurrencyGroup& threads) {
        threads.start_new_thread([&] { server.serve(); }, {.name = "served"});
        test::HttpClient client(server.port());
        ASSERT_TRUE(
            test::wait_until([&] { return client.send({.target = "/api/v1/auth/me"}).status == 200; }));
        Project project;
        project.object_id = ProjectID();
        project.organization_reference = OrganizationReference("org");
        project.name = "demo";
        app.state.services->data_model_service->run_transaction(
            RequestID(), true,
            [&](DataModelTransaction& transaction) { transaction.upsert_project(project); });

        const std::string known = "/api/v1/projects/" + project.object_id.str() + "/tasks/" + TaskID().str();
        const std::string unknown = "/api/v1/projects/" + ProjectID().str() + "/tasks/" + TaskID().str();
        const std::string body = R"({"targetLocalBranch":"main","assumptions":{"localBranch":"main"}})";
        struct Case {
            std::string name;
            std::string target;
            std::string body;
            int status;
            std::string answer;
        };
        const std::vector<Case> cases = {
            {"task id of another kind",
             "/api/v1/projects/" + project.object_id.str() + "/tasks/" + project.object_id.str() +
                 "/transfer-to-local",
             body, 422, R"({"detail":"Invalid task identifiers format"})"},
            {"option-like branch", known + "/transfer-to-local",
             R"({"targetLocalBranch":"-x","assumptions":{"localBranch":"main"}})", 422,
             R"({"detail":"Invalid branch name"})"},
            {"option-like assumed branch", known + "/transfer-to-agent",
             R"({"targetLocalBranch":"main","assumptions":{"localBranch":"--upload-pack=x"}})", 422,
             R"({"detail":"Invalid branch name"})"},
            {"unknown project", unknown + "/transfer-to-agent", body, 404,
             R"({"detail":"Project not found"})"},
            {"unknown task", known + "/transfer-to-local", body, 404, R"({"detail":"Task not found"})"},
            {"commit with a bad id", "/api/v1/projects/" + project.object_id.str() + "/tasks/nope/git-commit",
             R"({"commitMessage":"m"})", 422, R"({"detail":"Invalid task ID format"})"},
            {"commit for an unknown task", known + "/git-commit", R"({"commitMessage":"m"})", 404,
             R"({"detail":"Task not found"})"},
        };
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            const auto reply = client.send({.method = "POST", .target = row.target, .body = row.body});
            EXPECT_EQ(reply.status, row.status);
            EXPECT_EQ(reply.body, row.answer);
        }
        server.shutdown();
    });
}

}  // namespace
}  // namespace drovanel::web
