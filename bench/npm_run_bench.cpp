// `drovanel_npm_run <script> --skip-install` against bare `npm run <script>` in the same frontend
// (a fixture without dependencies whose script runs node once): the wall-time ratio. What the
// program adds is finding the repository's root and checking `node --version` against .nvmrc.

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/processes/running_process.hpp"
#include "core/utils/process_env.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::npm_run_bench {

class Fixture {
  public:
    Fixture() {
        test::isolate_git_config();
        test::init_repo(repo());
        test::write_text(
            frontend() / "package.json",
            R"({"name": "f", "version": "0.0.0", "private": true, "scripts": {"show": "node show.js"}})");
        test::write_text(frontend() / "show.js", "console.log(process.argv.length);\n");
        test::write_text(frontend() / ".nvmrc", run_blocking({"node", "--version"}).stdout);
        env = current_process_env();
        // npm kept to this machine.
        env["npm_config_registry"] = "http://127.0.0.1:9/";
        env["npm_config_audit"] = "false";
        env["npm_config_fund"] = "false";
        env["npm_config_update_notifier"] = "false";
    }
    std::filesystem::path repo() const { return folder.path() / "repo"; }
    std::filesystem::path frontend() const { return repo() / "drovanel" / "frontend"; }

    test::TempDir folder;
    ProcessEnv env;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void run_or_fail(benchmark::State& state, const std::vector<std::string>& command,
                 const std::filesystem::path& cwd) {
    const FinishedProcess result =
        run_blocking(command, {.is_checked = false, .cwd = cwd, .env = fixture().env});
    if (result.returncode != 0) state.SkipWithError(("failed: " + result.stderr).c_str());
}

void BM_DrovanelNpmRun(benchmark::State& state) {
    for (auto _ : state)
        run_or_fail(state, {DROVANEL_NPM_RUN_PROGRAM, "--skip-install", "show"}, fixture().repo());
}
BENCHMARK(BM_DrovanelNpmRun)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_BareNpmRun(benchmark::State& state) {
    for (auto _ : state) run_or_fail(state, {"npm", "run", "show"}, fixture().frontend());
}
BENCHMARK(BM_BareNpmRun)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace drovanel::npm_run_bench
