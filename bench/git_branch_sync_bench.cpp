// The git branch sync on the real engine (scripts/docker-engine.sh start, then its `env` lines): a
// user's commit reaching the agent's branch in the container, beside a bare `git push` of a commit
// into the container's repository over its sshd.
//
// - BM_BranchSyncUserCommit: from the event on the user's ref file (relevance, which reads both ref
//   files) until handle_path_changes has moved the agent's checked-out branch and reset its index.
// - BM_BareGitPushOverSshd: `git push <container url> refs/heads/B:refs/heads/bare` of a new commit.
//
// Each iteration makes its commit untimed. Wall time; compare medians, e.g.
//   build/release/bench/git_branch_sync_bench --benchmark_repetitions=5

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "core/processes/running_process.hpp"
#include "docker_bench.hpp"
#include "services/local_sync/git_branch_sync.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/workspace_over_sshd.hpp"

namespace drovanel {
namespace git_branch_sync_bench_detail {

using Clock = std::chrono::steady_clock;
const std::string kBranch = "feature/bench";

// The container with sshd and the agent's repository on the branch, and the user's repository.
struct Setup {
    Setup() {
        test::isolate_git_config();
        test::init_repo(user_path);
        test::git(user_path, {"checkout", "-q", "-b", kBranch});
        user_repo = std::make_shared<LocalWritableGitRepo>(user_path, workspace.container().group());
        if (const auto failure = workspace.push_when_reachable(*user_repo, kBranch))
            throw std::runtime_error(*failure);
        workspace.container().run_script("git checkout -q " + kBranch);
        reconciler = RepoBranchSyncReconciler::build(kBranch, user_repo, workspace.environment());
    }

    void commit_as_user() {
        test::write_text(user_path / "file.txt", std::to_string(++commits) + "\n");
        test::git(user_path, {"commit", "-q", "-am", "bench"});
    }

    test::TempDir temp;
    const std::filesystem::path user_path = temp.path() / "user";
    test::WorkspaceOverSshd workspace;
    std::shared_ptr<LocalWritableGitRepo> user_repo;
    std::shared_ptr<RepoBranchSyncReconciler> reconciler;
    int commits = 0;
};

// One for the program, removed by main once the benchmarks have run.
std::optional<Setup> shared;

Setup& setup() {
    if (!shared) {
        shared.emplace();
        test::write_text(shared->user_path / "file.txt", "0\n");
        test::git(shared->user_path, {"add", "file.txt"});
    }
    return *shared;
}

void BM_BranchSyncUserCommit(benchmark::State& state) {
    if (!bench::has_engine(state)) return;
    Setup& shared = setup();
    const std::filesystem::path user_ref = shared.user_path / ".git/refs/heads" / kBranch;
    const std::filesystem::path agent_ref = "/code/.git/refs/heads/" + kBranch;
    for (auto _ : state) {
        shared.commit_as_user();
        const auto started = Clock::now();
        if (!shared.reconciler->is_relevant_subpath(user_ref)) {
            state.SkipWithError("the user's commit was not relevant");
            return;
        }
        shared.reconciler->handle_path_changes({user_ref}, false);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        // The sync's own event on the agent's ref, as the watcher would report it.
        (void)shared.reconciler->is_relevant_subpath(agent_ref);
    }
}
BENCHMARK(BM_BranchSyncUserCommit)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_BareGitPushOverSshd(benchmark::State& state) {
    if (!bench::has_engine(state)) return;
    Setup& shared = setup();
    const std::string url = shared.workspace.environment().get_repo_url();
    for (auto _ : state) {
        shared.commit_as_user();
        const auto started = Clock::now();
        shared.user_repo->run_git({"push", "-q", url, "refs/heads/" + kBranch + ":refs/heads/bare"});
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    }
}
BENCHMARK(BM_BareGitPushOverSshd)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace git_branch_sync_bench_detail
}  // namespace drovanel

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    drovanel::git_branch_sync_bench_detail::shared.reset();
    return 0;
}
