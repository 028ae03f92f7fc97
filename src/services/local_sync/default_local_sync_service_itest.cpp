#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/concurrency/concurrency_group.hpp"
#include "core/errors/assertion_error.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/git_repo/default_git_repo_service.hpp"
#include "services/local_sync/default_local_sync_service.hpp"
#include "services/local_sync/mutagen_sync.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/fake_task_services.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/host_folder_environment.hpp"
#include "test_support/local_sync_messages.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/task_services.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"
#include "test_support/workspace_over_sshd.hpp"

namespace drovanel {
namespace default_local_sync_service_itest_detail {

using namespace std::chrono_literals;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Every message published to the task until none has come for a second.
std::vector<AnyMessage> published(TaskSubscription& subscription) {
    std::vector<AnyMessage> found;
    while (auto message = subscription.queue().get(1s)) found.push_back(*message);
    return found;
}

template <class M>
bool has(const std::vector<AnyMessage>& messages) {
    for (const auto& message : messages)
        if (message.holds<M>()) return true;
    return false;
}

// The service over one database: a task service that runs nothing, the git repository service, and
// projects over real repositories in the test's folder. Which environment a task runs in is the
// test's choice (`environment_for_tasks`).
class LocalSyncServiceTest : public test::DatabaseTest {
  protected:
    static void SetUpTestSuite() {
        test::isolate_git_config();
        test::use_temporary_data_folder();
    }

    void SetUp() override {
        test::DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        services.emplace(
            temp.path(),
            ServiceCollectionForTask{.config_service = std::make_shared<test::FakeConfigService>(),
                                     .project_service = std::make_shared<test::FakeProjectService>()},
            url());
        git_repos =
            std::make_shared<DefaultGitRepoService>(std::make_shared<ConcurrencyGroup>("git_repo_service"));
        make_service({});
    }

    void make_service(DefaultLocalSyncServiceOptions options) {
        options.session.is_health_checking_enabled = false;
        local_sync = std::make_shared<DefaultLocalSyncService>(
            std::make_shared<ConcurrencyGroup>("local_sync_service"), git_repos, services->task_service,
            services->data_model, [this](const EnvironmentTypes&) { return environment_for_tasks(); },
            options);
    }

    // Runs `body` with the data model, the task service and the local sync service started.
    void run(const std::function<void()>& body) {
        services->run([&] { git_repos->run([&] { local_sync->run(body); }); });
    }

    Project store_project(const std::filesystem::path& repo) const {
        Project project;
        project.organization_reference = OrganizationReference("organization");
        project.name = repo.filename().string();
        project.user_git_repo_url = "file://" + repo.string();
        return services->data_model->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { return t.upsert_project(project); });
    }

    // A task of the project that has reached `branch`, running in `environment`.
    Task store_task(const Project& project, const std::string& branch, const Environment& environment) const {
        AgentTaskInputsV1 inputs;
        inputs.agent_config = HelloAgentConfig{};
        inputs.initial_branch = "main";
        Task task;
        task.organization_reference = project.organization_reference;
        task.user_reference = UserReference("user");
        task.project_id = project.object_id;
        task.input_data = inputs;
        task = services->data_model->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            return services->task_service->create_task(task, t);
        });
        AgentTaskStateV1 state;
        state.branch_name = branch;
        state.task_repo_path = "/code";
        task.current_state = state;
        task = services->data_model->run_task_transaction(
            [&](TaskAndDataModelTransaction& t) { return t.upsert_task(task); });
        EnvironmentCreatedRunnerMessage created;
        created.environment = environment.describe();
        services->data_model->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            services->task_service->create_message(created, task.object_id, t);
        });
        return task;
    }

    // Runs `call` in a transaction that commits also when the call fails (as the routes do, so
    // that what the call told the task is kept); the failure is raised after the commit.
    void in_transaction(const std::function<void(DataModelTransaction&)>& call) const {
        std::exception_ptr failure;
        services->data_model->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            try {
                call(t);
            } catch (const std::exception&) {
                failure = std::current_exception();
            }
        });
        if (failure) std::rethrow_exception(failure);
    }
    void enable(const Task& task) const {
        in_transaction([&](DataModelTransaction& t) { local_sync->sync_to_task(task.object_id, t); });
    }
    void disable(const Task& task) const {
        in_transaction([&](DataModelTransaction& t) { local_sync->unsync_from_task(task.object_id, t); });
    }

    // Holds the next transition at its environment lookup until released; it then finds `found`.
    struct HeldTransition {
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    };
    void hold_next_transition(HeldTransition& held, std::shared_ptr<Environment> found) {
        environment_for_tasks = [&held, found] {
            held.entered.set_value();
            held.released.wait();
            return found;
        };
    }
    // Enables `task` on a thread of its own; its failure lands in `failure`.
    // Joined when it goes out of scope: a failed expectation that leaves early reports a failure
    // rather than ending the program.
    std::jthread enable_on_thread(const Task& task, std::exception_ptr& failure) const {
        return std::jthread([this, task, &failure] {
            try {
                enable(task);
            } catch (...) {
                failure = std::current_exception();
            }
        });
    }

    static std::string branch_of(const std::filesystem::path& repo) {
        return test::git_line(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
    }

    test::TempDir temp;
    std::optional<test::TaskServices<>> services;
    std::shared_ptr<DefaultGitRepoService> git_repos;
    std::shared_ptr<DefaultLocalSyncService> local_sync;
    std::function<std::shared_ptr<Environment>()> environment_for_tasks = [] { return nullptr; };
    ConcurrencyGroup root{"local_sync_service_itest"};
};

