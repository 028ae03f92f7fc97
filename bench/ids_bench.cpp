#include <string>

#include <benchmark/benchmark.h>

#include "core/ids/object_ids.hpp"

namespace drovanel::ids_bench {

void fresh_task_id(benchmark::State& state) {
    for (auto _ : state) {
        TaskID id;
        benchmark::DoNotOptimize(id);
    }
}
BENCHMARK(fresh_task_id);

void parse_task_id(benchmark::State& state) {
    const std::string text = TaskID().str();
    for (auto _ : state) {
        TaskID id(text);
        benchmark::DoNotOptimize(id);
    }
}
BENCHMARK(parse_task_id);

}  // namespace drovanel::ids_bench
