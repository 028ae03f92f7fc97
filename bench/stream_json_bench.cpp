// The stream-json line parser over a whole session transcript, line by line with the tool-use map
// kept as the agent keeps it, beside nlohmann parsing the same lines in the same run (the bare
// baseline: what any reader of the lines pays).
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/log/log.hpp"
#include "interfaces/claude_code/stream_json.hpp"

namespace drovanel::stream_json_bench {

const std::vector<std::string>& transcript_lines() {
    static const std::vector<std::string> lines = [] {
        log::remove_sink(log::kDefaultConsoleSinkId);  // the parser's debug lines are not measured
        std::vector<std::string> result;
        std::ifstream file(DROVANEL_STREAM_JSON_TRANSCRIPT);
        std::string line;
        while (std::getline(file, line)) result.push_back(line);
        if (result.empty()) throw std::runtime_error("no transcript at " DROVANEL_STREAM_JSON_TRANSCRIPT);
        return result;
    }();
    return lines;
}

void finish(benchmark::State& state) {
    std::size_t bytes = 0;
    for (const auto& line : transcript_lines()) bytes += line.size() + 1;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * transcript_lines().size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel(std::to_string(transcript_lines().size()) + " lines, " + std::to_string(bytes) + " bytes");
}

void BM_ParseTranscript(benchmark::State& state) {
    const auto& lines = transcript_lines();
    for (auto _ : state) {
        ToolUseMap tool_uses;
        for (const auto& line : lines) {
            auto parsed = parse_claude_code_json_lines_simple(line, &tool_uses);
            if (!parsed) continue;
            if (const auto* assistant = std::get_if<ParsedAssistantResponse>(&parsed->second)) {
                for (const auto& block : *assistant->content_blocks) {
                    if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
                        tool_uses.insert_or_assign(use->id.str(), std::pair{use->name, use->input});
                    }
                }
            }
            benchmark::DoNotOptimize(parsed);
        }
    }
    finish(state);
}
BENCHMARK(BM_ParseTranscript);

void BM_NlohmannParseTranscript(benchmark::State& state) {
    const auto& lines = transcript_lines();
    for (auto _ : state) {
        for (const auto& line : lines) {
            json::Json parsed = json::Json::parse(line, nullptr, false);
            benchmark::DoNotOptimize(parsed);
        }
    }
    finish(state);
}
BENCHMARK(BM_NlohmannParseTranscript);

}  // namespace drovanel::stream_json_bench