// Tests whose tasks need no container: the environment is a folder on the host.
class LocalSyncServiceWithoutPairingTest : public LocalSyncServiceTest {
  protected:
    void SetUp() override {
        LocalSyncServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        host_environment = test::make_host_folder_environment(environment_group);
        environment_for_tasks = [this] { return host_environment; };
        test::init_repo(user);
    }

    const std::filesystem::path user = temp.path() / "user";
    ConcurrencyGroup environment_group{"host_environment"};
    std::shared_ptr<Environment> host_environment;
};

// Tests that pair for real: one task container for the whole suite (sshd, the control plane's sync
// tools, the agent's repository in /code made afresh for each test), the user's repositories on the
// host.
class LocalSyncServicePairingTest : public LocalSyncServiceTest {
  protected:
    static void SetUpTestSuite() {
        LocalSyncServiceTest::SetUpTestSuite();
        const char* host = std::getenv("DOCKER_HOST");
        if (host != nullptr && *host != '\0' && !test::test_base_image().empty()) {
            workspace().emplace(/*has_control_plane=*/true);
        }
    }
    static void TearDownTestSuite() {
        if (workspace()) stop_mutagen_daemon(workspace()->container().group());
        workspace().reset();
    }
    static std::optional<test::WorkspaceOverSshd>& workspace() {
        static std::optional<test::WorkspaceOverSshd> shared;
        return shared;
    }

    void SetUp() override {
        if (!workspace()) {
            if (test::is_ci()) FAIL() << "no Docker engine for the tests; scripts/test.sh starts one";
            GTEST_SKIP() << "no Docker engine (run the tests through scripts/test.sh)";
        }
        LocalSyncServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        environment_for_tasks = [] {
            return std::shared_ptr<Environment>(&workspace()->environment(), [](Environment*) {});
        };
        // The workspace's unborn branch lets the user's "main" be pushed in.
        agent(
            "rm -rf .git && find . -mindepth 1 -delete && git init -q -b unborn && "
            "git config user.name Agent && git config user.email a@b.c");
        test::init_repo(user);
        LocalWritableGitRepo user_repo(user, workspace()->container().group());
        const auto failure = workspace()->push_when_reachable(user_repo, "main");
        ASSERT_EQ(failure, std::nullopt) << *failure;
        agent("git checkout -q main");
    }

    void TearDown() override {
        if (workspace()) stop_mutagen_daemon(workspace()->container().group());
    }

    static std::string agent(const std::string& script) {
        return trimmed(workspace()->container().run_script(script));
    }
    // The agent's work on a new branch from where its repository stands.
    static void agent_branch(const std::string& branch, const std::string& file) {
        agent("git checkout -q -b " + branch + " && echo " + file + " > " + file + " && git add " + file +
              " && git commit -qm " + file);
    }
    Task store_task(const Project& project, const std::string& branch) const {
        return LocalSyncServiceTest::store_task(project, branch, workspace()->environment());
    }

    static bool has_session_folders() {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(mutagen_session_store_folder(), error)) {
            if (entry.path().filename().string().rfind(kMutagenSessionPrefix, 0) == 0) return true;
        }
        return false;
    }

    const std::filesystem::path user = temp.path() / "user";
};

}  // namespace default_local_sync_service_itest_detail

using default_local_sync_service_itest_detail::has;
using default_local_sync_service_itest_detail::LocalSyncServicePairingTest;
using default_local_sync_service_itest_detail::LocalSyncServiceWithoutPairingTest;
using default_local_sync_service_itest_detail::published;

