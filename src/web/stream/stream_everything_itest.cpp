// The websocket stream through a real server over a SQLite file and over PostgreSQL: the
// handshake's refusals, the full state then deltas on several connections, slow clients, the
// keep-alive, and the endings.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/concurrency/concurrency_group.hpp"
#include "core/models/enum.hpp"
#include "core/models/json.hpp"
#include "core/utils/constants.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/task_service/base_task_service.hpp"
#include "task_runs/spawner/concurrent_task_service.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_client.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/stream_state.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"
#include "test_support/websocket_client.hpp"
#include "web/server/routes.hpp"
#include "web/server/sync_close_server.hpp"
#include "web/stream/stream_everything.hpp"

namespace drovanel::web {
namespace stream_everything_itest {

using namespace std::chrono_literals;
using json::Json;

constexpr std::string_view kStreamTarget = "/api/v1/stream/ws";
constexpr std::string_view kSessionToken = "stream-session-token";

using test::read_frame;

// The live threads of this process whose name starts with `name` (the kernel keeps 15 bytes of it).
int threads_named(std::string_view name) {
    const std::string_view kept = name.substr(0, 15);
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line.starts_with(kept)) ++count;
    }
    return count;
}

class StreamEverythingTest : public test::DatabaseTest {
  protected:
    static void SetUpTestSuite() {
        test::use_temporary_data_folder();
        test::isolate_git_config();
    }

    DrovanelSettings settings() const {
        DrovanelSettings settings;
        settings.DATABASE_URL = url();
        settings.TASK_SYNC_DIR = (folder().path() / "task_sync").string();
        settings.LOG_PATH = (folder().path() / "logs").string();
        settings.TELVO_GATEWAY_BASE_URL = "";
        settings.DOCKER_PROVIDER_ENABLED = false;
        settings.GITLAB_DEFAULT_TOKEN = Secret("gitlab-secret");
        if (has_session_token) settings.SESSION_TOKEN = Secret(std::string(kSessionToken));
        settings.ALLOW_ANONYMOUS_USERS = allows_anonymous_users;
        settings.MAX_WEBSOCKET_STREAMS = max_websocket_streams;
        return settings;
    }

    // Serves the real route table until `body` returns.
    void serve(const std::function<void(int port)>& body) {
        App app("Drovanel V1 API");
        app.providers.get_settings = [this] { return settings(); };
        app.providers.shutdown_event = [event = shutdown] { return event; };
        app.providers.get_resource_root = [root = folder().path() / "resources"] { return root; };
        if (services_factory) app.providers.services_factory = services_factory;
        SyncCloseServer server(app, routes_in_match_order(), {.handler_threads = 8},
                               {.cors_frontend_port = 5173}, websocket_options);
        ConcurrencyGroup group("stream_everything_itest",
                               {.exit_timeout_seconds = test::kServerStopDeadline});
        group.run([&](ConcurrencyGroup& threads) {
            threads.start_new_thread([&] { server.serve(); }, {.name = "served"});
            struct Stop {
                SyncCloseServer& server;
                const CompleteServiceCollection*& services;
                ~Stop() {
                    services = nullptr;
                    server.shutdown();
                }
            } stop{server, services};
            test::HttpClient client(server.port());
            const test::HttpCall probe{.target = "/api/v1/projects",
                                       .headers = {{"x-session-token", std::string(kSessionToken)}}};
            ASSERT_TRUE(test::wait_until([&] { return client.send(probe).status == 200; }));
            services = &*app.state.services;
            body(server.port());
        });
    }

    test::WebsocketCall call(std::vector<std::pair<std::string, std::string>> headers = {},
                             std::string query = "") const {
        return {.target = std::string(kStreamTarget) + query, .headers = std::move(headers), .timeout = 20s};
    }

    // A project on a fresh repository, opened through the API.
    Json create_project(int port) const {
        const auto repo = folder().path() / "repo";
        test::init_repo(repo);
        test::HttpClient http(port);
        const auto created = http.send({.method = "POST",
                                        .target = "/api/v1/projects/initialize",
                                        .headers = {{"Content-Type", "application/json"},
                                                    {"x-session-token", std::string(kSessionToken)}},
                                        .body = Json{{"projectPath", repo.string()}}.dump()});
        if (created.status != 200) throw std::runtime_error("no project: " + created.body);
        return Json::parse(created.body);
    }

