// Publishing and replaying task messages through the task service, beside the bare container work in
// the same run: one message to 100 subscribers against 100 pushes of the same message onto plain
// queues, and bringing a new subscriber up to date with a 10,000-message history against copying the
// history's vector.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "interfaces/messages/message_types.hpp"
#include "services/task_service/base_task_service.hpp"

namespace drovanel::task_service_bench {

constexpr int kSubscribers = 100;
constexpr int kHistory = 10000;
// Fixed, so that the queues, which nobody takes from, stay small.
constexpr int kPublications = 20000;

// Only publication and subscriptions are used: they need no other service.
class PublishingOnlyTaskService final : public BaseTaskService {
  public:
    PublishingOnlyTaskService()
        : BaseTaskService(std::make_shared<ConcurrencyGroup>("task_service"), DrovanelSettings{}, nullptr,
                          nullptr, nullptr, nullptr, nullptr, "task_sync", nullptr) {}
    void on_restore_task(const Task&) override {}
};

Task make_task() {
    Task task;
    task.organization_reference = OrganizationReference("org");
    task.user_reference = UserReference("user");
    task.input_data = MustBeShutDownTaskInputsV1{};
    return task;
}

AnyMessage make_message() {
    ChatInputUserMessage chat;
    chat.text = "Fix the flaky reconnect test: it fails about once in twenty runs on CI.";
    return chat;
}

void BM_PublishToSubscribers(benchmark::State& state) {
    auto service = std::make_shared<PublishingOnlyTaskService>();
    const Task task = make_task();
    const AnyMessage message = make_message();
    std::vector<TaskSubscription> subscriptions;
    for (int index = 0; index < kSubscribers; ++index) {
        subscriptions.push_back(service->subscribe_to_task(task.object_id));
    }
    for (auto _ : state) service->publish_task_update(task, message);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("one message to 100 subscribers");
}
BENCHMARK(BM_PublishToSubscribers)->Iterations(kPublications);

void BM_BareQueuePushes(benchmark::State& state) {
    const AnyMessage message = make_message();
    std::vector<std::unique_ptr<TaskMessageQueue>> queues;
    for (int index = 0; index < kSubscribers; ++index) queues.push_back(std::make_unique<TaskMessageQueue>());
    for (auto _ : state) {
        for (const auto& queue : queues) queue->put(message);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("100 pushes of the same message");
}
BENCHMARK(BM_BareQueuePushes)->Iterations(kPublications);

void BM_ReplayHistory(benchmark::State& state) {
    auto service = std::make_shared<PublishingOnlyTaskService>();
    const Task task = make_task();
    for (int index = 0; index < kHistory; ++index) service->publish_task_update(task, make_message());
    for (auto _ : state) {
        TaskSubscription subscription = service->subscribe_to_task(task.object_id);
        benchmark::DoNotOptimize(subscription.queue().size());
    }
    state.SetItemsProcessed(state.iterations() * kHistory);
    state.SetLabel("10,000 messages into a new subscriber");
}
BENCHMARK(BM_ReplayHistory);

void BM_BareHistoryCopy(benchmark::State& state) {
    std::vector<AnyMessage> history;
    for (int index = 0; index < kHistory; ++index) history.push_back(make_message());
    for (auto _ : state) {
        std::vector<AnyMessage> copy = history;
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * kHistory);
    state.SetLabel("copy of a 10,000-message vector");
}
BENCHMARK(BM_BareHistoryCopy);

}  // namespace drovanel::task_service_bench
