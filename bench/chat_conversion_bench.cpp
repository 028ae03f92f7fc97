// A stream's first batch of a long task: its 10,000 stored messages converted into one chat update,
// beside the bare codec load of the same messages from their stored JSON in the same run.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/models/json.hpp"
#include "interfaces/messages/message_types.hpp"
#include "web/stream/chat_conversion.hpp"

namespace drovanel::chat_conversion_bench {

constexpr std::size_t kHistory = 10000;
const TaskID kTask("tsk_01jqdrp9q6f6ftv0dyprbbmcxr");

// Turns of a prompt, its start, answers with a tool call and its result, an artifact and the
// completion.
std::vector<TaskStreamItem> make_history() {
    std::vector<TaskStreamItem> history;
    int tool = 0;
    while (history.size() < kHistory) {
        ChatInputUserMessage chat;
        chat.text = "Fix the flaky reconnect test: it fails about once in twenty runs on CI.";
        chat.model_name = LLMModel::CLAUDE_4_SONNET;
        history.emplace_back(AnyMessage(chat));
        RequestStartedAgentMessage started;
        started.request_id = chat.message_id;
        history.emplace_back(AnyMessage(started));
        for (int i = 0; i < 3; ++i) {
            const ToolUseID id("toolu_" + std::to_string(++tool));
            ResponseBlockAgentMessage use;
            use.assistant_message_id = AssistantMessageID("msg_1");
            use.content = {TextBlock{.text = "Looking at the test."}, ToolUseBlock{.id = id, .name = "Read"}};
            history.emplace_back(AnyMessage(use));
            ResponseBlockAgentMessage result;
            result.assistant_message_id = AssistantMessageID("msg_1");
            result.content = {
                ToolResultBlock{.tool_use_id = id,
                                .tool_name = "Read",
                                .invocation_string = "Read test_reconnect.py",
                                .content = GenericToolContent{.text = "def test_reconnect(): ..."}}};
            history.emplace_back(AnyMessage(result));
        }
        UpdatedArtifactAgentMessage artifact;
        artifact.artifact.name = "DIFF";
        artifact.artifact.url = "file:///telvo_addons/artifacts/DIFF-1";
        history.emplace_back(AnyMessage(artifact));
        RequestSuccessAgentMessage success;
        success.request_id = chat.message_id;
        history.emplace_back(AnyMessage(success));
    }
    return history;
}

void BM_ConvertHistoryInOneBatch(benchmark::State& state) {
    const std::vector<TaskStreamItem> history = make_history();
    for (auto _ : state) {
        CompletedMessageMap completed;
        benchmark::DoNotOptimize(
            convert_agent_messages_to_task_update(history, kTask, completed, std::nullopt));
    }
    state.SetLabel("10,000 messages, one batch");
}
BENCHMARK(BM_ConvertHistoryInOneBatch)->Unit(benchmark::kMillisecond);

void BM_BareCodecLoadOfTheHistory(benchmark::State& state) {
    std::vector<json::Json> stored;
    for (const auto& item : make_history()) stored.push_back(model_dump(std::get<AnyMessage>(item)));
    for (auto _ : state) {
        for (const auto& json : stored) benchmark::DoNotOptimize(model_load<AnyMessage>(json));
    }
    state.SetLabel("the same 10,000 messages, codec load");
}
BENCHMARK(BM_BareCodecLoadOfTheHistory)->Unit(benchmark::kMillisecond);

}  // namespace drovanel::chat_conversion_bench
