// What the Claude Code agent adds to one turn, on the real engine (scripts/docker-engine.sh start,
// then its `env` lines) with the agents image and the model stand-in answering at once. A turn is
// timed from the push of a chat to its success completion; the baseline is the same `claude`
// command run bare in the same container. The counters split the agent's own share: from the push to
// the start of the process (credentials, instructions file, session choice) and from the result
// line to the completion (process end, usage file, diff baseline). Wall time; keep it short, e.g.
//   build/release/bench/claude_code_turn_bench --benchmark_repetitions=3 --benchmark_min_time=5

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/claude_code/claude_code_agent.hpp"
#include "agents/claude_code/claude_command.hpp"
#include "agents/common/system_prompt.hpp"
#include "docker_bench.hpp"
#include "interfaces/messages/agent_messages.hpp"
#include "interfaces/messages/user_messages.hpp"
#include "test_support/docker_test_environment.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/model_stand_in.hpp"

namespace drovanel {
namespace claude_code_turn_bench_detail {

using Clock = std::chrono::system_clock;
constexpr auto kTurnLimit = std::chrono::seconds(60);
constexpr int kManyTimes = 1000000;
constexpr std::string_view kInstructionsFile = "/tmp/bench-instructions.txt";

// One container and agent for the program, removed by main once the benchmarks have run.
struct Shared {
    std::unique_ptr<test::TestDockerEnvironment> container;
    std::optional<test::ModelStandIn> stand_in;
    std::map<std::string, Secret> secrets;
    std::unique_ptr<ClaudeCodeSDKAgent> agent;
};
std::optional<Shared> shared;

Shared& setup() {
    if (shared) return *shared;
    shared.emplace();
    Shared& s = *shared;
    s.container = std::make_unique<test::TestDockerEnvironment>(ServerPortByName{{"terminal", 80}}, false,
                                                                test::test_agents_image());
    s.container->prepare_for_agents();
    s.container->run_script("mkdir -p /telvo_addons/images && chown -R drovanel: /telvo_addons", true);
    s.container->run_script(
        "git init -q -b main && echo base > base.txt && git add -A && git -c user.name=B -c "
        "user.email=b@example.invalid commit -qm base && git switch -qc task");
    s.stand_in.emplace(s.container->container_id());
    nlohmann::ordered_json answer =
        test::stand_in::reply(nlohmann::ordered_json::array({test::stand_in::text("Done.")}));
    answer["times"] = kManyTimes;
    s.stand_in->script(nlohmann::ordered_json::array({answer}));
    for (const std::string& variable : test::ModelStandIn::claude_code_env()) {
        const auto equals = variable.find('=');
        s.secrets[variable.substr(0, equals)] = Secret(variable.substr(equals + 1));
    }
    s.agent = std::make_unique<ClaudeCodeSDKAgent>(DefaultAgentWrapperFields{.environment = **s.container,
                                                                             .task_id = TaskID(),
                                                                             .source_branch = "main",
                                                                             .task_branch = "task"},
                                                   ClaudeCodeSDKAgentConfig{});
    s.agent->start(s.secrets, [] {
        return std::optional<AnthropicCredentials>(
            AnthropicApiKey{.anthropic_api_key = Secret("sk-ant-bench")});
    });
    s.agent->pop_messages();
    return s;
}

bool is_success_of(const AnyMessage& message, const AgentMessageID& request) {
    const auto* success = message.get_if<RequestSuccessAgentMessage>();
    return success != nullptr && success->request_id == request;
}

// The time of the first record after `since` whose message starts with `head` and holds `part`.
std::optional<Clock::time_point> logged(const test::LogCapture& logs, Clock::time_point since,
                                        std::string_view head, std::string_view part = "") {
    for (const log::Record& record : logs.records()) {
        const std::string text(record.message);
        if (record.time >= since && text.starts_with(head) && text.find(part) != std::string::npos) {
            return record.time;
        }
    }
    return std::nullopt;
}

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

void BM_AgentTurn(benchmark::State& state) {
    if (!bench::has_engine(state)) return;
    Shared& s = setup();
    double to_start = 0.0;
    double after_result = 0.0;
    for (auto _ : state) {
        const test::LogCapture logs;
        ChatInputUserMessage chat;
        chat.text = "Say done";
        const Clock::time_point pushed = Clock::now();
        s.agent->push_message(chat);
        bool is_done = false;
        Clock::time_point completed;
        while (!is_done && Clock::now() - pushed < kTurnLimit) {
            for (const AnyMessage& message : s.agent->pop_messages()) {
                if (is_success_of(message, chat.message_id)) is_done = true;
            }
            completed = Clock::now();
            if (!is_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto started = logged(logs, pushed, "Executing claude command");
        const auto result = logged(logs, pushed, "Received line from process", "\"type\":\"result\"");
        if (!is_done || !started || !result) {
            state.SkipWithError("the turn did not complete as a success");
            return;
        }
        to_start += milliseconds(*started - pushed);
        after_result += milliseconds(completed - *result);
    }
    state.counters["push_to_start_ms"] = benchmark::Counter(to_start, benchmark::Counter::kAvgIterations);
    state.counters["result_to_completion_ms"] =
        benchmark::Counter(after_result, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AgentTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same program and prompt, started straight in the container.
void BM_BareClaudeRun(benchmark::State& state) {
    if (!bench::has_engine(state)) return;
    Shared& s = setup();
    Environment& environment = **s.container;
    environment.write_file(std::string(kInstructionsFile), "Say done");
    std::map<std::string, Secret> secrets = s.secrets;
    secrets["ANTHROPIC_API_KEY"] = Secret("sk-ant-bench");
    const std::vector<std::string> command =
        get_claude_command(kInstructionsFile, get_combined_system_prompt(""), std::nullopt, std::nullopt);
    for (auto _ : state) {
        const FinishedProcess run = environment.run_process_to_completion(
            command, {.is_checked = false, .cwd = "/code", .secrets = secrets});
        if (run.returncode != 0 || run.stdout.find("\"type\":\"result\"") == std::string::npos) {
            state.SkipWithError("the bare run failed");
            return;
        }
    }
}
BENCHMARK(BM_BareClaudeRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace claude_code_turn_bench_detail
}  // namespace drovanel

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    drovanel::claude_code_turn_bench_detail::shared.reset();
    return 0;
}
