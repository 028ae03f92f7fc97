// Decoding and encoding messages through the message union, beside nlohmann parsing and dumping the
// same text in the same run (the bare baseline): a typical chat input and a message of about 4 KB.
#include <string>

#include <benchmark/benchmark.h>

#include "core/models/json.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel::messages_bench {

AnyMessage make_message(int size_kind) {
    ChatInputUserMessage chat;
    chat.model_name = LLMModel::CLAUDE_4_SONNET;
    if (size_kind == 0) {
        chat.text =
            "Fix the flaky reconnect test in tests/test_websocket.py: it fails about once in twenty "
            "runs on CI with \"connection reset\". Keep the retry logic as it is.";
        chat.files = {"/Users/me/Library/Application Support/Drovanel/attachments/screenshot-1.png"};
    } else {
        std::string text;
        const std::string paragraph =
            "The handler retries the request three times with exponential back-off, then reports \"gave "
            "up\"\n"
            "to the caller; in `reconnect()` the timer is armed before the socket is closed, so a late\n"
            "close event can cancel the next attempt.\tSee lines 120-168 of src/ws/client.ts.\n";
        while (text.size() + paragraph.size() <= 4000) text += paragraph;
        chat.text = text;
    }
    return chat;
}

const char* label_of(int size_kind) {
    return size_kind == 0 ? "chat input" : "4 KB message";
}

void finish(benchmark::State& state, std::size_t bytes_per_item, const std::string& label) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_item));
    state.SetLabel(label + ", " + std::to_string(bytes_per_item) + " bytes");
}

void BM_DecodeMessage(benchmark::State& state) {
    const std::string text = model_dump_json(make_message(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        AnyMessage message = decode_message_json(text);
        benchmark::DoNotOptimize(message);
    }
    finish(state, text.size(), label_of(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_DecodeMessage)->Arg(0)->Arg(1);

void BM_EncodeMessage(benchmark::State& state) {
    const AnyMessage message = make_message(static_cast<int>(state.range(0)));
    const std::size_t size = model_dump_json(message).size();
    for (auto _ : state) {
        std::string text = model_dump_json(message);
        benchmark::DoNotOptimize(text);
    }
    finish(state, size, label_of(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_EncodeMessage)->Arg(0)->Arg(1);

// Baselines: the same text through nlohmann alone.
void BM_NlohmannParse(benchmark::State& state) {
    const std::string text = model_dump_json(make_message(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        json::Json parsed = json::Json::parse(text);
        benchmark::DoNotOptimize(parsed);
    }
    finish(state, text.size(), label_of(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_NlohmannParse)->Arg(0)->Arg(1);

void BM_NlohmannDump(benchmark::State& state) {
    const std::string text = model_dump_json(make_message(static_cast<int>(state.range(0))));
    const json::Json parsed = json::Json::parse(text);
    for (auto _ : state) {
        std::string dumped = json::to_text(parsed);
        benchmark::DoNotOptimize(dumped);
    }
    finish(state, text.size(), label_of(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_NlohmannDump)->Arg(0)->Arg(1);

void BM_NlohmannParseDump(benchmark::State& state) {
    const std::string text = model_dump_json(make_message(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        std::string dumped = json::to_text(json::Json::parse(text));
        benchmark::DoNotOptimize(dumped);
    }
    finish(state, text.size(), label_of(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_NlohmannParseDump)->Arg(0)->Arg(1);

}  // namespace drovanel::messages_bench
