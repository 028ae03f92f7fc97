// A pairing session's start on the real engine (scripts/docker-engine.sh start, then its `env`
// lines) for a repository of 20,000 files, beside a bare rsync of the tree into an empty folder.
//
// - BM_BuildAndStart: `LocalSyncSession::build_and_start` with the user's repository already a
//   clone of the agent's on the task's branch: the validation, the mirror, the first two-way flush
//   (every file compared) and both watchers ready. Each iteration's stop is untimed.
// - BM_BareRsyncIntoEmptyFolder: `rsync -a` of the container's /code (less .git) into an empty
//   folder over the same kind of shared ssh connection, with the container's rsync.
//
// Wall time; compare medians, e.g.
//   build/asan/bench/sync_session_bench --benchmark_repetitions=3

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "docker_bench.hpp"
#include "pairing_tree.hpp"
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

BENCHMARK(BM_BuildAndStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_BareRsyncIntoEmptyFolder)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace sync_session_bench_detail
}  // namespace drovanel

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    drovanel::sync_session_bench_detail::shared.reset();
    return 0;
}
