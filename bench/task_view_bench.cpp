// The view of a long task as the stream writes it after each message: one more message added to a
// coding-agent view holding a 10,000-message history, then the view written as camelCase JSON, beside
// the bare codec dump of the task's stored record in the same run.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/models/json.hpp"
#include "interfaces/messages/message_types.hpp"
#include "web/views/task_views.hpp"

namespace drovanel::task_view_bench {

constexpr int kHistory = 10000;

Task make_task() {
    Task task;
    task.organization_reference = OrganizationReference("org");
    task.user_reference = UserReference("user");
    AgentTaskInputsV1 input;
    input.initial_branch = "main";
    input.git_hash = "4f2a9c1e0b7d";
    input.system_prompt = "Keep the changes small.";
    task.input_data = input;
    task.outcome = TaskState::RUNNING;
    task.current_state =
        AgentTaskStateV1{.title = "Fix the flaky reconnect test", .branch_name = "drovanel/fix"};
    return task;
}

// A conversation: each turn a prompt, its start, a few answers, an artifact and its completion.
std::vector<AnyMessage> make_history() {
    std::vector<AnyMessage> history;
    history.emplace_back(EnvironmentCreatedRunnerMessage{});
    while (history.size() < kHistory) {
        ChatInputUserMessage chat;
        chat.text = "Fix the flaky reconnect test: it fails about once in twenty runs on CI.";
        chat.model_name = LLMModel::CLAUDE_4_SONNET;
        history.emplace_back(chat);
        RequestStartedAgentMessage started;
        started.request_id = chat.message_id;
        history.emplace_back(started);
        for (int i = 0; i < 5; ++i) history.emplace_back(ResponseBlockAgentMessage{});
        UpdatedArtifactAgentMessage artifact;
        artifact.artifact.name = "DIFF";
        artifact.artifact.url = "file:///telvo_addons/artifacts/DIFF-1";
        history.emplace_back(artifact);
        RequestSuccessAgentMessage success;
        success.request_id = chat.message_id;
        history.emplace_back(success);
    }
    return history;
}

void BM_ViewAfterOneMoreMessage(benchmark::State& state) {
    CodingAgentTaskView view(make_task(), DrovanelSettings{});
    for (const AnyMessage& message : make_history()) view.add_message(message);
    const AnyMessage next = ResponseBlockAgentMessage{};
    for (auto _ : state) {
        view.add_message(next);
        benchmark::DoNotOptimize(model_dump_json(view, {.is_camel_case = true}));
    }
    state.SetLabel("10,000 messages, add_message + camelCase JSON");
}
BENCHMARK(BM_ViewAfterOneMoreMessage);

void BM_BareTaskRecordDump(benchmark::State& state) {
    const Task task = make_task();
    for (auto _ : state) benchmark::DoNotOptimize(model_dump_json(task));
    state.SetLabel("the stored task record, codec dump");
}
BENCHMARK(BM_BareTaskRecordDump);

}  // namespace drovanel::task_view_bench
