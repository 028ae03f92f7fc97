// The task routes' cost per request on the served program (real services on a SQLite file, its
// settings read from the environment as the program reads them):
//   - POST T/messages through the whole chain against the bare in-process `create_message` of the
//     same message in its own transaction plus a bare Beast round trip;
//   - GET P/tasks for 1,000 tasks against the codec dump of the same views, made beforehand,
//     against the bare SELECT of the same rows through the engine, and against that SELECT plus a
//     bare Beast round trip of the same answer;
//   - GET /api/v1/auth/me (the anonymous session: user settings, access line, the whole chain) from
//     1 and 16 client threads against a bare Beast loop answering the same bytes, a thread per
//     connection.
// Run interleaved:
//   task_routes_bench --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>

#include "bare_beast_server.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "services/task_service/task_service.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_client.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"
#include "web/routes/task_routes.hpp"
#include "web/server/routes.hpp"
#include "web/server/sync_close_server.hpp"

namespace drovanel::task_routes_bench {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kListedTasks = 1000;

// The served program: one running task and 1,000 finished ones, each set in a project of its own.
struct ServedProgram {
    test::TempDir folder;
    web::App app{"Drovanel V1 API"};
    std::optional<web::SyncCloseServer> server;
    // The services stop in turn at the end; give them the time the program gives them.
    ConcurrencyGroup group{"task_routes_bench", {.exit_timeout_seconds = Seconds(60.0)}};
    const CompleteServiceCollection* services = nullptr;
    ProjectID project_id;
    Task running;
    ProjectID listed_project_id;
    std::vector<Task> listed;

    ServedProgram() {
        log::remove_sink(log::kDefaultConsoleSinkId);
        test::use_temporary_data_folder();
        test::isolate_git_config();
        test::init_repo(folder.path() / "repo");
        // Through the environment and the app's own settings provider, as the program runs.
        ::setenv("DATABASE_URL", ("sqlite:///" + (folder.path() / "database.db").string()).c_str(), 1);
        ::setenv("TASK_SYNC_DIR", (folder.path() / "task_sync").c_str(), 1);
        ::setenv("LOG_PATH", (folder.path() / "logs").c_str(), 1);
        ::setenv("TELVO_GATEWAY_BASE_URL", "", 1);
        ::setenv("DOCKER_PROVIDER_ENABLED", "false", 1);
        app.state.initial_project = folder.path() / "repo";
        // The program's own server options (command_line.cpp sets only the port).
        server.emplace(app, web::routes_in_match_order(), web::HttpServerOptions{},
                       web::ApplicationOptions{.cors_frontend_port = 5173});
        group.enter();
        group.start_new_thread([this] { server->serve(); }, {.name = "bench_server"});
        test::wait_until(
            [&] {
                try {
                    return test::HttpClient(server->port()).send({.target = "/api/v1/auth/me"}).status == 200;
                } catch (const std::exception&) {
                    return false;
                }
            },
            60s);
        services = &*app.state.services;
        const Project project = services->data_model_service->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { return t.get_projects().front(); });
        // The tasks live in stored copies of the project that were never activated: no runner
        // takes them, so the chat messages are stored and published only.
        Project quiet = project;
        quiet.object_id = ProjectID();
        project_id = quiet.object_id;
        running = services->data_model_service->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            t.upsert_project(quiet);
            Task made = task();
            made.outcome = TaskState::RUNNING;
            return web::task_transaction(t).upsert_task(made);
        });
        Project other = project;
        other.object_id = ProjectID();
        listed_project_id = other.object_id;
        services->data_model_service->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            t.upsert_project(other);
            for (int index = 0; index < kListedTasks; ++index) {
                Task finished = task();
                finished.project_id = listed_project_id;
                finished.outcome = TaskState::SUCCEEDED;
                listed.push_back(web::task_transaction(t).upsert_task(finished));
            }
        });
    }
    ~ServedProgram() {
        server->shutdown();
        group.exit();
    }

    Task task() const {
        AgentTaskInputsV1 inputs;
        inputs.agent_config = ClaudeCodeSDKAgentConfig{};
        inputs.image_config = LocalDevcontainerImageConfig{.devcontainer_json_path = "devcontainer.json"};
        inputs.git_hash = "0000000";
        inputs.initial_branch = "main";
        Task made;
        made.organization_reference = OrganizationReference("org-bench");
        made.user_reference = UserReference("user-bench");
        made.project_id = project_id;
        made.input_data = inputs;
        made.current_state = AgentTaskStateV1{};
        return made;
    }
};

// Stopped in main: its services decode rows while they stop, which must not outlive this
// thread's own thread-local state, gone by the time static objects are destroyed.
std::optional<ServedProgram> served_program;

ServedProgram& program() {
    if (!served_program) served_program.emplace();
    return *served_program;
}

using bench::serve_json;
using bench::serve_null;

constexpr std::string_view kChatBody = R"({"message":"hello there","model":"CLAUDE-4-SONNET","files":[]})";

void BM_PostMessagesThroughTheChain(benchmark::State& state) {
    ServedProgram& served = program();
    const std::string target = "/api/v1/projects/" + served.project_id.str() + "/tasks/" +
                               served.running.object_id.str() + "/messages";
    test::HttpClient client(served.server->port());
    for (auto _ : state) {
        auto reply = client.send({.method = "POST",
                                  .target = target,
                                  .headers = {{"Content-Type", "application/json"}},
                                  .body = std::string(kChatBody)});
        if (reply.status != 200) state.SkipWithError(reply.body.c_str());
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostMessagesThroughTheChain)->UseRealTime();

void BM_PostMessagesBareCreateAndRoundTrip(benchmark::State& state) {
    ServedProgram& served = program();
    static bench::BareBeastServer bare(serve_null);
    test::HttpClient client(bare.port());
    for (auto _ : state) {
        auto reply = client.send({.method = "POST",
                                  .target = "/messages",
                                  .headers = {{"Content-Type", "application/json"}},
                                  .body = std::string(kChatBody)});
        ChatInputUserMessage chat;
        chat.text = "hello there";
        chat.model_name = LLMModel::CLAUDE_4_SONNET;
        served.services->data_model_service->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            served.services->task_service->create_message(chat, served.running.object_id, t);
        });
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostMessagesBareCreateAndRoundTrip)->UseRealTime();

