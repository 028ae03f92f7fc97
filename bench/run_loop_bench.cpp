// The agent task run loop against the work it wraps, in the same run:
// - a turn through the loop (a chat stored, handed to a scripted agent that works a fixed 20 ms,
//   its answer, completion and settled snapshot stored) against the agent's 20 ms alone;
// - storing a batch of 100 agent messages the way the loop does (artifact callbacks collected, one
//   transaction) against 100 bare create_message calls in one transaction.
// - a turn of the demo agent through the loop in a container of the tests' engine (a chat stored to
//   its completion stored; snapshots off) against a bare `docker exec echo` of the same text, with
//   the docker execs a turn starts.
// SQLite in a temporary folder; a folder environment whose snapshots cost nothing where no container
// is needed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agents/hello/hello_agent.hpp"
#include "core/processes/running_process.hpp"
#include "database/database_urls.hpp"
#include "docker_bench.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "services/task_service/base_task_service.hpp"
#include "task_runs/run/run_agent_task.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_test_environment.hpp"
#include "test_support/fake_task_services.hpp"
#include "test_support/scripted_agent.hpp"
#include "test_support/scripted_environment.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::run_loop_bench {

using namespace std::chrono_literals;

constexpr auto kAgentWork = 20ms;
constexpr int kBatch = 100;

class RunnerlessTaskService final : public BaseTaskService {
  public:
    using BaseTaskService::BaseTaskService;
    void on_restore_task(const Task&) override {}
};

// The services of one task over SQLite.
struct Stand {
    Stand() {
        test::use_temporary_data_folder();
        settings.IS_CHECKS_ENABLED = false;
        data_model = std::make_shared<SQLDataModelService>(
            database::create_new_engine("sqlite:///" + (folder.path() / "database.db").string()),
            std::make_shared<ConcurrencyGroup>("data_model"));
        task_service = std::make_shared<RunnerlessTaskService>(
            std::make_shared<ConcurrencyGroup>("task_service"), settings, nullptr, data_model, config,
            nullptr, projects, folder.path() / "task_sync",
            [](const Task&, const ServiceCollectionForTask&, const std::optional<Timestamp>&,
               const DrovanelSettings&,
               ConcurrencyGroup&) -> std::optional<TaskTransactionCallback> { return std::nullopt; });
        services = ServiceCollectionForTask{.settings = settings,
                                            .data_model_service = data_model,
                                            .config_service = config,
                                            .project_service = projects,
                                            .task_service = task_service};
    }

    // `body` with the data model and the task service started, the task stored.
    void run(const std::function<void()>& body) {
        data_model->run([&] {
            task_service->run([&] {
                Project project;
                project.organization_reference = OrganizationReference("org");
                project.name = "bench";
                project = data_model->run_transaction(
                    RequestID(), [&](DataModelTransaction& t) { return t.upsert_project(project); });
                task.organization_reference = project.organization_reference;
                task.user_reference = UserReference("user");
                task.project_id = project.object_id;
                AgentTaskInputsV1 inputs;
                inputs.agent_config = HelloAgentConfig{};
                task.input_data = inputs;
                task = data_model->run_transaction(
                    RequestID(), [&](DataModelTransaction& t) { return task_service->create_task(task, t); });
                body();
            });
        });
    }

    void send(const AnyMessage& message) {
        data_model->run_task_transaction([&](TaskAndDataModelTransaction& t) {
            task_service->create_message(message, task.object_id, t);
        });
    }

    test::TempDir folder;
    DrovanelSettings settings;
    std::shared_ptr<SQLDataModelService> data_model;
    std::shared_ptr<test::FakeConfigService> config = std::make_shared<test::FakeConfigService>();
    std::shared_ptr<test::FakeProjectService> projects = std::make_shared<test::FakeProjectService>();
    std::shared_ptr<RunnerlessTaskService> task_service;
    ServiceCollectionForTask services;
    Task task;
};

void BM_RunLoopTurn(benchmark::State& state) {
    Stand stand;
    stand.run([&] {
        ConcurrencyGroup environment_group("environment");
        test::ScriptedEnvironment environment(environment_group);
        auto control = std::make_shared<test::ScriptedAgentControl>();
        control->work = kAgentWork;
        auto input = stand.task_service->subscribe_to_user_and_drovanel_system_messages(stand.task.object_id);
        while (input.queue().get_nowait()) {
        }
        auto published = stand.task_service->subscribe_to_task(stand.task.object_id);
        const RunAgentTaskOptions options{.agent_factory = [control](const AgentBuildContext&) {
            return std::unique_ptr<Agent>(std::make_unique<test::ScriptedAgent>(control));
        }};
        auto running = std::async(std::launch::async, [&] {
            try {
                _run_agent_in_environment(
                    RunLoopInput{.task_data = std::get<AgentTaskInputsV1>(stand.task.input_data),
                                 .task = stand.task,
                                 .services = stand.services,
                                 .settings = stand.settings,
                                 .environment = environment,
                                 .task_state = AgentTaskStateV1{},
                                 .input_queue = input.queue(),
                                 .requeued_messages = {}},
                    options);
            } catch (const AgentPaused&) {
            }
        });
        for (auto _ : state) {
            ChatInputUserMessage chat;
            chat.text = "Run the tests";
            stand.send(chat);
            // Until the settled snapshot of this turn is published.
            while (true) {
                const std::optional<AnyMessage> message = published.queue().get();
                const auto* snapshot = message ? message->get_if<AgentSnapshotRunnerMessage>() : nullptr;
                if (snapshot != nullptr && snapshot->for_user_message_id == chat.message_id) break;
            }
        }
        stand.send(StopAgentUserMessage{});
        running.get();
    });
    state.SetLabel("a chat through the loop to its stored completion and snapshot; the agent works 20 ms");
}
BENCHMARK(BM_RunLoopTurn)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