    WebsocketOptions websocket_options;
    std::function<CompleteServiceCollection(ConcurrencyGroup&, const DrovanelSettings&)> services_factory;
    std::shared_ptr<Event> shutdown = std::make_shared<Event>();
    bool has_session_token = false;
    bool allows_anonymous_users = true;
    int max_websocket_streams = 256;
    const CompleteServiceCollection* services = nullptr;
};

// The request ids of the transactions committed while it observes.
class CommittedRequestIds : public CompletedTransactionQueue {
  public:
    void put(CompletedTransaction completed_transaction) override {
        if (!completed_transaction.request_id) return;
        const std::lock_guard lock(mutex_);
        ids_.push_back(*completed_transaction.request_id);
    }
    std::size_t size() {
        const std::lock_guard lock(mutex_);
        return ids_.size();
    }
    std::vector<RequestID> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(ids_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<RequestID> ids_;
};

TEST_P(StreamEverythingTest, RefusesHandshakesBeforeAcceptingThemAndAcceptsTheTokenInEveryPlace) {
    has_session_token = true;
    stream_route_options().stream.git_status_poll_interval = Seconds(0.1);
    // The spawner reads the store every second: quiet, so that only pollers commit.
    services_factory = [](ConcurrencyGroup& group, const DrovanelSettings& settings) {
        CompleteServiceCollection services = get_services(group, settings);
        std::dynamic_pointer_cast<ConcurrentTaskService>(services.task_service)->is_spawner_suppressed = true;
        return services;
    };
    serve([&](int port) {
        // Every accepted connection polls this project, each poll a committed transaction that all
        // observers hear of.
        create_project(port);
        auto committed = std::make_shared<CommittedRequestIds>();
        const auto observation = services->data_model_service->start_observing_user_changes(
            ANONYMOUS_USER_REFERENCE, ANONYMOUS_ORGANIZATION_REFERENCE, committed);
        const std::pair<std::string, std::string> token_header{"x-session-token", std::string(kSessionToken)};
        struct Case {
            std::string name;
            test::WebsocketCall call;
            bool allows_anonymous_users;
            int status;  // 101: accepted
        };
        const std::vector<Case> cases = {
            {"no token", call(), true, 403},
            {"wrong token", call({{"x-session-token", "guess"}}), true, 403},
            {"token by header", call({token_header}), true, 101},
            {"token by query", call({}, "?x-session-token=" + std::string(kSessionToken)), true, 101},
            {"token by cookie", call({{"Cookie", "x-session-token=" + std::string(kSessionToken)}}), true,
             101},
            {"foreign origin", call({token_header, {"Origin", "https://elsewhere.example"}}), true, 403},
            {"bad identity token", call({token_header}, "?jwt=not.a.token"), true, 401},
            {"anonymous users off, no identity token", call({token_header}), false, 401},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            allows_anonymous_users = c.allows_anonymous_users;
            try {
                test::WebsocketClient client(port, c.call);
                EXPECT_EQ(c.status, 101);
                const Json first = read_frame(client);
                EXPECT_FALSE(first["userUpdate"]["userSettings"].is_null());
                // Its pollers' polls are heard.
                EXPECT_TRUE(test::wait_until([&] { return committed->size() > 2; }));
            } catch (const test::WebsocketRefused& refused) {
                EXPECT_EQ(refused.status, c.status);
                // A refused connection starts no stream and polls nothing: over many poll
                // intervals nobody hears of a poll.
                std::this_thread::sleep_for(1s);
                EXPECT_EQ(threads_named("stream_everything_websocket"), 0);
                EXPECT_EQ(committed->take(), std::vector<RequestID>{});
            }
            // An accepted client has left: its connection and its pollers end.
            EXPECT_TRUE(test::wait_until([] { return threads_named("stream_everything_websocket") == 0; }));
            committed->take();
        }
    });
    stream_route_options() = {};
}

TEST_P(StreamEverythingTest, AStreamOverTheCapIsRefusedBeforeItsHandshakeAndOneLeavingFreesItsPlaceAtOnce) {
    max_websocket_streams = 2;
    serve([&](int port) {
        auto first = std::make_unique<test::WebsocketClient>(port, call());
        read_frame(*first);
        test::WebsocketClient second(port, call());
        read_frame(second);
        try {
            test::WebsocketClient over(port, call());
            ADD_FAILURE() << "a stream over the cap was accepted";
        } catch (const test::WebsocketRefused& refused) {
            EXPECT_EQ(refused.status, 503);
        }
        // Bounded wait: a stream thread of the test before may still be on its way out.
        EXPECT_TRUE(test::wait_until([] { return threads_named("stream_everything_websocket") == 2; }, 3s));

        // A client leaving ends its stream and frees its place at once, not at the next keep-alive
        // frame (10 s).
        first->drop();
        EXPECT_TRUE(test::wait_until([] { return threads_named("stream_everything_websocket") == 1; }, 3s));
        test::WebsocketClient next(port, call());
        EXPECT_FALSE(read_frame(next)["userUpdate"]["userSettings"].is_null());
    });
}

TEST_P(StreamEverythingTest, EveryClientGetsTheFullStateThenDeltasThatAddUpToALaterFullState) {
    const auto repo = folder().path() / "repo";
    test::init_repo(repo);
    stream_route_options().stream.batch_wait = {.poll_interval = 100ms, .keep_alive_interval = 500ms};
    serve([&](int port) {
        test::HttpClient http(port);
        const auto created = http.send({.method = "POST",
                                        .target = "/api/v1/projects/initialize",
                                        .headers = {{"Content-Type", "application/json"}},
                                        .body = Json{{"projectPath", repo.string()}}.dump()});
        ASSERT_EQ(created.status, 200) << created.body;
        const Json project = Json::parse(created.body);

        std::vector<std::unique_ptr<test::WebsocketClient>> clients;
        std::vector<test::StreamState> states;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<test::WebsocketClient>(port, call()));
            const Json first = read_frame(*clients.back());
            const Json& user = first["userUpdate"];
            EXPECT_FALSE(user["userSettings"].is_null());
            ASSERT_EQ(user["projects"].size(), 1u);
            EXPECT_EQ(user["projects"][0]["objectId"], project["objectId"]);
            const Json& server_settings = user["settings"];
            ASSERT_TRUE(server_settings.is_object());
            EXPECT_FALSE(server_settings.contains("SESSION_TOKEN"));
            EXPECT_FALSE(server_settings.contains("GITLAB_DEFAULT_TOKEN"));
            EXPECT_FALSE(server_settings.contains("AUTHENTIK_CLIENT_ID"));
            EXPECT_TRUE(first["localRepoInfoByProjectId"].empty());
            EXPECT_TRUE(first["taskViewsByTaskId"].empty());
            test::StreamState state;
            state.merge(first);
            states.push_back(state);
        }
        const Json user_settings = states[0].json["userSettings"];

        // A request starting a task: the task, then its messages, in one transaction.
        const RequestID request_id;
        Task task;
        task.organization_reference =
            OrganizationReference(project["organizationReference"].get<std::string>());
        task.user_reference = UserReference(user_settings["userReference"].get<std::string>());
        task.project_id = ProjectID(project["objectId"].get<std::string>());
        task.input_data = AgentTaskInputsV1{};
        std::vector<std::string> texts = {"first", "second", "third"};
        const Task stored =
            services->data_model_service->run_transaction(request_id, [&](DataModelTransaction& t) {
                Task made = services->task_service->create_task(task, t);
                for (const auto& text : texts) {
                    ChatInputUserMessage message;
                    message.text = text;
                    services->task_service->create_message(message, made.object_id, t);
                }
                return made;
            });
        const std::string task_id = stored.object_id.str();

        for (std::size_t i = 0; i < clients.size(); ++i) {
            SCOPED_TRACE("client " + std::to_string(i));
            bool has_seen_view = false;
            bool is_finished = false;
            while (!is_finished) {
                const Json delta = read_frame(*clients[i]);
                EXPECT_TRUE(delta["userUpdate"]["settings"].is_null());
                if (delta["taskViewsByTaskId"].contains(task_id)) has_seen_view = true;
                for (const auto& id : delta["finishedRequestIds"]) {
                    if (id == request_id.str()) {
                        // The request's writes are in this frame or an earlier one.
                        EXPECT_TRUE(has_seen_view || delta["taskViewsByTaskId"].contains(task_id));
                        is_finished = true;
                    }
                }
                states[i].merge(delta);
            }
        }

        // The run's messages in order, on every client.
        for (const auto& state : states) {
            ASSERT_TRUE(state.json["taskUpdateByTaskId"].contains(task_id));
            std::vector<std::string> seen;
            const Json& update = state.json["taskUpdateByTaskId"][task_id];
            for (const auto& list : {update["chatMessages"], update["queuedChatMessages"]}) {
                for (const auto& message : list) {
                    for (const auto& block : message["content"]) {
                        if (block.contains("text")) seen.push_back(block["text"].get<std::string>());
                    }
                }
            }
            EXPECT_EQ(seen, texts);
        }

        // The run ends by itself here (there is no engine: it fails). The clients are quiet only once
        // its last status has reached them: a frame of other news may come before it.
        std::optional<Task> settled;
        ASSERT_TRUE(test::wait_until(
            [&] {
                settled = services->data_model_service->run_transaction(
                    RequestID(), false, [&](DataModelTransaction& t) {
                        return static_cast<TaskAndDataModelTransaction&>(t).get_task(stored.object_id);
                    });
                return settled && settled->outcome != TaskState::QUEUED &&
                       settled->outcome != TaskState::RUNNING;
            },
            std::chrono::seconds(60)));
        const std::string final_status(enum_text(settled->outcome));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            while (states[i].json["taskViewsByTaskId"][task_id]["taskStatus"] != final_status) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                    << "client " << i << " never heard " << final_status;
                states[i].merge(read_frame(*clients[i]));
            }
        }

        // Once quiet, a new client's full state is what the deltas added up to.
        for (std::size_t i = 0; i < clients.size(); ++i) {
            while (true) {
                const Json delta = read_frame(*clients[i]);
                states[i].merge(delta);
                if (delta["taskViewsByTaskId"].empty() && delta["taskUpdateByTaskId"].empty() &&
                    delta["finishedRequestIds"].empty())
                    break;
            }
        }
        test::WebsocketClient late(port, call());
        test::StreamState late_state;
        late_state.merge(read_frame(late));
        for (const auto& state : states) {
            EXPECT_EQ(state.json["taskViewsByTaskId"], late_state.json["taskViewsByTaskId"]);
            EXPECT_EQ(state.json["projects"], late_state.json["projects"]);
            EXPECT_EQ(state.json["userSettings"], late_state.json["userSettings"]);
        }

        // The server stopping closes every client with 1001 within about a second.
        shutdown->set();
        const auto stopped = std::chrono::steady_clock::now();
        for (auto* client : {clients[0].get(), clients[1].get(), clients[2].get(), &late}) {
            while (client->read_text()) {
            }
            EXPECT_EQ(client->close_code(), 1001);
            EXPECT_EQ(client->close_reason(), "Server is stopping");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
    });
    stream_route_options() = {};
}

