// A pairing session's start on the real engine (scripts/docker-engine.sh start, then its `env`
// lines) for a repository of 20,000 files, beside a bare rsync of the tree into an empty folder.
//
// - BM_BuildAndStart: `LocalSyncSession::build_and_start` with the user's repository already a
//   clone of the agent's on the task's branch: the validation, the mirror, the first two-way flush
//   (every file compared) and both watchers ready. Each iteration's stop is untimed.
// - BM_BareRsyncIntoEmptyFolder: `rsync -a` of the container's /code (less .git) into an empty
//   folder over the same kind of shared ssh connection, with the container's rsync.
//
// - BM_ServiceEnable: `DefaultLocalSyncService::sync_to_task` from the user's "main" (same commit)
//   until the session runs, the enable's own messages stored; each iteration's disable is untimed.
// - BM_ServiceDisable: `unsync_from_task` of that pairing: the session's stop and the restore
//   (reset, clean, checkout of "main"); each iteration's enable is untimed.
// - BM_ServiceEditVisibleInCode: while paired (health checks off, so that only the edit makes a
//   batch), one new file written in the user's repository until the batch that flushed it into /code
//   is reported complete (debounce included).
// - BM_BareRsyncOneFileIntoCode: `rsync -a` of one such file into /code.
// - BM_BareGitRestore: `git reset --hard HEAD && git clean -fd && git checkout main` on the same tree.
//
// Wall time; compare medians, e.g.
//   build/asan/bench/sync_session_bench --benchmark_repetitions=3

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "docker_bench.hpp"
#include "interfaces/messages/message_types.hpp"
#include "pairing_tree.hpp"
#include "services/git_repo/default_git_repo_service.hpp"
#include "services/local_sync/default_local_sync_service.hpp"
#include "services/local_sync/sync_session.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/fake_task_services.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/task_services.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"
#include "test_support/workspace_over_sshd.hpp"

namespace drovanel {
namespace sync_session_bench_detail {

using Clock = std::chrono::steady_clock;
const std::string kBranch = "feature/x";

// The container with sshd and the control plane holding the 20,000-file repository on `kBranch`,
// the user's clone of it, and a stored task for the session's messages.
struct Setup {
    Setup() {
        test::isolate_git_config();
        test::init_repo(user);
        bench::write_tree(user);
        test::git(user, {"add", "-A"});
        test::git(user, {"commit", "-qm", "tree"});
        test::git(user, {"checkout", "-q", "-b", kBranch});
        workspace.container().run_script("git checkout -q -b unborn");
        user_repo = std::make_shared<LocalWritableGitRepo>(user, workspace.container().group());
        if (const auto failure = workspace.push_when_reachable(*user_repo, kBranch))
            throw std::runtime_error("the container's sshd never answered: " + *failure);
        workspace.container().run_script("git checkout -q " + kBranch);
        endpoint = parse_remote_mutagen_url(workspace.environment().get_repo_url_for_mutagen());
    }
    ~Setup() { stop_mutagen_daemon(workspace.container().group()); }

    // A stored task for the session's messages; the services must be running.
    void store_task() {
        const Task task = services->store_task(kBranch);
        info = SyncSessionInfo{.task_id = task.object_id,
                               .project_id = task.project_id,
                               .sync_name = mutagen_sync_name_for(task.project_id, task.object_id),
                               .sync_branch = kBranch,
                               .original_branch = kBranch};
    }

    std::shared_ptr<LocalSyncSession> start(ConcurrencyGroup& root) {
        return LocalSyncSession::build_and_start(
            workspace.environment(), info, user,
            std::make_shared<SyncUpdateMessenger>(info, services->data_model, services->task_service),
            root.make_concurrency_group(
                fmt::format("local_sync_session_for_{}_{}", info.task_id.str(), ++round)));
    }

    std::vector<std::string> bare_rsync_into(const std::filesystem::path& folder) const {
        return bench::bare_rsync(endpoint, {"--exclude=/.git/"}, bench::remote_code(endpoint),
                                 folder.string() + "/");
    }
    std::vector<std::string> bare_rsync_into_code(const std::filesystem::path& file) const {
        return bench::bare_rsync(endpoint, {}, file.string(),
                                 bench::remote_code(endpoint) + file.filename().string());
    }

