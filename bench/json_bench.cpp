// Writing and reading a representative nested record (about 1 KB of JSON) in both key styles, each
// beside nlohmann's own dump and parse of the same text: the ratios BM_Write/BM_NlohmannDump and
// BM_Read/BM_NlohmannParse are what the codec adds.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/models/json.hpp"

namespace drovanel::json_bench {

enum class RunStatus { QUEUED, RUNNING, SUCCEEDED };
BOOST_DESCRIBE_ENUM(RunStatus, QUEUED, RUNNING, SUCCEEDED)

struct CheckRun {
    static constexpr std::string_view object_type = "CheckRun";
    std::string check_name;
    RunStatus run_status = RunStatus::QUEUED;
    std::optional<int> exit_code;
    Timestamp started_at{};
};
BOOST_DESCRIBE_STRUCT(CheckRun, (), (check_name, run_status, exit_code, started_at))

struct TaskSnapshot {
    static constexpr std::string_view object_type = "TaskSnapshot";
    static constexpr std::string_view required_fields[] = {"task_title", "branch_name"};
    std::string task_title;
    std::string branch_name;
    std::string source_commit_hash;
    std::vector<CheckRun> check_runs;
    std::map<std::string, std::string> environment_variables;
    std::optional<std::string> last_error_message;
    bool is_archived = false;
    Timestamp created_at{};
};
BOOST_DESCRIBE_STRUCT(TaskSnapshot, (),
                      (task_title, branch_name, source_commit_hash, check_runs, environment_variables,
                       last_error_message, is_archived, created_at))

TaskSnapshot make_snapshot() {
    TaskSnapshot snapshot{
        .task_title = "Fix the flaky websocket reconnect test",
        .branch_name = "drovanel/fix-flaky-websocket-reconnect",
        .source_commit_hash = "3f9a1c0d2b7e4f5a6b8c9d0e1f2a3b4c5d6e7f80",
        .environment_variables = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LANG", "C.UTF-8"}},
        .created_at = get_current_time(),
    };
    for (int i = 0; i < 6; ++i) {
        snapshot.check_runs.push_back({.check_name = "lint-and-typecheck-" + std::to_string(i),
                                       .run_status = RunStatus::SUCCEEDED,
                                       .exit_code = 0,
                                       .started_at = get_current_time()});
    }
    return snapshot;
}

void BM_Write(benchmark::State& state) {
    const auto snapshot = make_snapshot();
    const json::DumpOptions options{.is_camel_case = state.range(0) == 1};
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = model_dump_json(snapshot, options);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetLabel(state.range(0) == 1 ? "camelCase" : "snake_case");
}
BENCHMARK(BM_Write)->Arg(0)->Arg(1);

void BM_Read(benchmark::State& state) {
    const std::string text = model_dump_json(make_snapshot(), {.is_camel_case = state.range(0) == 1});
    for (auto _ : state) {
        auto snapshot = model_load_json<TaskSnapshot>(text);
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel((state.range(0) == 1 ? "camelCase, " : "snake_case, ") + std::to_string(text.size()) +
                   " bytes");
}
BENCHMARK(BM_Read)->Arg(0)->Arg(1);

// The bare baseline of BM_Write: nlohmann dumping a tree of the same text.
void BM_NlohmannDump(benchmark::State& state) {
    const auto tree =
        json::Json::parse(model_dump_json(make_snapshot(), {.is_camel_case = state.range(0) == 1}));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = tree.dump(-1, ' ', false, json::Json::error_handler_t::replace);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetLabel(state.range(0) == 1 ? "camelCase" : "snake_case");
}
BENCHMARK(BM_NlohmannDump)->Arg(0)->Arg(1);

// The bare baseline of BM_Read: nlohmann parsing the same text into a tree.
void BM_NlohmannParse(benchmark::State& state) {
    const std::string text = model_dump_json(make_snapshot(), {.is_camel_case = state.range(0) == 1});
    for (auto _ : state) {
        auto tree = json::Json::parse(text);
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(state.range(0) == 1 ? "camelCase" : "snake_case");
}
BENCHMARK(BM_NlohmannParse)->Arg(0)->Arg(1);

}  // namespace drovanel::json_bench

namespace drovanel::json_bench_wide {

// The bounded reader over one object of n keys, beside the same members as n one-key objects in an
// array: equal rates mean a key costs the same however wide its object is.
std::string wide_text(std::int64_t count, bool is_wide) {
    std::string text = is_wide ? "{" : "[";
    for (std::int64_t i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        text += is_wide ? fmt::format(R"("key{}":{})", i, i) : fmt::format(R"({{"key{}":{}}})", i, i);
    }
    text += is_wide ? "}" : "]";
    return text;
}

void BM_ParseWideObject(benchmark::State& state) {
    const std::string text = wide_text(state.range(0), true);
    for (auto _ : state) benchmark::DoNotOptimize(json::parse_text(text, "Wide"));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseWideObject)->Arg(1000)->Arg(16000);

void BM_ParseArrayOfNarrowObjects(benchmark::State& state) {
    const std::string text = wide_text(state.range(0), false);
    for (auto _ : state) benchmark::DoNotOptimize(json::parse_text(text, "Narrow"));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseArrayOfNarrowObjects)->Arg(1000)->Arg(16000);

}  // namespace drovanel::json_bench_wide
