// The websocket stream through a real server over a SQLite file: the handshake's refusals, the full
// state then deltas on several connections, and the endings.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/concurrency/concurrency_group.hpp"
#include "core/models/json.hpp"
#include "interfaces/messages/message_types.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_client.hpp"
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

class StreamEverythingTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test::use_temporary_data_folder();
        test::isolate_git_config();
    }

    DrovanelSettings settings() const {
        DrovanelSettings settings;
        settings.DATABASE_URL = "sqlite:///" + (folder.path() / "database.db").string();
        settings.TASK_SYNC_DIR = (folder.path() / "task_sync").string();
        settings.LOG_PATH = (folder.path() / "logs").string();
        settings.TELVO_GATEWAY_BASE_URL = "";
        settings.DOCKER_PROVIDER_ENABLED = false;
        settings.GITLAB_DEFAULT_TOKEN = Secret("gitlab-secret");
        if (has_session_token) settings.SESSION_TOKEN = Secret(std::string(kSessionToken));
        settings.ALLOW_ANONYMOUS_USERS = allows_anonymous_users;
        return settings;
    }

    // Serves the real route table until `body` returns.
    void serve(const std::function<void(int port)>& body) {
        App app("Drovanel V1 API");
        app.providers.get_settings = [this] { return settings(); };
        app.providers.shutdown_event = [event = shutdown] { return event; };
        app.providers.get_resource_root = [root = folder.path() / "resources"] { return root; };
        SyncCloseServer server(app, routes_in_match_order(), {.handler_threads = 8},
                               {.cors_frontend_port = 5173});
        ConcurrencyGroup group("stream_everything_itest");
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

    test::TempDir folder;
    std::shared_ptr<Event> shutdown = std::make_shared<Event>();
    bool has_session_token = false;
    bool allows_anonymous_users = true;
    const CompleteServiceCollection* services = nullptr;
};

TEST_F(StreamEverythingTest, RefusesHandshakesBeforeAcceptingThemAndAcceptsTheTokenInEveryPlace) {
    has_session_token = true;
    serve([&](int port) {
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
            } catch (const test::WebsocketRefused& refused) {
                EXPECT_EQ(refused.status, c.status);
            }
        }
    });
}

TEST_F(StreamEverythingTest, EveryClientGetsTheFullStateThenDeltasThatAddUpToALaterFullState) {
    const auto repo = folder.path() / "repo";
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

TEST_F(StreamEverythingTest, RepositoryInfoComesAfterTheFirstFrameAndThenOnlyOnChange) {
    const auto repo = folder.path() / "repo";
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

}  // namespace stream_everything_itest
}  // namespace drovanel::web
