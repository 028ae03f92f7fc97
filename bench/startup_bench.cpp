// The served program's start on a big database, from the server's construction to its first answer
// (GET /api/v1/auth/me, queued on the listening port until the services have started):
//   - on 1,000 tasks of 100 stored messages each (most finished, 20 still live), against the same
//     start on a database that holds only the project, and against a bare Beast server's start to
//     its first answer, in the same run;
//   - one task's history read through the task service on that database, against the same read on
//     a database that holds only that task;
//   - the periodic image clean-up's read on that database, against a read of every message of every
//     task (what it read before);
//   - the first per-user subscription after a start (the stream's first frame: every task with its
//     history), on that database against the empty one.
// Each on a SQLite file and on PostgreSQL. The PostgreSQL rows need a throwaway cluster, in whose
// server the bench makes databases of its own (dropped at its end):
//   url=$(bash scripts/pg-cluster.sh start /tmp/startup-bench-pg)
//   DROVANEL_BENCH_POSTGRES_URL=$url build/release/bench/startup_bench --benchmark_repetitions=3
//   bash scripts/pg-cluster.sh stop /tmp/startup-bench-pg
// Without the variable the PostgreSQL rows are skipped.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bare_beast_server.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/log/log.hpp"
#include "core/utils/constants.hpp"
#include "database/sql/postgres_connection.hpp"
#include "interfaces/messages/message_types.hpp"
#include "service_collections/environment_wiring.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "services/task_service/task_service.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_client.hpp"
#include "test_support/temp_dir.hpp"
#include "web/routes/task_routes.hpp"
#include "web/server/routes.hpp"
#include "web/server/sync_close_server.hpp"

namespace drovanel::startup_bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 1000;
constexpr int kLiveTasks = 20;
constexpr int kTurnsPerTask = 10;  // of 10 messages each
constexpr const char* kPostgresVariable = "DROVANEL_BENCH_POSTGRES_URL";
const UserReference kUser("user-bench");

enum class Backend { SQLITE, POSTGRESQL };

const std::filesystem::path& repository() {
    static const std::filesystem::path path = [] {
        log::remove_sink(log::kDefaultConsoleSinkId);
        test::use_temporary_data_folder();
        test::isolate_git_config();
        static test::TempDir folder;
        test::init_repo(folder.path() / "repo");
        return folder.path() / "repo";
    }();
    return path;
}

// The served program over one database, from its construction to its first answer.
class ServedProgram {
  public:
    ServedProgram(const std::filesystem::path& folder, const std::string& url) {
        DrovanelSettings settings;
        settings.DATABASE_URL = url;
        settings.TASK_SYNC_DIR = (folder / "task_sync").string();
        settings.LOG_PATH = (folder / "logs").string();
        settings.TELVO_GATEWAY_BASE_URL = "";
        settings.DOCKER_PROVIDER_ENABLED = false;
        app_.providers.get_settings = [settings] { return settings; };
        app_.state.initial_project = repository();
        const auto started = Clock::now();
        server_.emplace(app_, web::routes_in_match_order(), web::HttpServerOptions{.handler_threads = 8},
                        web::ApplicationOptions{.cors_frontend_port = 5173});
        group_.enter();
        group_.start_new_thread([this] { server_->serve(); }, {.name = "bench_server"});
        try {
            const test::HttpReply reply =
                test::HttpClient(server_->port(), 600s).send({.target = "/api/v1/auth/me"});
            if (reply.status != 200) throw std::runtime_error("the first answer was " + reply.body);
        } catch (...) {
            stop();
            throw;
        }
        start_seconds_ = std::chrono::duration<double>(Clock::now() - started).count();
    }
    ~ServedProgram() { stop(); }
    ServedProgram(const ServedProgram&) = delete;
    ServedProgram& operator=(const ServedProgram&) = delete;

    double start_seconds() const { return start_seconds_; }
    const CompleteServiceCollection& services() const { return *app_.state.services; }

  private:
    void stop() {
        if (!server_) return;
        server_->shutdown();
        group_.exit();
        server_.reset();
    }

    web::App app_{"Drovanel V1 API"};
    std::optional<web::SyncCloseServer> server_;
    // The services stop in turn at the end; give them the time the program gives them.
    ConcurrencyGroup group_{"startup_bench", {.exit_timeout_seconds = Seconds(60.0)}};
    double start_seconds_ = 0;
};

