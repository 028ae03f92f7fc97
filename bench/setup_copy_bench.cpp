// The repository copy of a task's set-up on the real engine (scripts/docker-engine.sh start, then its
// `env` lines): the user's git folder and the exported uncommitted changes over rsync and ssh, the
// restore and clean, the patch and the archive, against a bare `docker cp` of the same repository
// folder into the same container. Wall time; on a busy machine compare medians, e.g.
//   build/release/bench/setup_copy_bench --benchmark_repetitions=3

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "config/settings.hpp"
#include "core/processes/running_process.hpp"
#include "docker_bench.hpp"
#include "providers/docker/docker_provider.hpp"
#include "services/git_repo/local_git_repos.hpp"
#include "task_runs/setup/agent_task_setup.hpp"
#include "test_support/control_plane.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {

namespace setup_copy_bench_detail {

constexpr Seconds kDockerTimeout{300.0};
constexpr int kFiles = 400;
constexpr int kCommits = 4;

std::string docker(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "docker");
    std::string output = run_blocking(arguments, {.timeout = kDockerTimeout}).stdout;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// A repository of a few hundred files and commits with a tracked change and an untracked file, its
// state exported for the task, and a container of a task image made from it.
struct Fixture {
    Fixture() {
        test::use_temporary_data_folder();
        test::isolate_git_config();
        ::setenv("DEFAULT_DEVCONTAINER_IMAGE", test::test_base_image().c_str(), 1);
        test::use_test_control_plane();
        test::init_repo(repo_path);
        test::write_text(repo_path / ".devcontainer" / "devcontainer.json",
                         R"({"image": ")" + test::test_base_image() + R"(", "containerUser": "drovanel"})");
        for (int commit = 0; commit < kCommits; ++commit) {
            for (int file = commit; file < kFiles; file += kCommits)
                test::write_text(
                    repo_path / ("dir" + std::to_string(file % 20)) / ("file" + std::to_string(file)),
                    std::string(2000, static_cast<char>('a' + file % 26)) + "\n");
            test::git(repo_path, {"add", "."});
            test::git(repo_path, {"commit", "-qm", "commit " + std::to_string(commit)});
        }
        test::write_text(repo_path / "README.md", "hello\nchanged\n");
        test::write_text(repo_path / "untracked.txt", "new\n");
        std::filesystem::create_directories(cached.path());
        run_blocking({"tar", "-cf", (cached.path() / "repo.tar").string(), "-C", repo_path.string(), "."});
        const std::filesystem::path export_folder =
            get_drovanel_folder() / kUserRepoCopiesFolderName / task_id.str();
        std::filesystem::create_directories(export_folder);
        group.enter();
        LocalReadOnlyGitRepo(repo_path, group).export_current_repo_state(export_folder);
        provider = std::make_unique<DockerProvider>(group, get_drovanel_folder());
        image = std::get<LocalDockerImage>(provider->create_image(
            LocalDevcontainerImageConfig{.devcontainer_json_path =
                                             (repo_path / ".devcontainer" / "devcontainer.json").string()},
            project_id, {}, cached.path(), prefix, {}));
        environment = provider->create_environment(image, LocalDockerEnvironmentConfig{}, group, prefix,
                                                   std::nullopt, std::nullopt);
    }
    ~Fixture() {
        environment->destroy(/*is_killing=*/true);
        environment.reset();
        provider.reset();
        group.exit();
        const std::string tags = docker(
            {"images", "--format", "{{.Repository}}:{{.Tag}}", "--filter", "reference=" + prefix + "*"});
        std::istringstream names(tags);
        for (std::string tag; std::getline(names, tag);)
            run_blocking({"docker", "rmi", "-f", tag}, {.is_checked = false, .timeout = kDockerTimeout});
    }

    std::string prefix = test::unique_docker_name("drovanel-bench") + "-";
    ProjectID project_id;
    TaskID task_id;
    test::TempDir folder;
    std::filesystem::path repo_path = folder.path() / "user repo";
    test::TempDir cached;
    ConcurrencyGroup group{"setup_copy_bench"};
    std::unique_ptr<DockerProvider> provider;
    LocalDockerImage image;
    std::shared_ptr<Environment> environment;
    // Nothing is posted: the warning comes after an hour.
    ServiceCollectionForTask services;
};

Fixture& fixture() {
    static Fixture made;
    return made;
}

using bench::has_engine;

void BM_RepositoryCopy(benchmark::State& state) {
    if (!has_engine(state)) return;
    Fixture& f = fixture();
    for (auto _ : state) {
        hard_overwrite_full_agent_workspace(*f.environment, f.repo_path, f.task_id, f.services, f.task_id,
                                            SetupLimits{.copy_warning = Seconds{3600.0}});
    }
}
BENCHMARK(BM_RepositoryCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_BareDockerCp(benchmark::State& state) {
    if (!has_engine(state)) return;
    Fixture& f = fixture();
    int round = 0;
    for (auto _ : state) {
        docker({"cp", f.repo_path.string() + "/.",
                f.environment->environment_id() + ":/tmp/bench_copy_" + std::to_string(++round)});
    }
}
BENCHMARK(BM_BareDockerCp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace setup_copy_bench_detail

}  // namespace drovanel
