#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/concurrency/concurrency_group.hpp"
#include "services/local_sync/sync_session.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/fake_task_services.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/local_sync_messages.hpp"
#include "test_support/recording_posthog.hpp"
#include "test_support/task_services.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"
#include "test_support/workspace_over_sshd.hpp"

namespace drovanel {
namespace sync_session_itest_detail {

using namespace std::chrono_literals;

const std::string kTaskBranch = "feature/x";

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A pairing's test bed: the user's repository on the host ("main", one commit), a task container with
// sshd and the control plane whose /code holds the agent's repository on `kTaskBranch` one commit ahead,
// and a stored task whose published messages the test reads, on each database.
class SyncSessionTest : public test::DatabaseTest {
  protected:
    static void SetUpTestSuite() {
        test::isolate_git_config();
        test::use_temporary_data_folder();
    }

    void SetUp() override {
        const char* host = std::getenv("DOCKER_HOST");
        if (host == nullptr || *host == '\0' || test::test_base_image().empty()) {
            if (test::is_ci()) FAIL() << "no Docker engine for the tests; scripts/test.sh starts one";
            GTEST_SKIP() << "no Docker engine (run the tests through scripts/test.sh)";
        }
        test::DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        services.emplace(
            temp.path(),
            ServiceCollectionForTask{.config_service = std::make_shared<test::FakeConfigService>(),
                                     .project_service = std::make_shared<test::FakeProjectService>()},
            url());
        workspace.emplace(/*has_control_plane=*/true);
        test::init_repo(user);
        user_repo = std::make_shared<LocalWritableGitRepo>(user, workspace->container().group());
        // The workspace's unborn "main" would refuse the push.
        agent("git checkout -q -b unborn");
        const auto failure = workspace->push_when_reachable(*user_repo, "main");
        ASSERT_EQ(failure, std::nullopt) << *failure;
        agent("git checkout -q main && git checkout -q -b " + kTaskBranch +
              " && echo agent > agent.txt && git add agent.txt && git commit -qm agent");
    }

    void TearDown() override {
        if (workspace) stop_mutagen_daemon(workspace->container().group());
    }

    std::string agent(const std::string& script) {
        return trimmed(workspace->container().run_script(script));
    }
    std::string agent_file(const std::string& relative) {
        return workspace->container().run_script("cat " + relative + " 2>/dev/null || true");
    }
    std::string user_git(const std::vector<std::string>& arguments) const {
        return test::git_line(user, arguments);
    }

    SyncSessionInfo info_for(const Task& task) const {
        return SyncSessionInfo{.task_id = task.object_id,
                               .project_id = task.project_id,
                               .sync_name = mutagen_sync_name_for(task.project_id, task.object_id),
                               .sync_branch = kTaskBranch,
                               .original_branch = user_git({"rev-parse", "--abbrev-ref", "HEAD"})};
    }

    std::shared_ptr<LocalSyncSession> start(const Task& task, LocalSyncSessionOptions options = {}) {
        const SyncSessionInfo info = info_for(task);
        return LocalSyncSession::build_and_start(
            workspace->environment(), info, user,
            std::make_shared<SyncUpdateMessenger>(info, services->data_model, services->task_service),
            root.make_concurrency_group("local_sync_session_for_" + task.object_id.str()), options);
    }

    static bool is_paused_by_guardian(const LocalSyncSession& session) {
        const auto state = session.state();
        if (!state || state->high_level_status() != LocalSyncHighLevelStatus::PAUSED) return false;
        for (const auto& notice : state->notices()) {
            const auto* pause = std::get_if<LocalSyncNoticeOfPause>(&notice);
            if (pause != nullptr && pause->source_tag == kLocalGitStateGuardianTag) return true;
        }
        return false;
    }

