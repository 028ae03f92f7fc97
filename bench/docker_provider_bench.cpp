// What the Docker provider adds on the real engine (scripts/docker-engine.sh start, then its `env`
// lines): from `create_environment` to a ready environment (container created, upgraded, sshd up
// and reachable) against a bare `docker run -d` of the same image, and the snapshot of a container
// with 10 MB and 100 MB of new data against a bare `docker commit` of the same change. Wall time: the
// work is the engine's. Build with the release preset; on a busy machine compare medians, e.g.
//   build/release/bench/docker_provider_bench --benchmark_filter=Commit\|Snapshot --benchmark_repetitions=3

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "core/processes/running_process.hpp"
#include "core/user_config/user_config.hpp"
#include "docker_bench.hpp"
#include "providers/docker/docker_environment.hpp"
#include "providers/docker/docker_provider.hpp"
#include "providers/docker/image_build.hpp"
#include "test_support/control_plane.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {

namespace docker_provider_bench_detail {

constexpr Seconds kDockerTimeout{300.0};
// `megabytes` MiB of new data in the container's own layer.
std::string new_data_command(std::int64_t megabytes) {
    return "head -c " + std::to_string(megabytes << 20) + " /dev/urandom > /tmp/bench_blob && sync";
}

std::string docker(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "docker");
    std::string output = run_blocking(arguments, {.timeout = kDockerTimeout}).stdout;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// One task image and a provider over a data folder of this run, made on first use.
struct Fixture {
    Fixture() {
        test::use_temporary_data_folder();
        test::isolate_git_config();
        ::setenv("DEFAULT_DEVCONTAINER_IMAGE", test::test_base_image().c_str(), 1);
        test::use_test_control_plane();
        // The base image's own user is the container user.
        const auto definition = repo.path() / "repo" / ".devcontainer" / "devcontainer.json";
        test::write_text(definition,
                         R"({"image": ")" + test::test_base_image() + R"(", "containerUser": "drovanel"})");
        std::filesystem::create_directories(repo.path() / "cached");
        run_blocking({"tar", "-cf", (repo.path() / "cached" / "repo.tar").string(), "-C",
                      (repo.path() / "repo").string(), "."});
        group.enter();
        provider = std::make_unique<DockerProvider>(group, data_folder.path());
        image = std::get<LocalDockerImage>(provider->create_image(
            LocalDevcontainerImageConfig{.devcontainer_json_path = definition.string()}, project_id, {},
            repo.path() / "cached", prefix, {}));
    }
    ~Fixture() {
        provider.reset();
        group.exit();
        // The task image and the user's image beneath it carry the prefix.
        const std::string tags = docker(
            {"images", "--format", "{{.Repository}}:{{.Tag}}", "--filter", "reference=" + prefix + "*"});
        std::istringstream names(tags);
        for (std::string tag; std::getline(names, tag);)
            run_blocking({"docker", "rmi", "-f", tag}, {.is_checked = false, .timeout = kDockerTimeout});
    }

    std::string prefix = test::unique_docker_name("drovanel-bench") + "-";
    ProjectID project_id;
    test::TempDir repo;
    test::TempDir data_folder;
    ConcurrencyGroup group{"docker_provider_bench"};
    std::unique_ptr<DockerProvider> provider;
    LocalDockerImage image;
};

Fixture& fixture() {
    static Fixture made;
    return made;
}

using bench::has_engine;

void BM_BareDockerRun(benchmark::State& state) {
    if (!has_engine(state)) return;
    Fixture& f = fixture();
    for (auto _ : state) {
        const std::string id = docker(
            {"run", "-td", "--name", test::unique_docker_name(f.prefix + "bare"), f.image.image_id.str()});
        state.PauseTiming();
        docker({"rm", "-f", id});
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BareDockerRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CreateEnvironment(benchmark::State& state) {
    if (!has_engine(state)) return;
    Fixture& f = fixture();
    for (auto _ : state) {
        const auto environment = f.provider->create_environment(
            f.image, LocalDockerEnvironmentConfig{}, f.group, f.prefix, std::nullopt, std::nullopt);
        state.PauseTiming();
        environment->destroy(/*is_killing=*/true);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateEnvironment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_BareDockerCommit(benchmark::State& state) {
    if (!has_engine(state)) return;
    Fixture& f = fixture();
    const std::string id =
        docker({"run", "-td", "--name", test::unique_docker_name(f.prefix + "bare"), f.image.image_id.str()});
    for (auto _ : state) {
        state.PauseTiming();
        docker({"exec", id, "sh", "-c", new_data_command(state.range(0))});
        state.ResumeTiming();
        const std::string image_id = docker({"commit", id});
        state.PauseTiming();
        docker({"rmi", image_id});
        state.ResumeTiming();
    }
    docker({"rm", "-f", id});
}
BENCHMARK(BM_BareDockerCommit)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_Snapshot(benchmark::State& state) {
    if (!has_engine(state)) return;
    Fixture& f = fixture();
    const auto environment = f.provider->create_environment(f.image, LocalDockerEnvironmentConfig{}, f.group,
                                                            f.prefix, std::nullopt, std::nullopt);
    const UserConfig user_config{.max_snapshot_size_bytes = 1 << 30};
    for (auto _ : state) {
        state.PauseTiming();
        environment->run_process_to_completion({"sh", "-c", new_data_command(state.range(0))});
        state.ResumeTiming();
        const ImageTypes snapshot = environment->snapshot(user_config);
        state.PauseTiming();
        docker({"rmi", "-f", image_id_text(snapshot)});
        state.ResumeTiming();
    }
    environment->destroy(/*is_killing=*/true);
}
BENCHMARK(BM_Snapshot)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same snapshot by an environment that does not know whether the image restores pack mtimes
// (as every snapshot was before the set-up looked): a docker exec in the container before the commit.
void BM_SnapshotCheckingForTheRestore(benchmark::State& state) {
    if (!has_engine(state)) return;
    Fixture& f = fixture();
    const auto created = f.provider->create_environment(f.image, LocalDockerEnvironmentConfig{}, f.group,
                                                        f.prefix, std::nullopt, std::nullopt);
    DockerEnvironment environment(
        DockerEnvironmentFields{
            .container_id = std::dynamic_pointer_cast<DockerEnvironment>(created)->container_id(),
            .project_id = created->project_id(),
            .environment_prefix = f.prefix,
            .container_user = created->get_container_user(),
            .has_pack_mtime_restore = true,
        },
        f.group);
    const UserConfig user_config{.max_snapshot_size_bytes = 1 << 30};
    for (auto _ : state) {
        state.PauseTiming();
        environment.run_process_to_completion({"sh", "-c", new_data_command(state.range(0))});
        state.ResumeTiming();
        const ImageTypes snapshot = environment.snapshot(user_config);
        state.PauseTiming();
        docker({"rmi", "-f", image_id_text(snapshot)});
        state.ResumeTiming();
    }
    created->destroy(/*is_killing=*/true);
}
BENCHMARK(BM_SnapshotCheckingForTheRestore)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace docker_provider_bench_detail

}  // namespace drovanel
