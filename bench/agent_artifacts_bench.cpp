// The DIFF artifact and the unified diff of one file edit, on the real engine (scripts/docker-engine.sh
// start, then its `env` lines). The artifact runs its three diff commands at once; the baseline
// runs the same three one after another, with the same merge base, file write and check; the three
// commands are also timed alone. The unified diff is set against a bare `git diff --no-index` of two files
// already on disk. Wall time: the work is git's and the engine's. Keep the iterations small, e.g.
//   build/release/bench/agent_artifacts_bench --benchmark_repetitions=3 --benchmark_min_time=2

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agents/common/agent_constants.hpp"
#include "agents/common/artifacts.hpp"
#include "agents/common/diff_tracker.hpp"
#include "core/concurrency/thread_pool.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/utils/files.hpp"
#include "core/utils/text.hpp"
#include "services/git_repo/git_command.hpp"
#include "test_support/docker_test_environment.hpp"

namespace drovanel {
namespace agent_artifacts_bench_detail {

// One container for the program, removed by main once the benchmarks have run: a task branch with
// 40 committed file changes, 20 uncommitted ones and 10 untracked files.
std::optional<test::TestDockerEnvironment> shared;

test::TestDockerEnvironment& environment() {
    if (!shared) {
        shared.emplace();
        (*shared)->run_process_to_completion(
            {"bash", "-c", "mkdir -p /telvo_addons/artifacts && chown -R drovanel /telvo_addons"},
            {.run_as_root = true});
        (*shared)->run_process_to_completion(
            {"bash", "-c",
             "set -e; cd /code; git init -q -b main; for i in $(seq 1 60); do seq 1 200 > f$i.txt; done; "
             "git add -A; git -c user.name=B -c user.email=b@example.invalid commit -qm base; git switch -q "
             "-c task; "
             "for i in $(seq 1 40); do sed -i 's/^1\\(0*\\)$/ten\\1/' f$i.txt; done; git add -A; "
             "git -c user.name=B -c user.email=b@example.invalid commit -qm work; "
             "for i in $(seq 41 60); do echo more >> f$i.txt; done; "
             "for i in $(seq 1 10); do seq 1 50 > new$i.txt; done"});
    }
    return *shared;
}

void BM_DiffArtifactCommandsInParallel(benchmark::State& state) {
    Environment& env = *environment();
    const TaskID task_id;
    for (auto _ : state) {
        const auto messages = get_file_artifact_messages(ArtifactType::DIFF, env, "main", task_id);
        if (messages.size() != 1) state.SkipWithError("the artifact was not built");
    }
}
BENCHMARK(BM_DiffArtifactCommandsInParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DiffArtifactCommandsOneAfterAnother(benchmark::State& state) {
    Environment& env = *environment();
    const GitEnvironmentCommandOptions options{
        .is_checked = false, .timeout = DEFAULT_WAIT_TIMEOUT, .cwd = "/code"};
    for (auto _ : state) {
        const std::string merge_base = strip_whitespace(std::get<1>(
            run_git_command_in_environment(env, {"git", "merge-base", "--end-of-options", "main", "HEAD"},
                                           {.cwd = "/code", .is_retry_safe = false})));
        std::string text;
        text += std::get<1>(
            run_git_command_in_environment(env, {"git", "--no-pager", "diff", merge_base, "HEAD"}, options));
        text += std::get<1>(run_git_command_in_environment(
            env, {"bash", "-c", artifacts_detail::working_tree_diff_script("HEAD")}, options));
        text += std::get<1>(run_git_command_in_environment(
            env, {"bash", "-c", artifacts_detail::working_tree_diff_script(shell_quote(merge_base))},
            options));
        const std::string path = env.get_artifacts_path() + "/DIFF-" + generate_id();
        env.write_file(path, text);
        if (!env.exists(path)) state.SkipWithError("no artifact file");
    }
}
BENCHMARK(BM_DiffArtifactCommandsOneAfterAnother)->Unit(benchmark::kMillisecond)->UseRealTime();

// The three diff commands alone, without the merge base, the file write and its check that every
// build also makes: at once on a pool of three workers, and one after another.
std::vector<std::vector<std::string>> diff_commands() {
    Environment& env = *environment();
    const std::string merge_base = strip_whitespace(std::get<1>(
        run_git_command_in_environment(env, {"git", "merge-base", "--end-of-options", "main", "HEAD"},
                                       {.cwd = "/code", .is_retry_safe = false})));
    return {{"git", "--no-pager", "diff", merge_base, "HEAD"},
            {"bash", "-c", artifacts_detail::working_tree_diff_script("HEAD")},
            {"bash", "-c", artifacts_detail::working_tree_diff_script(shell_quote(merge_base))}};
}

std::size_t run_diff_command(const std::vector<std::string>& command) {
    return std::get<1>(run_git_command_in_environment(
                           *environment(), command,
                           {.is_checked = false, .timeout = DEFAULT_WAIT_TIMEOUT, .cwd = "/code"}))
        .size();
}

void BM_ThreeDiffCommandsOnAPoolOfThree(benchmark::State& state) {
    const auto commands = diff_commands();
    for (auto _ : state) {
        ObservableThreadPoolExecutor pool(environment().group(), {.max_workers = 3});
        pool.run([&](ObservableThreadPoolExecutor& workers) {
            benchmark::DoNotOptimize(workers.map(run_diff_command, commands));
        });
    }
}
BENCHMARK(BM_ThreeDiffCommandsOnAPoolOfThree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThreeDiffCommandsOneAfterAnother(benchmark::State& state) {
    const auto commands = diff_commands();
    for (auto _ : state) {
        for (const auto& command : commands) benchmark::DoNotOptimize(run_diff_command(command));
    }
}
BENCHMARK(BM_ThreeDiffCommandsOneAfterAnother)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 400-line file with every tenth line changed.
struct FileVersions {
    std::string old_content;
    std::string new_content;
};

const FileVersions& versions() {
    static const FileVersions both = [] {
        FileVersions made;
        for (int i = 0; i < 400; ++i) {
            made.old_content += "line " + std::to_string(i) + " of the file\n";
            made.new_content += (i % 10 == 0 ? "changed " : "line ") + std::to_string(i) + " of the file\n";
        }
        return made;
    }();
    return both;
}

void BM_CreateUnifiedDiff(benchmark::State& state) {
    ConcurrencyGroup group("bench_create_unified_diff");
    group.run([&] {
        for (auto _ : state) {
            const auto diff = create_unified_diff("/code/src/file.txt", versions().old_content,
                                                  versions().new_content, group);
            if (!diff) state.SkipWithError("no diff");
        }
    });
}
BENCHMARK(BM_CreateUnifiedDiff)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareGitDiffNoIndex(benchmark::State& state) {
    const TemporaryFolder folder;
    const auto write = [&](const char* name, const std::string& content) {
        std::ofstream(folder.path() / name, std::ios::binary) << content;
        return (folder.path() / name).string();
    };
    const std::string old_path = write("old.txt", versions().old_content);
    const std::string new_path = write("new.txt", versions().new_content);
    ConcurrencyGroup group("bench_bare_git_diff");
    group.run([&] {
        for (auto _ : state) {
            group.run_process_to_completion({"git", "diff", "--no-index", "--binary", old_path, new_path},
                                            {.is_checked = false, .env = git_command_process_env()});
        }
    });
}
BENCHMARK(BM_BareGitDiffNoIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace agent_artifacts_bench_detail
}  // namespace drovanel

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    drovanel::agent_artifacts_bench_detail::shared.reset();
    return 0;
}
