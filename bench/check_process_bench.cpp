// One check run on the real engine (scripts/docker-engine.sh start, then its `env` lines): a check
// of `true` through CheckProcess, from its start to its finished message, against a bare
// `docker exec true` in the same container. Wall time: the work is the engine's. On a busy machine
// compare medians, e.g.
//   build/release/bench/check_process_bench --benchmark_repetitions=5

#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/user_config_file.hpp"
#include "core/processes/running_process.hpp"
#include "task_checks/check_process.hpp"
#include "test_support/docker_test_environment.hpp"

namespace drovanel {
namespace check_process_bench_detail {

// One container for the program, removed by main once the benchmarks have run.
std::optional<test::TestDockerEnvironment> shared;

test::TestDockerEnvironment& environment() {
    if (!shared) {
        shared.emplace();
        (*shared)->run_process_to_completion(
            {"bash", "-c", "mkdir -p /agent/data && chown drovanel: /agent/data"}, {.run_as_root = true});
        UserConfig config = get_default_user_config_instance();
        config.is_suggestion_beta_feature_on = true;
        set_user_config_instance(config);
    }
    return *shared;
}

void BM_BareDockerExecTrue(benchmark::State& state) {
    const std::string container = environment().container_id();
    for (auto _ : state) run_blocking({"docker", "exec", container, "true"});
}
BENCHMARK(BM_BareDockerExecTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckOfTrue(benchmark::State& state) {
    test::TestDockerEnvironment& shared = environment();
    const std::shared_ptr<Environment> run_environment(&*shared, [](Environment*) {});
    const TaskID task_id;
    for (auto _ : state) {
        CheckProcess run(Check{.command = "true", .name = "bench"},
                         CheckRunOutputLocation{
                             .root_data_path = "/agent/data", .task_id = task_id, .check_name = "bench"},
                         std::nullopt, shared.group());
        run.start(run_environment, {}, CheckRunServices{.publish = [](const AnyMessage&) {}},
                  InfoFromDrovanelForChecks{.task_id = task_id});
        run.join();
    }
}
BENCHMARK(BM_CheckOfTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace check_process_bench_detail
}  // namespace drovanel

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    drovanel::check_process_bench_detail::shared.reset();
    return 0;
}