void BM_GetTasksThroughTheChain(benchmark::State& state) {
    ServedProgram& served = program();
    const std::string target = "/api/v1/projects/" + served.listed_project_id.str() + "/tasks";
    bench::KeptBodyClient client(served.server->port());
    for (auto _ : state) {
        if (client.get(target) != 200) state.SkipWithError(client.body().c_str());
        benchmark::DoNotOptimize(client.body().data());
    }
    state.SetItemsProcessed(state.iterations() * kListedTasks);
}
BENCHMARK(BM_GetTasksThroughTheChain)->UseRealTime();

void BM_GetTasksBareViewDump(benchmark::State& state) {
    ServedProgram& served = program();
    const DrovanelSettings settings = served.app.providers.get_settings();
    std::vector<TaskViewTypes> views;
    for (const Task& task : served.listed) views.push_back(create_initial_task_view(task, settings));
    // One buffer for every dump, as the server's kept answer buffers.
    std::string body;
    for (auto _ : state) {
        body.assign("[");
        for (const auto& view : views) {
            if (body.size() > 1) body += ',';
            body += std::visit(
                [](const auto& concrete) { return model_dump_json(concrete, {.is_camel_case = true}); },
                view);
        }
        body += ']';
        benchmark::DoNotOptimize(body);
    }
    state.SetItemsProcessed(state.iterations() * kListedTasks);
}
BENCHMARK(BM_GetTasksBareViewDump)->UseRealTime();

// The listed project's rows as the engine gives them, nothing decoded.
std::vector<sql::Row> select_listed_rows(const ServedProgram& served) {
    auto& data_model = dynamic_cast<SQLDataModelService&>(*served.services->data_model_service);
    const std::vector<sql::Value> values{sql::Value(served.listed_project_id.str()),
                                         sql::Value(static_cast<std::int64_t>(0))};
    return data_model.engine().transaction([&](sql::Transaction& t) {
        return t
            .execute(
                "SELECT * FROM task_latest WHERE project_id = ? AND is_archived = ? AND is_deleted = 0 "
                "ORDER BY created_at ASC",
                values)
            .rows;
    });
}

void BM_GetTasksBareSelect(benchmark::State& state) {
    ServedProgram& served = program();
    for (auto _ : state) {
        auto rows = select_listed_rows(served);
        if (rows.size() != kListedTasks) state.SkipWithError("not every task was selected");
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * kListedTasks);
}
BENCHMARK(BM_GetTasksBareSelect)->UseRealTime();

// The bare SELECT and a bare Beast round trip of the same answer's bytes (the chain's own answer,
// taken once), so that the transfer of a large answer weighs on both sides.
void BM_GetTasksBareSelectAndRoundTrip(benchmark::State& state) {
    ServedProgram& served = program();
    const std::string target = "/api/v1/projects/" + served.listed_project_id.str() + "/tasks";
    static const std::string answer = test::HttpClient(served.server->port()).send({.target = target}).body;
    static bench::BareBeastServer bare([](tcp::socket& socket) { serve_json(socket, answer); });
    bench::KeptBodyClient client(bare.port());
    for (auto _ : state) {
        auto rows = select_listed_rows(served);
        client.get(target);
        if (rows.size() != kListedTasks || client.body().size() != answer.size())
            state.SkipWithError("not every task was selected or sent");
        benchmark::DoNotOptimize(rows);
        benchmark::DoNotOptimize(client.body().data());
    }
    state.SetItemsProcessed(state.iterations() * kListedTasks);
}
BENCHMARK(BM_GetTasksBareSelectAndRoundTrip)->UseRealTime();

void BM_CurrentUserThroughTheChain(benchmark::State& state) {
    ServedProgram& served = program();
    test::HttpClient client(served.server->port());
    for (auto _ : state) {
        auto reply = client.send({.target = "/api/v1/auth/me"});
        if (reply.status != 200) state.SkipWithError(reply.body.c_str());
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CurrentUserThroughTheChain)->UseRealTime()->Threads(1)->Threads(16);

// The bare loop of `serve_null` on a thread per connection, so that client threads are served at
// once; the threads end with their connections and are joined when the program ends.
struct ConcurrentBareServer {
    std::mutex mutex;
    std::vector<std::thread> threads;
    std::optional<bench::BareBeastServer> server{
        std::in_place, [this](tcp::socket& socket) {
            const std::lock_guard lock(mutex);
            threads.emplace_back([connection = std::move(socket)]() mutable { serve_null(connection); });
        }};
    ~ConcurrentBareServer() {
        server.reset();
        for (std::thread& thread : threads) thread.join();
    }
};

void BM_CurrentUserBareBeast(benchmark::State& state) {
    static ConcurrentBareServer bare;
    test::HttpClient client(bare.server->port());
    for (auto _ : state) {
        auto reply = client.send({.target = "/api/v1/auth/me"});
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CurrentUserBareBeast)->UseRealTime()->Threads(1)->Threads(16);

}  // namespace drovanel::task_routes_bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    drovanel::task_routes_bench::served_program.reset();
    return 0;
}
