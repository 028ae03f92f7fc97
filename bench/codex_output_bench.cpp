// The Codex output processor over the pinned program's captured turn, repeated, as a real process
// of a local environment prints it (messages queued, state files written as in a run), beside
// nlohmann parsing the same lines in the same run (the bare baseline: what any reader pays).
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agents/codex/codex_output_processor.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "test_support/host_folder_environment.hpp"

namespace drovanel::codex_output_bench {

constexpr int kRepeats = 200;

const std::vector<std::string>& lines() {
    static const std::vector<std::string> result = [] {
        log::remove_sink(log::kDefaultConsoleSinkId);  // the processor's info lines are not measured
        std::vector<std::string> turn;
        std::ifstream file(std::filesystem::path(DROVANEL_CODEX_TRANSCRIPTS) / "turn.jsonl");
        for (std::string line; std::getline(file, line);) turn.push_back(line);
        if (turn.empty()) throw std::runtime_error("no transcript at " DROVANEL_CODEX_TRANSCRIPTS);
        std::vector<std::string> all;
        for (int i = 0; i < kRepeats; ++i) all.insert(all.end(), turn.begin(), turn.end());
        return all;
    }();
    return result;
}

const std::string& output_file() {
    static const std::string path = [] {
        const auto file = std::filesystem::temp_directory_path() / "drovanel-codex-output-bench.jsonl";
        std::ofstream out(file, std::ios::binary);
        for (const auto& line : lines()) out << line << '\n';
        return file.string();
    }();
    return path;
}

void finish(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines().size()));
    state.SetLabel(std::to_string(lines().size()) + " lines");
}

void BM_CodexProcessorLines(benchmark::State& state) {
    const std::string path = output_file();
    for (auto _ : state) {
        ConcurrencyGroup group("codex_output_bench");
        auto environment = test::make_host_folder_environment(group);
        std::filesystem::create_directories(environment->to_host_path(environment->get_state_path()));
        Queue<AnyMessage> output;
        group.run([&] {
            auto process = environment->run_process_in_background({"cat", path});
            CodexOutputProcessor processor(process, "cat", output, *environment, nullptr, "main", TaskID());
            benchmark::DoNotOptimize(processor.process_output());
        });
        benchmark::DoNotOptimize(output.size());
    }
    finish(state);
}
BENCHMARK(BM_CodexProcessorLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NlohmannParseLines(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& line : lines()) {
            json::Json parsed = json::Json::parse(line, nullptr, false);
            benchmark::DoNotOptimize(parsed);
        }
    }
    finish(state);
}
BENCHMARK(BM_NlohmannParseLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace drovanel::codex_output_bench