TEST_P(StreamEverythingTest, RepositoryInfoComesAfterTheFirstFrameAndThenOnlyOnChange) {
    const auto repo = folder().path() / "repo";
    test::init_repo(repo);
    stream_route_options().stream.git_status_poll_interval = Seconds(0.2);
    serve([&](int port) {
        test::HttpClient http(port);
        const auto created = http.send({.method = "POST",
                                        .target = "/api/v1/projects/initialize",
                                        .headers = {{"Content-Type", "application/json"}},
                                        .body = Json{{"projectPath", repo.string()}}.dump()});
        ASSERT_EQ(created.status, 200) << created.body;
        const std::string project_id = Json::parse(created.body)["objectId"].get<std::string>();

        test::WebsocketClient client(port, call());
        EXPECT_TRUE(read_frame(client)["localRepoInfoByProjectId"].empty());
        int frames_with_info = 0;
        int frames_after = 0;
        const auto started = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - started < 3s) {
            const Json delta = read_frame(client);
            EXPECT_TRUE(delta["userUpdate"]["settings"].is_null());
            if (delta["localRepoInfoByProjectId"].contains(project_id)) {
                ++frames_with_info;
                EXPECT_EQ(delta["localRepoInfoByProjectId"][project_id]["currentBranch"], "main");
            } else if (frames_with_info > 0) {
                ++frames_after;
            }
        }
        // Polled every 0.2 s, the unchanged repository is reported once; the polls go on.
        EXPECT_EQ(frames_with_info, 1);
        EXPECT_GT(frames_after, 3);
    });
    stream_route_options() = {};
}