void BM_AgentWorkAlone(benchmark::State& state) {
    for (auto _ : state) std::this_thread::sleep_for(kAgentWork);
    state.SetLabel("the agent's own 20 ms");
}
BENCHMARK(BM_AgentWorkAlone)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

std::vector<AnyMessage> agent_batch() {
    std::vector<AnyMessage> messages;
    for (int index = 0; index < kBatch; ++index) {
        ResponseBlockAgentMessage block;
        block.assistant_message_id = AssistantMessageID("msg_" + std::to_string(index));
        block.content.push_back(TextBlock{.text = "Ran the suite: 412 passed, 3 skipped, no failures."});
        messages.emplace_back(block);
    }
    return messages;
}

void BM_SaveAgentBatch(benchmark::State& state) {
    Stand stand;
    stand.run([&] {
        ConcurrencyGroup environment_group("environment");
        test::ScriptedEnvironment environment(environment_group);
        for (auto _ : state) {
            state.PauseTiming();
            const std::vector<AnyMessage> batch = agent_batch();
            state.ResumeTiming();
            _save_messages(batch, sync_artifacts(batch, stand.task, environment, *stand.task_service),
                           stand.task.object_id, stand.services);
        }
    });
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetLabel("100 agent messages stored as the loop stores them");
}
BENCHMARK(BM_SaveAgentBatch)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_BareCreateMessages(benchmark::State& state) {
    Stand stand;
    stand.run([&] {
        for (auto _ : state) {
            state.PauseTiming();
            const std::vector<AnyMessage> batch = agent_batch();
            state.ResumeTiming();
            stand.data_model->run_task_transaction([&](TaskAndDataModelTransaction& t) {
                for (const AnyMessage& message : batch)
                    stand.task_service->create_message(message, stand.task.object_id, t);
            });
        }
    });
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetLabel("100 bare create_message calls in one transaction");
}
BENCHMARK(BM_BareCreateMessages)->Unit(benchmark::kMillisecond)->Iterations(50);

constexpr const char* kEchoText = "Run the tests";

void BM_DemoAgentTurn(benchmark::State& state) {
    if (!bench::has_engine(state)) return;
    Stand stand;
    stand.settings.IS_SNAPSHOTTING_ENABLED = false;
    test::TestDockerEnvironment container;
    container.prepare_for_agents();
    stand.run([&] {
        auto input = stand.task_service->subscribe_to_user_and_drovanel_system_messages(stand.task.object_id);
        while (input.queue().get_nowait()) {
        }
        auto published = stand.task_service->subscribe_to_task(stand.task.object_id);
        auto running = std::async(std::launch::async, [&] {
            try {
                _run_agent_in_environment(
                    RunLoopInput{.task_data = std::get<AgentTaskInputsV1>(stand.task.input_data),
                                 .task = stand.task,
                                 .services = stand.services,
                                 .settings = stand.settings,
                                 .environment = *container,
                                 .task_state = AgentTaskStateV1{},
                                 .input_queue = input.queue(),
                                 .requeued_messages = {}},
                    RunAgentTaskOptions{
                        .limits = {.poll_seconds = static_cast<double>(state.range(0)) / 1000.0}});
            } catch (const AgentPaused&) {
            }
        });
        const std::uint64_t execs_before = container->exec_count();
        for (auto _ : state) {
            ChatInputUserMessage chat;
            chat.text = kEchoText;
            stand.send(chat);
            while (true) {
                const std::optional<AnyMessage> message = published.queue().get();
                const auto* success = message ? message->get_if<RequestSuccessAgentMessage>() : nullptr;
                if (success != nullptr && success->request_id == chat.message_id) break;
            }
        }
        state.counters["execs_per_turn"] = static_cast<double>(container->exec_count() - execs_before) /
                                           static_cast<double>(state.iterations());
        stand.send(StopAgentUserMessage{});
        running.get();
    });
    state.SetLabel(fmt::format(
        "a demo-agent chat through the loop to its stored completion, polling every {} ms", state.range(0)));
}
// The loop wakes on the agent's output, so the default poll of one second and a short one should
// both leave the container's own work.
BENCHMARK(BM_DemoAgentTurn)->Arg(1000)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_BareDockerExecEcho(benchmark::State& state) {
    if (!bench::has_engine(state)) return;
    test::TestDockerEnvironment container;
    for (auto _ : state) {
        benchmark::DoNotOptimize(run_blocking({"docker", "exec", container.container_id(), "echo", kEchoText},
                                              {.timeout = Seconds{60.0}}));
    }
    state.SetLabel("docker exec echo of the same text");
}
BENCHMARK(BM_BareDockerExecEcho)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace drovanel::run_loop_bench
