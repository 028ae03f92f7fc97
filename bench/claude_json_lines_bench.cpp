// Reading Claude Code's output over the turns the pinned program printed, line by line with the
// tool-use map kept as the agent keeps it: the stream-json line parser alone, and the agent's reading
// on top of it (tool results loaded), beside nlohmann parsing the same lines in the same run (the bare
// baseline: what any reader of the lines pays).
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agents/claude_code/claude_json_lines.hpp"
#include "core/log/log.hpp"
#include "interfaces/claude_code/stream_json.hpp"

namespace drovanel::claude_json_lines_bench {

const std::vector<std::string>& transcript_lines() {
    static const std::vector<std::string> lines = [] {
        log::remove_sink(log::kDefaultConsoleSinkId);  // the parser's debug lines are not measured
        std::vector<std::string> result;
        for (const char* name : {"text", "thinking_and_text", "tools", "parallel_tools", "failing_tool",
                                 "max_turns", "api_529", "api_401", "compact_before"}) {
            std::ifstream file(std::filesystem::path(DROVANEL_CLAUDE_TRANSCRIPTS) /
                               (std::string(name) + ".jsonl"));
            for (std::string line; std::getline(file, line);) result.push_back(line);
        }
        if (result.empty()) throw std::runtime_error("no transcripts at " DROVANEL_CLAUDE_TRANSCRIPTS);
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

// Each line parsed by `parse`, the tool uses of its assistant responses kept for the next lines.
template <class Parse>
void parse_transcripts(benchmark::State& state, Parse parse) {
    const auto& lines = transcript_lines();
    for (auto _ : state) {
        ToolUseMap tool_uses;
        for (const auto& line : lines) {
            auto parsed = parse(line, tool_uses);
            if (const auto* assistant = parsed ? std::get_if<ParsedAssistantResponse>(&*parsed) : nullptr) {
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

void BM_LineParseTranscripts(benchmark::State& state) {
    parse_transcripts(state, [](const std::string& line, ToolUseMap& tool_uses) {
        auto parsed = parse_claude_code_json_lines_simple(line, &tool_uses);
        return parsed ? std::optional(std::move(parsed->second)) : std::nullopt;
    });
}
BENCHMARK(BM_LineParseTranscripts);

void BM_AgentParseTranscripts(benchmark::State& state) {
    parse_transcripts(state, [](const std::string& line, ToolUseMap& tool_uses) {
        return parse_claude_code_json_lines(line, &tool_uses);
    });
}
BENCHMARK(BM_AgentParseTranscripts);

void BM_NlohmannParseTranscripts(benchmark::State& state) {
    const auto& lines = transcript_lines();
    for (auto _ : state) {
        for (const auto& line : lines) {
            json::Json parsed = json::Json::parse(line, nullptr, false);
            benchmark::DoNotOptimize(parsed);
        }
    }
    finish(state);
}
BENCHMARK(BM_NlohmannParseTranscripts);

}  // namespace drovanel::claude_json_lines_bench
