// A task started and forked through the routes runs for real while websocket clients watch: the
// whole server on a SQLite file or PostgreSQL, its services on the test engine, the real Claude Code
// program in the integration-test mode with the control plane's model stand-in replaying scripted
// replies. One run per backend carries every check: what the clients receive and in which order,
// a client that reconnects mid-run, a client that connects at the end, and a fork of the run.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/models/json.hpp"
#include "core/processes/running_process.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/task_service/task_service.hpp"
#include "test_support/control_plane.hpp"
#include "test_support/engine_runs.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_client.hpp"
#include "test_support/model_stand_in.hpp"
#include "test_support/served_runs.hpp"
#include "test_support/stream_state.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"
#include "test_support/websocket_client.hpp"
#include "web/auth/user_session.hpp"

namespace drovanel::web {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test::all_of;

constexpr std::string_view kHeldReplyRelease = "/tmp/release-first";

test::WebsocketCall stream_call() {
    return {.target = "/api/v1/stream/ws", .timeout = 30s, .is_read_ahead = true};
}

// The parts of a task's merged update that a reconnecting client must get again: its chat.
Json chat_of(const test::StreamState& state, const std::string& task_id) {
    const Json& update = state.json["taskUpdateByTaskId"].value(task_id, Json::object());
    return {{"chatMessages", update.value("chatMessages", Json::array())},
            {"inProgressChatMessage", update.value("inProgressChatMessage", Json())},
            {"queuedChatMessages", update.value("queuedChatMessages", Json::array())}};
}

// The texts of a merged chat, the queued messages after it.
std::vector<std::string> chat_texts(const test::StreamState& state, const std::string& task_id) {
    const Json chat = chat_of(state, task_id);
    std::vector<std::string> texts;
    for (const auto& list : {chat["chatMessages"], chat["queuedChatMessages"]}) {
        for (const auto& message : list) {
            for (const auto& block : message["content"]) {
                if (block.contains("text")) texts.push_back(block["text"].get<std::string>());
            }
        }
    }
    return texts;
}

class TaskRunsEndToEndTest : public test::ServedRunTest {
  protected:
    void SetUp() override {
        test::ServedRunTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_FALSE(test::test_agents_image().empty()) << "DROVANEL_TEST_AGENTS_IMAGE is unset";
        test::init_repo(repo_);
        test::commit_container_definition(repo_, test::test_agents_image(), "agents image");
        // The parent's answer waits for a file in its container, so that the test can act mid-run;
        // the fork, the second agent task stored, answers at once.
        using namespace test::stand_in;
        nlohmann::ordered_json held = reply(nlohmann::ordered_json::array({text("The parent's answer.")}));
        held["hold_until"] = std::string(kHeldReplyRelease);
        test::write_text(replies_ / "task_0.llm_cache_db",
                         nlohmann::ordered_json{{"replies", nlohmann::ordered_json::array({held})}}.dump());
        test::write_text(replies_ / "task_1.llm_cache_db",
                         nlohmann::ordered_json{
                             {"replies", nlohmann::ordered_json::array({reply(
                                             nlohmann::ordered_json::array({text("The child's answer.")}))})}}
                             .dump());
        start_served();
    }

    test::HttpReply post(const std::string& target, const Json& body,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
        headers.emplace_back("Content-Type", "application/json");
        return test::HttpClient(served_.port(), 60s)
            .send({.method = "POST", .target = target, .headers = std::move(headers), .body = body.dump()});
    }

    // Reads `client`'s frames into `state` until a fresh one (not one that had arrived already)
    // changes none of `task_ids`' views and updates: it was built when nothing about them was left to
    // send, so what the client holds is what the server holds.
    static void read_until_quiet(test::WebsocketClient& client, test::StreamState& state,
                                 const std::vector<std::string>& task_ids) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (true) {
            const auto asked = std::chrono::steady_clock::now();
            if (asked > deadline) throw std::runtime_error("the stream did not settle within 60 s");
            const Json frame = test::read_frame(client);
            const bool is_fresh = std::chrono::steady_clock::now() - asked > 300ms;
            state.merge(frame);
            bool is_quiet = true;
            for (const std::string& id : task_ids) {
                if (frame["taskViewsByTaskId"].contains(id) || frame["taskUpdateByTaskId"].contains(id))
                    is_quiet = false;
            }
            if (is_fresh && is_quiet) return;
        }
    }
};

