// The output processor over turns the pinned Claude Code printed, read from a real process in a
// local environment as the agent reads the program (queue, parse, analytics, messages, session and
// usage files, artifacts), beside nlohmann parsing the same lines in the same run (the bare
// baseline). Lines per second: items_per_second. Two inputs: chat turns (no tools) and tool turns
// (each file or shell result builds the DIFF artifact with git in a small repository). Wall time.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agents/claude_code/claude_output_processor.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "core/processes/shell_quote.hpp"
#include "test_support/host_folder_environment.hpp"

namespace drovanel {
namespace claude_output_processor_bench_detail {

namespace fs = std::filesystem;

// Each input is its turns repeated this often, so that one run of the process holds many lines.
constexpr int kRepeats = 20;

const std::vector<std::vector<std::string>>& inputs() {
    static const std::vector<std::vector<std::string>> all = [] {
        log::remove_sink(log::kDefaultConsoleSinkId);  // the processor's log lines are not measured
        std::vector<std::vector<std::string>> result;
        for (const auto& names :
             std::vector<std::vector<std::string>>{{"text", "thinking_and_text", "compact_before"},
                                                   {"tools", "parallel_tools", "failing_tool"}}) {
            std::vector<std::string> lines;
            for (int i = 0; i < kRepeats; ++i) {
                for (const std::string& name : names) {
                    std::ifstream file(fs::path(DROVANEL_CLAUDE_TRANSCRIPTS) / (name + ".jsonl"));
                    for (std::string line; std::getline(file, line);) lines.push_back(line);
                }
            }
            result.push_back(std::move(lines));
        }
        return result;
    }();
    return all;
}

struct Setting {
    ConcurrencyGroup group{"claude_output_processor_bench"};
    std::unique_ptr<LocalEnvironment> environment;
    std::vector<std::string> input_files;

    Setting() {
        group.enter();
        environment = test::make_host_folder_environment(group);
        const std::string code = environment->to_host_path(environment->get_workspace_path());
        run_blocking(
            {"bash", "-c",
             "cd " + shell_quote(code) +
                 " && git init -q -b main && echo one > base.txt && git add -A && git -c user.name=B -c "
                 "user.email=b@example.invalid commit -qm base"});
        for (std::size_t i = 0; i < inputs().size(); ++i) {
            const std::string path = environment->to_host_path("/tmp-input-" + std::to_string(i) + ".jsonl");
            std::ofstream file(path, std::ios::binary);
            for (const std::string& line : inputs()[i]) file << line << '\n';
            input_files.push_back(path);
        }
    }
};

Setting& setting() {
    static Setting shared;
    return shared;
}

void finish(benchmark::State& state, const std::vector<std::string>& lines) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
    state.SetLabel(std::to_string(lines.size()) + " lines");
}

void BM_ProcessorOverTranscript(benchmark::State& state) {
    Setting& s = setting();
    const auto index = static_cast<std::size_t>(state.range(0));
    Queue<AnyMessage> queue;
    Event flag;
    const TaskID task_id;
    for (auto _ : state) {
        auto process = run_background({"cat", s.input_files[index]});
        build_and_process_output(process, "claude -p", queue, *s.environment, nullptr, "main", task_id, flag);
        while (queue.get_nowait()) {
        }
    }
    finish(state, inputs()[index]);
}
BENCHMARK(BM_ProcessorOverTranscript)
    ->ArgName("tools")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_BareJsonParseOfTheSameLines(benchmark::State& state) {
    const auto& lines = inputs()[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) {
        for (const std::string& line : lines) {
            json::Json parsed = json::Json::parse(line, nullptr, false);
            benchmark::DoNotOptimize(parsed);
        }
    }
    finish(state, lines);
}
BENCHMARK(BM_BareJsonParseOfTheSameLines)
    ->ArgName("tools")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace claude_output_processor_bench_detail
}  // namespace drovanel