// Turns of a prompt, its start, answers with a tool call and its result, the completion and the
// snapshot after it: ten stored messages each.
std::vector<AnyMessage> conversation() {
    std::vector<AnyMessage> messages;
    int tool = 0;
    for (int turn = 0; turn < kTurnsPerTask; ++turn) {
        ChatInputUserMessage chat;
        chat.text = "Fix the flaky reconnect test: it fails about once in twenty runs on CI.";
        chat.model_name = LLMModel::CLAUDE_4_SONNET;
        messages.emplace_back(chat);
        RequestStartedAgentMessage started;
        started.request_id = chat.message_id;
        messages.emplace_back(started);
        for (int i = 0; i < 3; ++i) {
            const ToolUseID id("toolu_" + std::to_string(++tool));
            ResponseBlockAgentMessage use;
            use.assistant_message_id = AssistantMessageID("msg_" + std::to_string(turn));
            use.content = {TextBlock{.text = "Looking at the test and the reconnect path it drives."},
                           ToolUseBlock{.id = id, .name = "Read"}};
            messages.emplace_back(use);
            ResponseBlockAgentMessage result;
            result.assistant_message_id = use.assistant_message_id;
            result.content = {ToolResultBlock{
                .tool_use_id = id,
                .tool_name = "Read",
                .invocation_string = "Read tests/test_reconnect.py",
                .content = GenericToolContent{.text = "def test_reconnect(client):\n    client.drop()\n"
                                                      "    assert client.wait_connected(timeout=5)\n"}}};
            messages.emplace_back(result);
        }
        RequestSuccessAgentMessage success;
        success.request_id = chat.message_id;
        messages.emplace_back(success);
        AgentSnapshotRunnerMessage snapshot;
        snapshot.for_user_message_id = chat.message_id;
        messages.emplace_back(snapshot);
    }
    return messages;
}

Task agent_task(const ProjectID& project_id, TaskState outcome) {
    AgentTaskInputsV1 inputs;
    inputs.agent_config = ClaudeCodeSDKAgentConfig{};
    inputs.image_config = LocalDevcontainerImageConfig{.devcontainer_json_path = "devcontainer.json"};
    inputs.git_hash = "0000000";
    inputs.initial_branch = "main";
    AgentTaskStateV1 state;
    state.title = "Fix the flaky reconnect test";
    state.branch_name = "drovanel/fix-flaky-reconnect";
    Task task;
    task.organization_reference = ANONYMOUS_ORGANIZATION_REFERENCE;
    task.user_reference = kUser;
    task.project_id = project_id;
    task.input_data = inputs;
    task.current_state = state;
    task.outcome = outcome;
    task.is_archived = outcome == TaskState::ARCHIVED;
    return task;
}

// Stores the tasks with a conversation each, a transaction per task.
void store(const CompleteServiceCollection& services, const std::vector<Task>& tasks) {
    for (const Task& task : tasks) {
        services.data_model_service->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            TaskAndDataModelTransaction& tasks_view = web::task_transaction(t);
            tasks_view.upsert_task(task);
            for (const AnyMessage& message : conversation())
                tasks_view.insert_message(
                    SavedAgentMessage::build(StoredMessage::from_message(message), task.object_id));
        });
    }
}

ProjectID initial_project_id(const CompleteServiceCollection& services) {
    return services.data_model_service->run_transaction(
        RequestID(), [&](DataModelTransaction& t) { return t.get_projects().front().object_id; });
}

// The seeded database's tasks: the finished ones in the started project, in turn of the outcomes a
// task ends with; the live ones (queued, running) in a project deleted since, so that no runner
// takes them and each start finds the same database.
std::vector<Task> seeded_tasks(const CompleteServiceCollection& services) {
    const ProjectID project_id = initial_project_id(services);
    Project gone;
    gone.organization_reference = ANONYMOUS_ORGANIZATION_REFERENCE;
    gone.name = "removed";
    gone.is_deleted = true;
    services.data_model_service->run_transaction(RequestID(),
                                                 [&](DataModelTransaction& t) { t.upsert_project(gone); });
    const TaskState finished[] = {TaskState::SUCCEEDED, TaskState::SUCCEEDED, TaskState::SUCCEEDED,
                                  TaskState::FAILED,    TaskState::CANCELLED, TaskState::ARCHIVED};
    std::vector<Task> tasks;
    for (int index = 0; index < kTasks; ++index) {
        if (index < kLiveTasks) {
            tasks.push_back(
                agent_task(gone.object_id, index % 2 == 0 ? TaskState::RUNNING : TaskState::QUEUED));
        } else {
            tasks.push_back(agent_task(project_id, finished[index % std::size(finished)]));
        }
    }
    return tasks;
}