TEST_P(StreamEverythingTest, AQuietConnectionGetsAnEmptyUpdateEachKeepAliveAndTheSettingsOnlyFirst) {
    stream_route_options().stream.batch_wait = {.poll_interval = 100ms, .keep_alive_interval = 400ms};
    serve([&](int port) {
        test::WebsocketClient client(port, call());
        EXPECT_TRUE(read_frame(client)["userUpdate"]["settings"].is_object());
        const Json empty = json::dump_value(StreamingUpdate{}, {.is_camel_case = true});
        EXPECT_TRUE(empty["userUpdate"]["settings"].is_null());
        // No project, so no poller commits anything. The connection's own start may read the
        // store (the transaction's id follows); then only the keep-alive speaks.
        Json frame = read_frame(client);
        for (int i = 0; i < 3 && frame != empty; ++i) {
            EXPECT_TRUE(frame["userUpdate"]["settings"].is_null());
            EXPECT_TRUE(frame["taskUpdateByTaskId"].empty());
            frame = read_frame(client);
        }
        ASSERT_EQ(frame, empty);
        auto previous = std::chrono::steady_clock::now();
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(read_frame(client), empty);
            const auto now = std::chrono::steady_clock::now();
            // The wait began as the previous frame left, a moment before it was read.
            EXPECT_GE(now - previous, 350ms);
            previous = now;
        }
    });
    stream_route_options() = {};
}