TEST_P(LocalSyncServiceWithoutPairingTest, EndingPairingOfATaskThatIsNotPairedOnlyTellsTheTask) {
    run([&] {
        const Task task = store_task(store_project(user), "feature/x", *host_environment);
        auto subscription = services->task_service->subscribe_to_task(task.object_id);
        published(subscription);
        test::write_text(user / "untracked.txt", "mine\n");
        disable(task);
        services->data_model->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { local_sync->cleanup_current_sync(t); });
        const auto messages = published(subscription);
        EXPECT_TRUE(has<LocalSyncDisabledMessage>(messages));
        EXPECT_FALSE(has<UnexpectedErrorRunnerMessage>(messages));
        EXPECT_FALSE(local_sync->is_task_synced(task.object_id));
        EXPECT_FALSE(local_sync->get_session_state());
        // Nothing of the user's repository was touched.
        EXPECT_EQ(test::read_file(user / "untracked.txt"), "mine\n");
    });
}

TEST_P(LocalSyncServiceWithoutPairingTest, ATransitionUnderWayRefusesAnotherAtOnceAndReleasesTheLockAfter) {
    HeldTransition held;
    hold_next_transition(held, nullptr);
    run([&] {
        const Project project = store_project(user);
        const Task first = store_task(project, "feature/a", *host_environment);
        const Task second = store_task(project, "feature/b", *host_environment);
        std::exception_ptr first_failure;
        std::jthread enabling = enable_on_thread(first, first_failure);
        held.entered.get_future().wait();
        struct Row {
            std::string action;
            std::function<void()> call;
            std::string text;
        };
        const std::vector<Row> rows = {
            {"enable", [&] { enable(second); },
             "Cannot sync to task " + second.object_id.str() +
                 ": Another sync state transition is in progress"},
            {"disable", [&] { disable(second); },
             "Cannot unsync from task " + second.object_id.str() +
                 ": Another sync state transition is in progress"},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.action);
            try {
                row.call();
                ADD_FAILURE() << "not refused";
            } catch (const OtherSyncTransitionInProgressError& error) {
                EXPECT_STREQ(error.what(), row.text.c_str());
                EXPECT_EQ(error.task_id(), second.object_id);
            }
        }
        held.release.set_value();
        enabling.join();
        // The first one failed (its task has no environment) and let the lock go.
        EXPECT_NE(exception_cast<AssertionError>(first_failure), nullptr);
        EXPECT_NO_THROW(disable(second));
    });
}

TEST_P(LocalSyncServiceWithoutPairingTest, AStartThatCannotOpenTheRepositoryTellsTheTaskAndEndsUnpaired) {
    run([&] {
        const Task task = store_task(store_project(user), "feature/x", *host_environment);
        std::filesystem::remove_all(user);
        auto subscription = services->task_service->subscribe_to_task(task.object_id);
        published(subscription);
        try {
            enable(task);
            ADD_FAILURE() << "the start did not fail";
        } catch (const SyncStartupError& error) {
            EXPECT_EQ(dynamic_cast<const ExpectedSyncStartupError*>(&error), nullptr);
            EXPECT_EQ(
                error.base_message().rfind("Failed to start sync for task " + task.object_id.str() + ": ", 0),
                0U)
                << error.base_message();
            EXPECT_EQ(error.task_branch(), "feature/x");
            EXPECT_NE(error.cause(), nullptr);
        }
        const auto messages = published(subscription);
        std::vector<std::string> kinds;
        for (const auto& message : messages) {
            if (message.holds<LocalSyncSetupStartedMessage>()) kinds.emplace_back("started");
            if (message.holds<UnexpectedErrorRunnerMessage>()) kinds.emplace_back("error");
            if (message.holds<LocalSyncDisabledMessage>()) kinds.emplace_back("disabled");
        }
        EXPECT_EQ(kinds, (std::vector<std::string>{"started", "error", "disabled"}));
        EXPECT_FALSE(local_sync->is_task_synced(task.object_id));
    });
}