std::string with_database_name(const std::string& url, const std::string& name) {
    const std::size_t authority = url.find("://");
    const std::size_t slash = url.find('/', authority == std::string::npos ? 0 : authority + 3);
    const std::size_t query = url.find('?');
    return url.substr(0, std::min(slash, query)) + "/" + name +
           (query == std::string::npos ? "" : url.substr(query));
}

// A database of its own: a file in the folder, or a fresh database in the cluster, dropped at exit.
class Database {
  public:
    Database(Backend backend, const std::string& name) {
        if (backend == Backend::SQLITE) {
            url_ = "sqlite:///" + (folder_.path() / "database.db").string();
            return;
        }
        admin_url_ = std::getenv(kPostgresVariable);
        std::random_device random;
        name_ = fmt::format("drovanel_bench_{}_{:08x}", name, random());
        sql::PostgresConnection(admin_url_).execute_script("CREATE DATABASE " + name_);
        url_ = with_database_name(admin_url_, name_);
    }
    ~Database() {
        if (name_.empty()) return;
        try {
            sql::PostgresConnection(admin_url_)
                .execute_script("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        } catch (const std::exception&) {
        }
    }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::string& url() const { return url_; }
    const std::filesystem::path& folder() const { return folder_.path(); }

  private:
    test::TempDir folder_;
    std::string admin_url_;
    std::string name_;
    std::string url_;
};

// The three databases of a backend, made on first use: seeded, empty (the project only, started
// once) and one holding a single task; and which task's history each read takes.
struct Databases {
    Database seeded;
    Database empty;
    Database alone;
    TaskID read_in_seeded;
    TaskID read_alone;

    explicit Databases(Backend backend)
        : seeded(backend, "seeded"), empty(backend, "empty"), alone(backend, "alone") {
        {
            const ServedProgram program(seeded.folder(), seeded.url());
            const std::vector<Task> tasks = seeded_tasks(program.services());
            store(program.services(), tasks);
            read_in_seeded = tasks[kTasks / 2].object_id;
        }
        { const ServedProgram program(empty.folder(), empty.url()); }
        {
            const ServedProgram program(alone.folder(), alone.url());
            const Task task = agent_task(initial_project_id(program.services()), TaskState::SUCCEEDED);
            store(program.services(), {task});
            read_alone = task.object_id;
        }
    }
};

// Absent when the backend cannot run here (no cluster named).
Databases* databases(benchmark::State& state, Backend backend) {
    static std::map<Backend, std::unique_ptr<Databases>> made;
    if (backend == Backend::POSTGRESQL && std::getenv(kPostgresVariable) == nullptr) {
        state.SkipWithError((std::string(kPostgresVariable) + " names no PostgreSQL cluster").c_str());
        return nullptr;
    }
    repository();
    auto& slot = made[backend];
    if (!slot) slot = std::make_unique<Databases>(backend);
    return slot.get();
}

void measure_start(benchmark::State& state, const Database& database) {
    for (auto _ : state) {
        const ServedProgram program(database.folder(), database.url());
        state.SetIterationTime(program.start_seconds());
    }
}

void BM_StartOnSeededDatabase(benchmark::State& state, Backend backend) {
    if (Databases* made = databases(state, backend)) measure_start(state, made->seeded);
}
BENCHMARK_CAPTURE(BM_StartOnSeededDatabase, sqlite, Backend::SQLITE)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_StartOnSeededDatabase, postgresql, Backend::POSTGRESQL)->UseManualTime()->Iterations(5);

void BM_StartOnEmptyDatabase(benchmark::State& state, Backend backend) {
    if (Databases* made = databases(state, backend)) measure_start(state, made->empty);
}
BENCHMARK_CAPTURE(BM_StartOnEmptyDatabase, sqlite, Backend::SQLITE)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_StartOnEmptyDatabase, postgresql, Backend::POSTGRESQL)->UseManualTime()->Iterations(5);

