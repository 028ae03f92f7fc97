// The pairing session's file-tree sync on the real engine (scripts/docker-engine.sh start, then its
// `env` lines), in a tree of 20,000 files, beside a bare rsync of the same changed files over the
// same kind of shared ssh connection.
//
// - BM_FlushUserSide/N: N files changed in the user's folder, then a path-scoped flush of them.
// - BM_FlushAgentSide/N: N files changed in the container's /code, then a path-scoped flush.
// - BM_BareRsyncUserSide/N, BM_BareRsyncAgentSide/N: `rsync -a --files-from` of the same N files in
//   the same direction, with the container's rsync.
//
// The edits are untimed. Wall time; compare medians, e.g.
//   build/asan/bench/filetree_sync_bench --benchmark_repetitions=3

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "docker_bench.hpp"
#include "pairing_tree.hpp"
#include "services/local_sync/mutagen_sync.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"
#include "test_support/workspace_over_sshd.hpp"

namespace drovanel {
namespace filetree_sync_bench_detail {

using Clock = std::chrono::steady_clock;
// The container with sshd and the control plane, the user's tree, and the two-way session over them.
struct Setup {
    Setup() {
        test::isolate_git_config();
        test::init_repo(user);
        bench::write_tree(user);
        remote_url = workspace.environment().get_repo_url_for_mutagen();
        endpoint = parse_remote_mutagen_url(remote_url);
        if (!test::wait_until([&] {
                try {
                    run_mutagen_cmd(group(),
                                    {program_ssh_client().string(), "-p", std::to_string(endpoint.port),
                                     endpoint.ssh_destination(), "true"});
                    return true;
                } catch (const std::exception&) {
                    return false;
                }
            }))
            throw std::runtime_error("the container's sshd never answered");
        session =
            create_bidirectional_user_prioritized_sync(user, remote_url, "drovanel-bench-filetree", group());
    }
    ~Setup() {
        session->terminate();
        stop_mutagen_daemon(group());
    }

    ConcurrencyGroup& group() { return workspace.container().group(); }

    // Rewrites the first `count` files on one side; their relative paths.
    std::vector<std::filesystem::path> change(int count, bool is_user_side) {
        ++round;
        std::vector<std::filesystem::path> paths;
        std::string script = "set -e\n";
        for (int index = 0; index < count; ++index) {
            paths.push_back(bench::tree_file(index));
            const std::string text = fmt::format("round {} file {}", round, index);
            if (is_user_side)
                std::ofstream(user / paths.back()) << text << "\n";
            else
                script += fmt::format("echo '{}' > {}\n", text, paths.back().string());
        }
        if (!is_user_side) workspace.container().run_script(script);
        return paths;
    }

    std::vector<std::string> bare_rsync(const std::vector<std::filesystem::path>& paths, bool is_user_side) {
        std::ofstream(list) << [&] {
            std::string text;
            for (const auto& path : paths) text += path.string() + "\n";
            return text;
        }();
        const std::string remote = bench::remote_code(endpoint);
        const std::string local = user.string() + "/";
        return bench::bare_rsync(endpoint, {"--files-from=" + list.string()}, is_user_side ? local : remote,
                                 is_user_side ? remote : local);
    }

    test::TempDir temp;
    const std::filesystem::path user = temp.path() / "user";
    const std::filesystem::path list = temp.path() / "files";
    test::WorkspaceOverSshd workspace{/*has_control_plane=*/true};
    std::string remote_url;
    RemoteSyncEndpoint endpoint;
    std::shared_ptr<MutagenSyncSession> session;
    int round = 0;
};

// One for the program, removed by main once the benchmarks have run.
std::optional<Setup> shared;

Setup& setup() {
    if (!shared) shared.emplace();
    return *shared;
}

void flush(benchmark::State& state, bool is_user_side) {
    if (!bench::has_engine(state)) return;
    Setup& bed = setup();
    for (auto _ : state) {
        const auto paths = bed.change(static_cast<int>(state.range(0)), is_user_side);
        const auto started = Clock::now();
        bed.session->flush(paths);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    }
}

void bare_rsync(benchmark::State& state, bool is_user_side) {
    if (!bench::has_engine(state)) return;
    Setup& bed = setup();
    for (auto _ : state) {
        const auto command =
            bed.bare_rsync(bed.change(static_cast<int>(state.range(0)), is_user_side), is_user_side);
        const auto started = Clock::now();
        bed.group().run_process_to_completion(command);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    }
}

void BM_FlushUserSide(benchmark::State& state) {
    flush(state, true);
}
void BM_BareRsyncUserSide(benchmark::State& state) {
    bare_rsync(state, true);
}
void BM_FlushAgentSide(benchmark::State& state) {
    flush(state, false);
}
void BM_BareRsyncAgentSide(benchmark::State& state) {
    bare_rsync(state, false);
}
BENCHMARK(BM_FlushUserSide)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_BareRsyncUserSide)
    ->Arg(1)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_FlushAgentSide)
    ->Arg(1)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_BareRsyncAgentSide)
    ->Arg(1)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace filetree_sync_bench_detail
}  // namespace drovanel

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    drovanel::filetree_sync_bench_detail::shared.reset();
    return 0;
}