TEST_P(LocalSyncServiceWithoutPairingTest, StartRemovesTheLeftOverSessionsOfKnownProjectsOnly) {
    const auto leave_session = [](const std::string& name) {
        test::write_text(mutagen_session_folder(name) / "sync.prf", "# left by an earlier run\n");
        return name;
    };
    services->run([&] {
        const Project first = store_project(user);
        const Project second = store_project(temp.path() / "other");
        const std::string of_first = leave_session(mutagen_sync_name_for(first.object_id, TaskID()));
        const std::string of_second = leave_session(mutagen_sync_name_for(second.object_id, TaskID()));
        const std::string of_unknown = leave_session(mutagen_sync_name_for(ProjectID(), TaskID()));
        local_sync->run([&] {
            EXPECT_FALSE(std::filesystem::exists(mutagen_session_folder(of_first)));
            EXPECT_FALSE(std::filesystem::exists(mutagen_session_folder(of_second)));
            EXPECT_TRUE(std::filesystem::exists(mutagen_session_folder(of_unknown)));
        });
        EXPECT_TRUE(std::filesystem::exists(mutagen_session_folder(of_unknown)));
        std::filesystem::remove_all(mutagen_session_folder(of_unknown));
    });
}

INSTANTIATE_TEST_SUITE_P(Backends, LocalSyncServiceWithoutPairingTest,
                         ::testing::Values(test::DatabaseBackend::SQLITE_FILE,
                                           test::DatabaseBackend::POSTGRESQL),
                         test::database_backend_name);

TEST_P(LocalSyncServicePairingTest, SwitchesWithinAndAcrossProjectsAndRestoresEachRepositorysBranch) {
    const std::filesystem::path other = temp.path() / "other";
    test::git(temp.path(), {"clone", "-q", user.string(), other.string()});
    test::git(other, {"checkout", "-q", "-b", "theirs"});
    run([&] {
        const Project project = store_project(user);
        const Project other_project = store_project(other);
        agent_branch("feature/a", "a.txt");
        const Task first = store_task(project, "feature/a");
        agent_branch("feature/b", "b.txt");
        const Task second = store_task(project, "feature/b");
        const Task elsewhere = store_task(other_project, "feature/b");

        agent("git checkout -q feature/a");
        enable(first);
        EXPECT_EQ(branch_of(user), "feature/a");
        EXPECT_TRUE(local_sync->is_task_synced(first.object_id));
        // Within the project the repository stays off "main" and the new pairing keeps it to restore.
        agent("git checkout -q feature/b");
        enable(second);
        EXPECT_FALSE(local_sync->is_task_synced(first.object_id));
        EXPECT_EQ(branch_of(user), "feature/b");
        EXPECT_EQ(test::read_file(user / "b.txt"), "b.txt\n");
        ASSERT_TRUE(local_sync->get_session_state());
        EXPECT_EQ(local_sync->get_session_state()->info.original_branch, "main");
        // Across projects the first repository gets its branch back, the second's is recorded.
        enable(elsewhere);
        EXPECT_EQ(branch_of(user), "main");
        EXPECT_FALSE(std::filesystem::exists(user / "b.txt"));
        EXPECT_EQ(branch_of(other), "feature/b");
        EXPECT_EQ(local_sync->get_session_state()->info.original_branch, "theirs");
        disable(elsewhere);
        EXPECT_EQ(branch_of(other), "theirs");
        EXPECT_FALSE(local_sync->get_session_state());

        agent("git checkout -q feature/a");
        enable(first);
        agent("git checkout -q feature/b");
        enable(second);
        disable(second);
        EXPECT_EQ(branch_of(user), "main");
        EXPECT_EQ(test::git(user, {"status", "--porcelain"}), "");
        EXPECT_FALSE(has_session_folders());
    });
}

TEST_P(LocalSyncServicePairingTest, EndingAPausedPairingLeavesFilesAndBranchAndStillTellsTheTask) {
    run([&] {
        agent_branch("feature/a", "a.txt");
        const Task task = store_task(store_project(user), "feature/a");
        enable(task);
        auto subscription = services->task_service->subscribe_to_task(task.object_id);
        test::git(user, {"checkout", "-q", "-b", "mine"});
        test::write_text(user / "draft.txt", "not committed\n");
        ASSERT_TRUE(test::wait_until([&] {
            const auto state = local_sync->get_session_state();
            return state && state->high_level_status() == LocalSyncHighLevelStatus::PAUSED;
        }));
        // No drain here: while paused, the service tells the task its notices again on every retry,
        // so a second without messages would come only by chance.
        disable(task);
        EXPECT_EQ(branch_of(user), "mine");
        EXPECT_EQ(test::read_file(user / "draft.txt"), "not committed\n");
        EXPECT_TRUE(has<LocalSyncDisabledMessage>(published(subscription)));
        EXPECT_FALSE(local_sync->is_task_synced(task.object_id));
    });
}