    test::TempDir temp;
    const std::filesystem::path user = temp.path() / "user";
    test::WorkspaceOverSshd workspace{/*has_control_plane=*/true};
    std::shared_ptr<LocalWritableGitRepo> user_repo;
    // Made again for each run of a benchmark (each repetition): services run once.
    std::optional<test::TaskServices<>> services;
    void renew_services() {
        services.reset();
        services.emplace(temp.path(), ServiceCollectionForTask{
                                          .config_service = std::make_shared<test::FakeConfigService>(),
                                          .project_service = std::make_shared<test::FakeProjectService>()});
    }
    SyncSessionInfo info;
    RemoteSyncEndpoint endpoint;
    int round = 0;
};

// One for the program, removed by main once the benchmarks have run.
std::optional<Setup> shared;

Setup& setup() {
    if (!shared) shared.emplace();
    return *shared;
}

void BM_BuildAndStart(benchmark::State& state) {
    if (!bench::has_engine(state)) return;
    Setup& bed = setup();
    ConcurrencyGroup root("sync_session_bench");
    bed.renew_services();
    root.run([&](ConcurrencyGroup& group) {
        bed.services->run([&] {
            bed.store_task();
            for (auto _ : state) {
                const auto started = Clock::now();
                auto session = bed.start(group);
                state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
                session->stop();
            }
        });
    });
}

void BM_BareRsyncIntoEmptyFolder(benchmark::State& state) {
    if (!bench::has_engine(state)) return;
    Setup& bed = setup();
    int round = 0;
    for (auto _ : state) {
        const auto folder = bed.temp.path() / fmt::format("empty{}", ++round);
        std::filesystem::create_directories(folder);
        const auto command = bed.bare_rsync_into(folder);
        const auto started = Clock::now();
        bed.workspace.container().group().run_process_to_completion(command);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        std::filesystem::remove_all(folder);
    }
}

// The service over the bed: a project of the user's repository and a task on `kBranch` running in
// the container.
struct ServiceBed {
    explicit ServiceBed(Setup& bed, DefaultLocalSyncServiceOptions options = {})
        : bed(bed),
          services(folder_for(bed),
                   ServiceCollectionForTask{.config_service = std::make_shared<test::FakeConfigService>(),
                                            .project_service = std::make_shared<test::FakeProjectService>()}),
          git_repos(std::make_shared<DefaultGitRepoService>(
              std::make_shared<ConcurrencyGroup>("git_repo_service"))),
          service(
              std::make_shared<ConcurrencyGroup>("local_sync_service"), git_repos, services.task_service,
              services.data_model,
              [&bed](const EnvironmentTypes&) {
                  return std::shared_ptr<Environment>(&bed.workspace.environment(), [](Environment*) {});
              },
              std::move(options)) {}

    // Runs `body` with every service started and the task stored; the user's repository on "main".
    void run(const std::function<void(const TaskID&)>& body) {
        test::git(bed.user, {"checkout", "-q", "main"});
        services.run([&] { git_repos->run([&] { service.run([&] { body(store_task()); }); }); });
    }

    TaskID store_task() const {
        auto& data_model = *services.data_model;
        Project project;
        project.organization_reference = OrganizationReference("organization");
        project.name = "user";
        project.user_git_repo_url = "file://" + bed.user.string();
        project = data_model.run_transaction(
            RequestID(), [&](DataModelTransaction& t) { return t.upsert_project(project); });
        AgentTaskInputsV1 inputs;
        inputs.agent_config = HelloAgentConfig{};
        Task task;
        task.organization_reference = project.organization_reference;
        task.user_reference = UserReference("user");
        task.project_id = project.object_id;
        task.input_data = inputs;
        task = data_model.run_transaction(RequestID(), [&](DataModelTransaction& t) {
            return services.task_service->create_task(task, t);
        });
        AgentTaskStateV1 state;
        state.branch_name = kBranch;
        task.current_state = state;
        task = data_model.run_task_transaction(
            [&](TaskAndDataModelTransaction& t) { return t.upsert_task(task); });
        EnvironmentCreatedRunnerMessage created;
        created.environment = bed.workspace.environment().describe();
        data_model.run_transaction(RequestID(), [&](DataModelTransaction& t) {
            services.task_service->create_message(created, task.object_id, t);
        });
        return task.object_id;
    }