void BM_StartBareBeast(benchmark::State& state) {
    for (auto _ : state) {
        const auto started = Clock::now();
        const bench::BareBeastServer server(bench::serve_null);
        const test::HttpReply reply = test::HttpClient(server.port()).send({.target = "/api/v1/auth/me"});
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_StartBareBeast)->UseManualTime()->Iterations(5);

void read_history(benchmark::State& state, const Database& database, const TaskID& task_id) {
    const ServedProgram program(database.folder(), database.url());
    const CompleteServiceCollection& services = program.services();
    for (auto _ : state) {
        const std::vector<AnyMessage> history =
            services.data_model_service->run_transaction(RequestID(), [&](DataModelTransaction& t) {
                return services.task_service->get_saved_messages_for_task(task_id, t);
            });
        if (history.size() != static_cast<std::size_t>(kTurnsPerTask * 10))
            state.SkipWithError("the history is not whole");
        benchmark::DoNotOptimize(history);
    }
    state.SetItemsProcessed(state.iterations() * kTurnsPerTask * 10);
}

void BM_HistoryReadOnSeededDatabase(benchmark::State& state, Backend backend) {
    if (Databases* made = databases(state, backend)) read_history(state, made->seeded, made->read_in_seeded);
}
BENCHMARK_CAPTURE(BM_HistoryReadOnSeededDatabase, sqlite, Backend::SQLITE)->UseRealTime();
BENCHMARK_CAPTURE(BM_HistoryReadOnSeededDatabase, postgresql, Backend::POSTGRESQL)->UseRealTime();

void BM_HistoryReadOnOneTaskDatabase(benchmark::State& state, Backend backend) {
    if (Databases* made = databases(state, backend)) read_history(state, made->alone, made->read_alone);
}
BENCHMARK_CAPTURE(BM_HistoryReadOnOneTaskDatabase, sqlite, Backend::SQLITE)->UseRealTime();
BENCHMARK_CAPTURE(BM_HistoryReadOnOneTaskDatabase, postgresql, Backend::POSTGRESQL)->UseRealTime();

// What the periodic image clean-up reads on that database (the snapshot records and the tasks),
// against what it read before it asked for snapshot records only: every message of every task.
template <class Read>
void read_in_seeded(benchmark::State& state, Backend backend, const Read& read) {
    Databases* made = databases(state, backend);
    if (made == nullptr) return;
    const ServedProgram program(made->seeded.folder(), made->seeded.url());
    auto& data_model = dynamic_cast<SQLDataModelService&>(*program.services().data_model_service);
    for (auto _ : state) {
        data_model.run_sql_transaction(RequestID(), false,
                                       [&](SQLTransaction& t) { benchmark::DoNotOptimize(read(t)); });
    }
}

void BM_ImageCleanupRead(benchmark::State& state, Backend backend) {
    read_in_seeded(state, backend, [](SQLTransaction& t) { return read_task_image_cleanup_data(t); });
}
BENCHMARK_CAPTURE(BM_ImageCleanupRead, sqlite, Backend::SQLITE)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImageCleanupRead, postgresql, Backend::POSTGRESQL)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_EveryMessageOfEveryTaskRead(benchmark::State& state, Backend backend) {
    read_in_seeded(state, backend, [](SQLTransaction& t) {
        std::size_t count = 0;
        for (const Task& task : t.get_all_tasks()) count += t.get_messages_for_task(task.object_id).size();
        return count;
    });
}
BENCHMARK_CAPTURE(BM_EveryMessageOfEveryTaskRead, sqlite, Backend::SQLITE)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EveryMessageOfEveryTaskRead, postgresql, Backend::POSTGRESQL)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void measure_first_subscription(benchmark::State& state, const Database& database) {
    for (auto _ : state) {
        const ServedProgram program(database.folder(), database.url());
        const auto started = Clock::now();
        const UserTasksSubscription subscription =
            program.services().task_service->subscribe_to_all_tasks_for_user(kUser);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        benchmark::DoNotOptimize(subscription.queue().get_nowait());
    }
}

void BM_FirstUserSubscriptionOnSeededDatabase(benchmark::State& state, Backend backend) {
    if (Databases* made = databases(state, backend)) measure_first_subscription(state, made->seeded);
}
BENCHMARK_CAPTURE(BM_FirstUserSubscriptionOnSeededDatabase, sqlite, Backend::SQLITE)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_FirstUserSubscriptionOnSeededDatabase, postgresql, Backend::POSTGRESQL)
    ->UseManualTime()
    ->Iterations(3);

void BM_FirstUserSubscriptionOnEmptyDatabase(benchmark::State& state, Backend backend) {
    if (Databases* made = databases(state, backend)) measure_first_subscription(state, made->empty);
}
BENCHMARK_CAPTURE(BM_FirstUserSubscriptionOnEmptyDatabase, sqlite, Backend::SQLITE)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_FirstUserSubscriptionOnEmptyDatabase, postgresql, Backend::POSTGRESQL)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace drovanel::startup_bench