// Fails the first subscription to a user's tasks, as a broken store would, with a text that must
// not reach the client.
class TaskServiceFailingToSubscribeOnce final : public BaseTaskService {
  public:
    using BaseTaskService::BaseTaskService;
    using TaskService::subscribe_to_all_tasks_for_user;
    UserTasksSubscription subscribe_to_all_tasks_for_user(
        const UserReference& user_reference, std::shared_ptr<TaskMessageContainerQueue> queue) override {
        if (!has_failed_.exchange(true)) throw std::runtime_error("cannot read /srv/private/tasks.db");
        return BaseTaskService::subscribe_to_all_tasks_for_user(user_reference, std::move(queue));
    }
    void on_restore_task(const Task&) override {}

  private:
    std::atomic<bool> has_failed_{false};
};

TEST_P(StreamEverythingTest, AFailedSubscriptionSendsTheErrorRecordThenClosesWith1011) {
    services_factory = [](ConcurrencyGroup& group, const DrovanelSettings& settings) {
        CompleteServiceCollection services = get_services(group, settings);
        services.task_service = std::make_shared<TaskServiceFailingToSubscribeOnce>(
            group.make_concurrency_group("failing_task_service"), settings, services.environment_service,
            std::dynamic_pointer_cast<TaskDataModelService>(services.data_model_service),
            services.config_service, services.git_repo_service, services.project_service,
            settings.task_sync_path(), TaskDispatcher{});
        return services;
    };
    test::LogCapture capture;
    serve([&](int port) {
        test::WebsocketClient failing(port, call());
        const auto text = failing.read_text();
        ASSERT_TRUE(text.has_value());
        EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("/srv/private")));
        const Json record = Json::parse(*text);
        EXPECT_TRUE(record.contains("exception"));
        EXPECT_EQ(record["args"], Json::array({"Internal Server Error"}));
        EXPECT_TRUE(record["tracebackDict"].is_null());
        EXPECT_EQ(failing.read_text(), std::nullopt);
        EXPECT_EQ(failing.close_code(), 1011);
        EXPECT_EQ(failing.close_reason(), "Internal Server Error");
        EXPECT_TRUE(capture.wait_for_message("Error in event stream generator", 10s));
        EXPECT_TRUE(test::wait_until([] { return threads_named("stream_everything_websocket") == 0; }));

        // The failure ended that connection only: the next one streams.
        test::WebsocketClient next(port, call());
        EXPECT_FALSE(read_frame(next)["userUpdate"]["userSettings"].is_null());
    });
}