    void enable(const TaskID& task_id) {
        services.data_model->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { service.sync_to_task(task_id, t); });
    }
    void disable(const TaskID& task_id) {
        services.data_model->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { service.unsync_from_task(task_id, t); });
    }

    // Each benchmark's services run once: a database of their own.
    static std::filesystem::path folder_for(Setup& bed) {
        const auto folder = bed.temp.path() / fmt::format("services{}", ++bed.round);
        std::filesystem::create_directories(folder);
        return folder;
    }

    Setup& bed;
    test::TaskServices<> services;
    std::shared_ptr<DefaultGitRepoService> git_repos;
    DefaultLocalSyncService service;
};

double seconds_since(Clock::time_point started) {
    return std::chrono::duration<double>(Clock::now() - started).count();
}

void BM_ServiceEnable(benchmark::State& state) {
    if (!bench::has_engine(state)) return;
    ServiceBed bed(setup());
    bed.run([&](const TaskID& task_id) {
        for (auto _ : state) {
            const auto started = Clock::now();
            bed.enable(task_id);
            state.SetIterationTime(seconds_since(started));
            bed.disable(task_id);
        }
    });
}

void BM_ServiceDisable(benchmark::State& state) {
    if (!bench::has_engine(state)) return;
    ServiceBed bed(setup());
    bed.run([&](const TaskID& task_id) {
        for (auto _ : state) {
            bed.enable(task_id);
            const auto started = Clock::now();
            bed.disable(task_id);
            state.SetIterationTime(seconds_since(started));
        }
    });
}

void BM_BareGitRestore(benchmark::State& state) {
    if (!bench::has_engine(state)) return;
    Setup& bed = setup();
    ConcurrencyGroup& group = bed.workspace.container().group();
    const std::string user = bed.user.string();
    for (auto _ : state) {
        test::git(bed.user, {"checkout", "-q", kBranch});
        const auto started = Clock::now();
        group.run_process_to_completion({"git", "-C", user, "reset", "-q", "--hard", "HEAD"});
        group.run_process_to_completion({"git", "-C", user, "clean", "-fdq"});
        group.run_process_to_completion({"git", "-C", user, "checkout", "-q", "main"});
        state.SetIterationTime(seconds_since(started));
    }
}

void BM_ServiceEditVisibleInCode(benchmark::State& state) {
    if (!bench::has_engine(state)) return;
    ServiceBed bed(setup(), {.session = {.is_health_checking_enabled = false}});
    bed.run([&](const TaskID& task_id) {
        bed.enable(task_id);
        auto subscription = bed.services.task_service->subscribe_to_task(task_id);
        int round = 0;
        for (auto _ : state) {
            while (subscription.queue().get(std::chrono::milliseconds(500))) {
            }
            const auto path = bed.bed.user / fmt::format("edit{}.txt", ++round);
            const auto started = Clock::now();
            std::ofstream(path) << "edit " << round << "\n";
            while (const auto message = subscription.queue().get(std::chrono::seconds(30))) {
                if (message->holds<LocalSyncUpdateCompletedMessage>()) break;
            }
            state.SetIterationTime(seconds_since(started));
        }
        bed.disable(task_id);
    });
}

void BM_BareRsyncOneFileIntoCode(benchmark::State& state) {
    if (!bench::has_engine(state)) return;
    Setup& bed = setup();
    int round = 0;
    for (auto _ : state) {
        const auto path = bed.temp.path() / fmt::format("bare{}.txt", ++round);
        std::ofstream(path) << "edit " << round << "\n";
        const auto command = bed.bare_rsync_into_code(path);
        const auto started = Clock::now();
        bed.workspace.container().group().run_process_to_completion(command);
        state.SetIterationTime(seconds_since(started));
    }
}

BENCHMARK(BM_BuildAndStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_BareRsyncIntoEmptyFolder)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ServiceEnable)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ServiceDisable)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_BareGitRestore)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ServiceEditVisibleInCode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_BareRsyncOneFileIntoCode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace sync_session_bench_detail
}  // namespace drovanel

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    drovanel::sync_session_bench_detail::shared.reset();
    return 0;
}