    test::TempDir temp;
    const std::filesystem::path user = temp.path() / "user";
    std::shared_ptr<LocalWritableGitRepo> user_repo;
    std::optional<test::WorkspaceOverSshd> workspace;
    std::optional<test::TaskServices<>> services;
    ConcurrencyGroup root{"sync_session_itest"};
};

}  // namespace sync_session_itest_detail

using sync_session_itest_detail::kTaskBranch;
using sync_session_itest_detail::SyncSessionTest;

TEST_P(SyncSessionTest, PairsBothWaysAndPausesWhileTheUserIsOnAnotherBranch) {
    test::RecordingPosthog posthog;
    root.run([&](ConcurrencyGroup&) {
        services->run([&] {
            const Task task = services->store_task(kTaskBranch);
            auto subscription = services->task_service->subscribe_to_task(task.object_id);
            test::local_sync_messages(subscription);
            // The user is on "main": the task's branch is fetched, then checked out.
            auto session = start(task);
            EXPECT_EQ(user_git({"rev-parse", "--abbrev-ref", "HEAD"}), kTaskBranch);
            EXPECT_EQ(user_git({"rev-parse", "HEAD"}), agent("git rev-parse HEAD"));
            EXPECT_EQ(test::read_file(user / "agent.txt"), "agent\n");
            const auto setup = test::local_sync_messages(subscription);
            ASSERT_EQ(setup.size(), 4u);
            const LocalSyncSetupStep steps[] = {LocalSyncSetupStep::VALIDATE_GIT_STATE_SAFETY,
                                                LocalSyncSetupStep::MIRROR_AGENT_INTO_LOCAL_REPO,
                                                LocalSyncSetupStep::BEGIN_TWO_WAY_CONTROLLED_SYNC};
            for (std::size_t index = 0; index < 3; ++index) {
                const auto* progress = setup[index].get_if<LocalSyncSetupProgressMessage>();
                ASSERT_NE(progress, nullptr) << index;
                EXPECT_EQ(progress->next_step, steps[index]);
            }
            EXPECT_TRUE(setup[3].holds<LocalSyncSetupAndEnabledMessage>());
            ASSERT_TRUE(session->state().has_value());
            EXPECT_EQ(session->state()->high_level_status(), LocalSyncHighLevelStatus::ACTIVE);

            // Edits travel both ways; an agent's commit moves the user's branch.
            test::write_text(user / "mine.txt", "from the user\n");
            EXPECT_TRUE(test::wait_until([&] { return agent_file("mine.txt") == "from the user\n"; }));
            agent("echo from the agent > theirs.txt");
            EXPECT_TRUE(test::wait_until([&] {
                return std::filesystem::exists(user / "theirs.txt") &&
                       test::read_file(user / "theirs.txt") == "from the agent\n";
            }));
            agent("git add -A && git commit -qm both");
            const std::string agent_head = agent("git rev-parse HEAD");
            EXPECT_TRUE(test::wait_until([&] { return user_git({"rev-parse", kTaskBranch}) == agent_head; }));

            // Another branch in the user's repository pauses the file tree; switching back resumes it.
            user_git({"checkout", "-q", "-b", "elsewhere"});
            test::write_text(user / "while-away.txt", "held back\n");
            EXPECT_TRUE(test::wait_until([&] { return is_paused_by_guardian(*session); }));
            EXPECT_EQ(agent_file("while-away.txt"), "");
            user_git({"checkout", "-q", kTaskBranch});
            EXPECT_TRUE(test::wait_until([&] { return agent_file("while-away.txt") == "held back\n"; }));
            EXPECT_TRUE(test::wait_until(
                [&] { return session->state()->high_level_status() == LocalSyncHighLevelStatus::ACTIVE; }));
            bool has_paused = false;
            bool has_resumed = false;
            for (const auto& message : test::local_sync_messages(subscription)) {
                if (const auto* paused = message.get_if<LocalSyncUpdatePausedMessage>()) {
                    has_paused =
                        has_paused || paused->pause_notices.at(0).reason.find(
                                          "switched to `elsewhere` in your local repo") != std::string::npos;
                }
                if (const auto* completed = message.get_if<LocalSyncUpdateCompletedMessage>()) {
                    has_resumed = has_resumed || completed->is_resumption;
                }
            }
            EXPECT_TRUE(has_paused);
            EXPECT_TRUE(has_resumed);

            session->stop();
            EXPECT_TRUE(session->is_fully_stopped());
            EXPECT_FALSE(std::filesystem::exists(mutagen_session_folder(session->session_info().sync_name)));
            // Nothing the session does after its stop reaches the task.
            session->messenger().on_setup_complete();
            EXPECT_TRUE(test::local_sync_messages(subscription).empty());
        });
    });
}

TEST_P(SyncSessionTest, RefusesUncommittedChangesOnADivergedBranchWithoutTouchingAnything) {
    root.run([&](ConcurrencyGroup&) {
        services->run([&] {
            const Task task = services->store_task(kTaskBranch);
            // The user's own commit on the task's branch, and an uncommitted edit.
            user_repo->fetch_remote_branch_into_local(kTaskBranch, workspace->environment().get_repo_url(),
                                                      kTaskBranch);
            test::git(user, {"checkout", "-q", kTaskBranch});
            test::write_text(user / "user.txt", "committed\n");
            test::git(user, {"add", "user.txt"});
            test::git(user, {"commit", "-qm", "user"});
            agent("echo more >> agent.txt && git commit -qam more");
            test::write_text(user / "README.md", "edited\n");
            const std::string head_before = user_git({"rev-parse", "HEAD"});
            const std::string status_before = user_git({"status", "--porcelain"});
            try {
                start(task);
                ADD_FAILURE() << "the start was not refused";
            } catch (const ExpectedSyncStartupError& error) {
                EXPECT_EQ(error.blockers(), (std::vector<ExpectedStartupBlocker>{
                                                ExpectedStartupBlocker::BRANCHES_DIVERGED,
                                                ExpectedStartupBlocker::USER_GIT_STATE_DIRTY}));
                EXPECT_EQ(error.base_message().rfind(
                              "Cannot start Pairing Mode: Must merge into agent: local and "
                              "agent histories have diverged for feature/x.\nAlso: Local git "
                              "state must be pristine",
                              0),
                          0u)
                    << error.base_message();
                EXPECT_EQ(error.task_branch(), kTaskBranch);
            }
            EXPECT_EQ(user_git({"rev-parse", "HEAD"}), head_before);
            EXPECT_EQ(user_git({"status", "--porcelain"}), status_before);
            EXPECT_EQ(test::read_file(user / "README.md"), "edited\n");
            EXPECT_FALSE(std::filesystem::exists(user / "agent.txt") &&
                         test::read_file(user / "agent.txt") != "agent\n");
            const std::string name = mutagen_sync_name_for(task.project_id, task.object_id);
            EXPECT_FALSE(std::filesystem::exists(mutagen_session_folder(name)));
            EXPECT_FALSE(std::filesystem::exists(mutagen_session_folder(name + "-init")));
        });
    });
}

TEST_P(SyncSessionTest, AStopWhilePausedEndsTheSessionWithoutAFinalFlush) {
    root.run([&](ConcurrencyGroup&) {
        services->run([&] {
            const Task task = services->store_task(kTaskBranch);
            user_repo->fetch_remote_branch_into_local(kTaskBranch, workspace->environment().get_repo_url(),
                                                      kTaskBranch);
            test::git(user, {"checkout", "-q", kTaskBranch});
            const std::size_t checkouts_before = test::git(user, {"reflog"}).size();
            // Already on the task's branch: no checkout.
            auto session = start(task, {.is_health_checking_enabled = false});
            EXPECT_EQ(test::git(user, {"reflog"}).size(), checkouts_before);
            user_git({"checkout", "-q", "-b", "elsewhere"});
            test::write_text(user / "unsent.txt", "never flushed\n");
            ASSERT_TRUE(test::wait_until([&] {
                const auto state = session->state();
                return state && state->high_level_status() == LocalSyncHighLevelStatus::PAUSED;
            }));
            session->stop();
            EXPECT_EQ(agent_file("unsent.txt"), "");
            EXPECT_FALSE(std::filesystem::exists(mutagen_session_folder(session->session_info().sync_name)));
        });
    });
}

TEST_P(SyncSessionTest, AFinalBatchOutlastingTheWaitIsReportedAfterTheSyncEnded) {
    root.run([&](ConcurrencyGroup&) {
        services->run([&] {
            const Task task = services->store_task(kTaskBranch);
            auto session =
                start(task, {.is_health_checking_enabled = false, .final_batch_wait = Seconds(0.01)});
            // Enough files that their flush is still running when the stop comes.
            for (int index = 0; index < 3000; ++index) {
                test::write_text(user / "many" / ("file" + std::to_string(index)), std::to_string(index));
            }
            ASSERT_TRUE(test::wait_until([&] {
                return session->scheduler().status() == LocalSyncPathBatchSchedulerStatus::RECONCILING;
            }));
            try {
                session->stop();
                ADD_FAILURE() << "the stop did not report the final batch";
            } catch (const SyncCleanupError& error) {
                EXPECT_EQ(error.cleanup_step(), "wait_for_final_batch");
                EXPECT_EQ(error.task_id(), task.object_id);
                EXPECT_EQ(
                    error.base_message().rfind("Terminating mutagen in sync teardown after "
                                               "wait_for_final_batch_for_graceful_shutdown timeout of 0.01s.",
                                               0),
                    0u)
                    << error.base_message();
            }
            EXPECT_TRUE(session->is_fully_stopped());
            EXPECT_FALSE(std::filesystem::exists(mutagen_session_folder(session->session_info().sync_name)));
        });
    });
}

TEST_P(SyncSessionTest, AWatcherNotReadyInTimeFailsTheStartAndUndoesIt) {
    root.run([&](ConcurrencyGroup&) {
        services->run([&] {
            const Task task = services->store_task(kTaskBranch);
            auto subscription = services->task_service->subscribe_to_task(task.object_id);
            test::local_sync_messages(subscription);
            const SyncSessionInfo info = info_for(task);
            auto group = root.make_concurrency_group("local_sync_session_for_" + task.object_id.str());
            try {
                LocalSyncSession::build_and_start(
                    workspace->environment(), info, user,
                    std::make_shared<SyncUpdateMessenger>(info, services->data_model, services->task_service),
                    group,
                    {.is_health_checking_enabled = false, .environment_watcher_ready_wait = Seconds(0.0)});
                ADD_FAILURE() << "the start did not fail";
            } catch (const std::exception& error) {
                EXPECT_STREQ(error.what(), "The agent's file watcher was not ready within 0s");
            }
            EXPECT_TRUE(group->shutdown_event()->is_set());
            EXPECT_FALSE(std::filesystem::exists(mutagen_session_folder(info.sync_name)));
            for (const auto& message : test::local_sync_messages(subscription)) {
                EXPECT_FALSE(message.holds<LocalSyncSetupAndEnabledMessage>());
            }
        });
    });
}

INSTANTIATE_TEST_SUITE_P(Backends, SyncSessionTest,
                         ::testing::Values(test::DatabaseBackend::SQLITE_FILE,
                                           test::DatabaseBackend::POSTGRESQL),
                         test::database_backend_name);

}  // namespace drovanel