TEST_P(TaskRunsEndToEndTest, ClientsFollowAStartedRunAReconnectAndAForkOfIt) {
    const ProjectID project_id = services().data_model_service->run_transaction(
        RequestID(), [&](DataModelTransaction& t) { return t.get_projects().front().object_id; });
    const std::string project_path = "/api/v1/projects/" + project_id.str();

    std::vector<std::unique_ptr<test::WebsocketClient>> clients;
    std::vector<test::StreamState> states(3);
    for (test::StreamState& state : states) {
        clients.push_back(std::make_unique<test::WebsocketClient>(served_.port(), stream_call()));
        state.merge(test::read_frame(*clients.back()));
    }

    // The start, with the request's id: every client sees the new view, then the id, and the
    // run's messages in order.
    const RequestID request_id;
    const auto started =
        post(project_path + "/tasks",
             {{"prompt", "Say the first thing"}, {"model", "CLAUDE-4-SONNET"}, {"sourceBranch", "main"}},
             {{std::string(kRequestIdHeader), request_id.str()}});
    ASSERT_EQ(started.status, 200) << started.body;
    const TaskID parent(json::parse_text(started.body, "reply").at("id").get<std::string>());
    const std::string parent_id = parent.str();
    // The request commits more than one transaction, so its id may come before the task does; its
    // writing transaction's comes with or after the task's view and first message.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        bool has_task = false;
        bool is_finished = false;
        // Frames keep coming (every poll of the repository is one): the wait for the id is bounded.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!is_finished) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "no frame with the request's id came with or after the task";
            const Json frame = test::read_frame(*clients[i]);
            states[i].merge(frame);
            has_task = states[i].json["taskViewsByTaskId"].contains(parent_id) &&
                       !chat_texts(states[i], parent_id).empty();
            for (const auto& id : frame["finishedRequestIds"])
                is_finished = is_finished || (has_task && id == request_id.str());
        }
        EXPECT_EQ(chat_texts(states[i], parent_id), std::vector<std::string>{"Say the first thing"});
    }

    // Mid-run (the model holds its reply): a client that reconnects gets, in its first frame, what
    // a client that stayed connected has merged.
    const std::optional<std::string> container = wait_for_model_request(parent, "Say the first thing");
    ASSERT_TRUE(container) << "the model was not asked";
    // The request's own messages may still be on their way when the model is asked: the run has
    // settled once the user's message left the queue for the chat.
    while (chat_of(states[0], parent_id)["chatMessages"].empty())
        states[0].merge(test::read_frame(*clients[0]));
    read_until_quiet(*clients[0], states[0], {parent_id});
    clients[2]->drop();
    clients[2] = std::make_unique<test::WebsocketClient>(served_.port(), stream_call());
    states[2] = test::StreamState();
    states[2].merge(test::read_frame(*clients[2]));
    read_until_quiet(*clients[0], states[0], {parent_id});
    EXPECT_EQ(states[2].json["taskViewsByTaskId"], states[0].json["taskViewsByTaskId"]);
    EXPECT_EQ(chat_of(states[2], parent_id), chat_of(states[0], parent_id));

    // The answer: the stand-in's reply stored as the agent's, the turn snapshotted.
    test::run_in_container(*container, "touch " + std::string(kHeldReplyRelease));
    // A turn is done once its chat's last snapshot is settled.
    const auto is_settled = [&](const TaskID& task_id, const std::string& chat_text) {
        std::optional<AgentMessageID> chat_id;
        std::optional<AgentSnapshotRunnerMessage> last;
        for (const AnyMessage& message : stored(task_id)) {
            const auto* chat = message.get_if<ChatInputUserMessage>();
            if (chat != nullptr && chat->text == chat_text) chat_id = chat->message_id;
            const auto* snapshot = message.get_if<AgentSnapshotRunnerMessage>();
            if (snapshot != nullptr && chat_id && snapshot->for_user_message_id == *chat_id) last = *snapshot;
        }
        return last && last->is_settled;
    };
    ASSERT_TRUE(wait_for(parent, [&] { return is_settled(parent, "Say the first thing"); }));
    const std::vector<AnyMessage> parent_messages = stored(parent);
    EXPECT_EQ(test::response_texts(parent_messages), std::vector<std::string>{"The parent's answer."});
    const auto snapshots = all_of<AgentSnapshotRunnerMessage>(parent_messages);
    ASSERT_TRUE(snapshots.back().image);
    const auto* snapshot_image = std::get_if<LocalDockerImage>(&*snapshots.back().image);
    ASSERT_NE(snapshot_image, nullptr);

    // The fork at the first chat starts its container from the parent's snapshot image.
    const auto chats = all_of<ChatInputUserMessage>(parent_messages);
    ASSERT_EQ(chats.size(), 1u);
    const auto forked =
        post(project_path + "/tasks/" + parent_id + "/fork", {{"chatMessageId", chats[0].message_id.str()},
                                                              {"prompt", "Say the child's thing"},
                                                              {"model", "CLAUDE-4-SONNET"}});
    ASSERT_EQ(forked.status, 200) << forked.body;
    const TaskID child(json::parse_text(forked.body, "reply").at("id").get<std::string>());
    EXPECT_EQ(state_of(child).image, snapshots.back().image);
    const std::optional<std::string> child_container = wait_for_model_request(child, "Say the child's thing");
    ASSERT_TRUE(child_container) << "the child's model was not asked";
    const auto inspected = run_blocking({"docker", "inspect", "--format", "{{.Image}}", *child_container},
                                        {.is_checked = false, .timeout = Seconds{60.0}});
    EXPECT_EQ(inspected.stdout, snapshot_image->image_id.str() + "\n");
    ASSERT_TRUE(wait_for(child, [&] { return is_settled(child, "Say the child's thing"); }));
    EXPECT_EQ(test::response_texts(stored(child)),
              (std::vector<std::string>{"The parent's answer.", "The child's answer."}));

    // With both runs settled, every client's merged deltas come to the full state of a client that
    // connects now. A connection's sources send on their own (a repository poll may come before a
    // task's last delta under load), so each client reads until it holds that state or a minute has
    // passed.
    const std::vector<std::string> task_ids{parent_id, child.str()};
    test::WebsocketClient late(served_.port(), stream_call());
    test::StreamState late_state;
    late_state.merge(test::read_frame(late));
    const auto holds_late_state = [&](const test::StreamState& state) {
        bool is_same = state.json["taskViewsByTaskId"] == late_state.json["taskViewsByTaskId"];
        for (const std::string& id : task_ids)
            is_same = is_same && chat_of(state, id) == chat_of(late_state, id);
        return is_same;
    };
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!holds_late_state(states[i]) && std::chrono::steady_clock::now() < deadline)
            states[i].merge(test::read_frame(*clients[i]));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_EQ(chat_texts(states[i], parent_id),
                  (std::vector<std::string>{"Say the first thing", "The parent's answer."}));
        EXPECT_EQ(states[i].json["taskViewsByTaskId"], late_state.json["taskViewsByTaskId"]);
        for (const std::string& id : task_ids)
            EXPECT_EQ(chat_of(states[i], id), chat_of(late_state, id)) << id;
        EXPECT_EQ(states[i].json["projects"], late_state.json["projects"]);
        EXPECT_EQ(states[i].json["userSettings"], late_state.json["userSettings"]);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, TaskRunsEndToEndTest, test::kConcurrentDatabaseBackends,
                         test::database_backend_name);

}  // namespace
}  // namespace drovanel::web
