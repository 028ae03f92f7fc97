// Reading a checks file of many tables beside toml++'s own parse of the same text: the ratios
// BM_LoadChecks/BM_BareTomlParse (one table per check) and BM_SubTablesAsJson/BM_BareTomlParse (the tables
// under one key) are what turning the document into checks adds, and stay flat as the file grows (both were
// quadratic in the number of tables).
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/toml_document.hpp"
#include "task_checks/checks_file.hpp"

namespace drovanel::checks_file_bench {

// Argument 0: "[cN]" tables, as checks; 1: "[check.cN]" tables, all under one key.
std::string checks_file(std::int64_t shape, std::int64_t tables) {
    std::string text;
    for (std::int64_t i = 0; i < tables; ++i) {
        text += shape == 0 ? fmt::format("[c{0}]\ncommand = \"echo {0}\"\n", i)
                           : fmt::format("[check.c{0}]\ncommand = \"echo {0}\"\n", i);
    }
    return text;
}

void BM_BareTomlParse(benchmark::State& state) {
    const std::string text = checks_file(state.range(0), state.range(1));
    for (auto _ : state) benchmark::DoNotOptimize(toml::parse(text));
}
BENCHMARK(BM_BareTomlParse)->ArgsProduct({{0, 1}, {40'000, 160'000}})->Unit(benchmark::kMillisecond);

void BM_LoadChecks(benchmark::State& state) {
    const std::string text = checks_file(0, state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(load_checks(text));
}
BENCHMARK(BM_LoadChecks)->Arg(40'000)->Arg(160'000)->Unit(benchmark::kMillisecond);

void BM_SubTablesAsJson(benchmark::State& state) {
    const std::string text = checks_file(1, state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(parse_toml_document(text, "checks.toml"));
}
BENCHMARK(BM_SubTablesAsJson)->Arg(40'000)->Arg(160'000)->Unit(benchmark::kMillisecond);

}  // namespace drovanel::checks_file_bench