TEST_P(LocalSyncServicePairingTest, AStartRefusedForUncommittedChangesLeavesThemAndStoresNoError) {
    run([&] {
        agent_branch("feature/a", "a.txt");
        const Task task = store_task(store_project(user), "feature/a");
        test::write_text(user / "README.md", "edited\n");
        test::write_text(user / "new.txt", "untracked\n");
        auto subscription = services->task_service->subscribe_to_task(task.object_id);
        published(subscription);
        try {
            enable(task);
            ADD_FAILURE() << "the start was not refused";
        } catch (const ExpectedSyncStartupError& error) {
            EXPECT_EQ(error.blockers(),
                      (std::vector<ExpectedStartupBlocker>{ExpectedStartupBlocker::USER_GIT_STATE_DIRTY}));
        }
        EXPECT_EQ(branch_of(user), "main");
        EXPECT_EQ(test::read_file(user / "README.md"), "edited\n");
        EXPECT_EQ(test::read_file(user / "new.txt"), "untracked\n");
        EXPECT_FALSE(has<UnexpectedErrorRunnerMessage>(published(subscription)));
        EXPECT_FALSE(local_sync->get_session_state());
    });
}

TEST_P(LocalSyncServicePairingTest, ARestoreThatGitRefusesTellsTheTaskAndNamesTheFailedStep) {
    run([&] {
        agent_branch("feature/a", "a.txt");
        const Task task = store_task(store_project(user), "feature/a");
        enable(task);
        // The branch to go back to is gone.
        test::git(user, {"branch", "-q", "-D", "main"});
        test::write_text(user / "scratch.txt", "synced, then removed by the reset\n");
        auto subscription = services->task_service->subscribe_to_task(task.object_id);
        published(subscription);
        try {
            disable(task);
            ADD_FAILURE() << "the restore did not fail";
        } catch (const SyncCleanupError& error) {
            EXPECT_EQ(error.cleanup_step().value_or("").rfind("git_checkout main", 0), 0U) << error.what();
            EXPECT_EQ(error.base_message().rfind(
                          "Failed to clean up sync for task " + task.object_id.str() + ": ", 0),
                      0U)
                << error.base_message();
        }
        const auto messages = published(subscription);
        EXPECT_TRUE(has<UnexpectedErrorRunnerMessage>(messages));
        EXPECT_TRUE(has<LocalSyncDisabledMessage>(messages));
        EXPECT_FALSE(local_sync->is_task_synced(task.object_id));
        EXPECT_FALSE(std::filesystem::exists(user / "scratch.txt"));
        EXPECT_EQ(branch_of(user), "feature/a");
    });
}

TEST_P(LocalSyncServicePairingTest, StoppingDuringAnEnableWaitsForItThenRestoresAndLeavesNothingRunning) {
    // The stop's bound is not what is tested: a loaded machine's enable took longer than 30 s.
    make_service({.stop_transition_wait = Seconds(600.0)});
    HeldTransition held;
    hold_next_transition(held,
                         std::shared_ptr<Environment>(&workspace()->environment(), [](Environment*) {}));
    std::exception_ptr enable_failure;
    const test::LogCapture capture;
    std::jthread enabling;
    std::jthread releasing;
    services->run([&] {
        git_repos->run([&] {
            agent_branch("feature/a", "a.txt");
            const Task task = store_task(store_project(user), "feature/a");
            local_sync->run([&] {
                enabling = enable_on_thread(task, enable_failure);
                held.entered.get_future().wait();
                // The enable goes on only once the stop waits for it: it then builds its session.
                releasing = std::jthread([&] {
                    capture.wait_for_message("waiting up to", std::chrono::seconds(60));
                    held.release.set_value();
                });
            });
            releasing.join();
            enabling.join();
            EXPECT_EQ(enable_failure, nullptr);
            EXPECT_FALSE(local_sync->get_session_state());
            EXPECT_FALSE(local_sync->is_task_synced(task.object_id));
            EXPECT_EQ(branch_of(user), "main");
            EXPECT_FALSE(std::filesystem::exists(user / "a.txt"));
            EXPECT_FALSE(has_session_folders());
            EXPECT_EQ(agent("pgrep -x unison; pgrep -x rsync; true"), "");
            // The connection masters ended: no ssh connection into the container is left.
            EXPECT_TRUE(test::wait_until(
                [&] { return agent("ps -eo args | grep '^sshd: ' | grep -vc listener || true") == "0"; }));
        });
    });
}

INSTANTIATE_TEST_SUITE_P(Backends, LocalSyncServicePairingTest,
                         ::testing::Values(test::DatabaseBackend::SQLITE_FILE,
                                           test::DatabaseBackend::POSTGRESQL),
                         test::database_backend_name);

}  // namespace drovanel