// The index of each context summary in a frame, in order: the number opening its text. (Found in
// the text itself: parsing every frame would make the test client the slowest party.)
std::vector<int> summary_indexes(const std::string& frame) {
    constexpr std::string_view kText = R"("text":")";
    std::vector<int> indexes;
    for (std::size_t at = frame.find(kText); at != std::string::npos; at = frame.find(kText, at + 1)) {
        const std::size_t digits = at + kText.size();
        const std::size_t end = frame.find(' ', digits);
        if (end == std::string::npos || end == digits || end + 1 >= frame.size() || frame[end + 1] != 'p')
            continue;
        indexes.push_back(std::stoi(frame.substr(digits, end - digits)));
    }
    return indexes;
}

TEST_P(StreamEverythingTest, AClientThatStopsReadingIsClosedAfterTheWriteTimeOutWithoutHoldingBackTheOthers) {
    websocket_options = {.write_timeout = 20s, .close_timeout = 30s};
    stream_route_options().stream.git_status_poll_interval = Seconds(0.2);
    test::LogCapture capture;
    serve([&](int port) {
        const Json project = create_project(port);
        test::WebsocketCall slow_call = call();
        slow_call.receive_buffer_bytes = 4096;
        test::WebsocketClient slow(port, slow_call);
        test::WebsocketClient first(port, call());
        test::WebsocketClient second(port, call());
        const Json user_settings = read_frame(slow)["userUpdate"]["userSettings"];
        read_frame(first);
        read_frame(second);
        // Every connection polls the project.
        ASSERT_TRUE(test::wait_until([] { return threads_named("stream_sources") == 3; }));

        Task task;
        task.organization_reference =
            OrganizationReference(project["organizationReference"].get<std::string>());
        task.user_reference = UserReference(user_settings["userReference"].get<std::string>());
        task.project_id = ProjectID(project["objectId"].get<std::string>());
        task.input_data = AgentTaskInputsV1{};
        task.outcome = TaskState::RUNNING;
        constexpr int kMessages = 220;
        const std::string padding(16 * 1024, 'p');
        std::mutex mutex;
        std::map<int, std::chrono::steady_clock::time_point> published_at;
        const auto publish = [&](int index) {
            ContextSummaryMessage message;
            message.content = std::to_string(index) + " " + padding;
            {
                const std::lock_guard lock(mutex);
                published_at[index] = std::chrono::steady_clock::now();
            }
            services->task_service->publish_task_update(task, message);
        };
        // The running task: every connection follows its log.
        publish(0);
        ASSERT_TRUE(test::wait_until([] { return threads_named("task_log_watcher") == 3; }));

        struct Reader {
            std::vector<int> indexes;
            std::chrono::steady_clock::duration longest_delay{};
            std::string failure;
        };
        std::vector<Reader> readers(2);
        std::vector<std::thread> threads;
        for (auto [client, reader] : {std::pair{&first, &readers[0]}, std::pair{&second, &readers[1]}}) {
            threads.emplace_back([&, client, reader] {
                try {
                    while (reader->indexes.empty() || reader->indexes.back() < kMessages - 1) {
                        const auto frame = client->read_text();
                        if (!frame) throw std::runtime_error("the stream closed");
                        const auto now = std::chrono::steady_clock::now();
                        for (const int index : summary_indexes(*frame)) {
                            reader->indexes.push_back(index);
                            const std::lock_guard lock(mutex);
                            reader->longest_delay =
                                std::max(reader->longest_delay, now - published_at.at(index));
                        }
                    }
                } catch (const std::exception& e) {
                    reader->failure = e.what();
                }
            });
        }
        for (int index = 1; index < kMessages; ++index) {
            publish(index);
            std::this_thread::sleep_for(12ms);
        }
        for (auto& thread : threads) thread.join();
        std::vector<int> all(kMessages);
        for (int index = 0; index < kMessages; ++index) all[index] = index;
        for (const Reader& reader : readers) {
            EXPECT_EQ(reader.failure, "");
            EXPECT_EQ(reader.indexes, all);
            // Held back by the slow client, a frame would wait for its write time-out; half of it
            // leaves room for a loaded sanitised run (0.1-0.2 s idle, 6 s seen under a full CI).
            EXPECT_LT(reader.longest_delay, 10s);
        }

        // The slow client is given up once its frame is not written in time; reading again, it
        // finds the frames the server had written, then the close.
        ASSERT_TRUE(capture.wait_for_message("does not keep up", 60s));
        std::vector<int> slow_indexes;
        while (const auto text = slow.read_text()) {
            for (const int index : summary_indexes(*text)) slow_indexes.push_back(index);
        }
        EXPECT_EQ(slow.close_code(), 1013);
        EXPECT_EQ(slow.close_reason(), "Client too slow");
        EXPECT_LT(slow_indexes.size(), all.size());
        EXPECT_TRUE(std::equal(slow_indexes.begin(), slow_indexes.end(), all.begin()));
        // Its connection ends, its log watcher and pollers with it; the others stream on.
        EXPECT_TRUE(test::wait_until([] {
            return threads_named("stream_everything_websocket") == 2 &&
                   threads_named("stream_sources") == 2 && threads_named("task_log_watcher") == 2;
        }));
        EXPECT_NO_THROW(read_frame(first));
        EXPECT_NO_THROW(read_frame(second));
    });
    stream_route_options() = {};
}

// Streams come and go while another thread commits: every commit is delivered to every stream's
// observer after the data model let go of its lock, so a stream ending meanwhile must not leave its
// observer writing into freed memory. The delivery is the same on every backend: one is enough.
class StreamChurnTest : public StreamEverythingTest {};

TEST_P(StreamChurnTest, SurvivesStreamsComingAndGoingWhileTransactionsCommit) {
    stream_route_options().stream.batch_wait = {.poll_interval = 50ms, .keep_alive_interval = 500ms};
    serve([&](int port) {
        std::atomic<bool> is_committing = true;
        // Paced, so that the handshakes' own transactions get their turn.
        std::thread committer([&] {
            while (is_committing.load()) {
                services->data_model_service->run_transaction(RequestID(), [](auto&) {});
                std::this_thread::sleep_for(20ms);
            }
        });
        struct Joined {
            std::atomic<bool>& is_committing;
            std::thread& committer;
            ~Joined() {
                is_committing.store(false);
                committer.join();
            }
        } joined{is_committing, committer};
        const auto open_and_read_first = [&] {
            auto client = std::make_unique<test::WebsocketClient>(port, call());
            read_frame(*client);
            return client;
        };
        // `count` clients opened side by side, each past its first frame.
        const auto open_many = [&](int count) {
            std::vector<std::unique_ptr<test::WebsocketClient>> clients(static_cast<std::size_t>(count));
            std::vector<std::thread> openers;
            for (auto& client : clients) {
                openers.emplace_back([&] { EXPECT_NO_THROW(client = open_and_read_first()); });
            }
            for (auto& opener : openers) opener.join();
            return clients;
        };

        struct Case {
            std::string name;
            std::function<void()> churn;
        };
        const std::vector<Case> cases = {
            // Every handshake commits, and each commit is a frame for every open stream: five rounds
            // keep the cost in bounds and met the fault in every run.
            {"50 streams at once, then all closed, 5 rounds",
             [&] {
                 for (int round = 0; round < 5; ++round) open_many(50);
             }},
            {"one steady stream while another reconnects 300 times",
             [&] {
                 auto steady = open_and_read_first();
                 for (int i = 0; i < 300; ++i) {
                     open_and_read_first();
                     // The steady one streams on: every commit reaches it.
                     read_frame(*steady);
                 }
             }},
            {"streams dropped while their deltas are being written",
             [&] {
                 for (int round = 0; round < 5; ++round) {
                     for (auto& client : open_many(20)) {
                         if (client == nullptr) continue;
                         read_frame(*client);
                         client->drop();
                     }
                 }
             }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            c.churn();
            EXPECT_EQ(test::HttpClient(port).send({.target = "/api/v1/projects"}).status, 200);
            EXPECT_TRUE(test::wait_until([] { return threads_named("stream_everything_websocket") == 0; }));
        }
    });
    stream_route_options() = {};
}

INSTANTIATE_TEST_SUITE_P(Backends, StreamChurnTest, ::testing::Values(test::DatabaseBackend::SQLITE_FILE),
                         test::database_backend_name);

INSTANTIATE_TEST_SUITE_P(Backends, StreamEverythingTest, test::kConcurrentDatabaseBackends,
                         test::database_backend_name);

}  // namespace stream_everything_itest
}  // namespace drovanel::web
