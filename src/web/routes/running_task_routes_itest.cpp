// The Pairing Mode and interrupt routes against a real run: the whole server on a SQLite file or
// PostgreSQL, one task started through the task route and run on the test engine by the real Claude
// Code program, whose model stand-in holds its reply so that the agent stays busy, paired with the
// user's repository by the real local sync service.

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/models/json.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/task_service/task_service.hpp"
#include "test_support/engine_runs.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_client.hpp"
#include "test_support/model_stand_in.hpp"
#include "test_support/served_runs.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace drovanel::web {
namespace running_task_routes_itest {

using namespace std::chrono_literals;

constexpr std::string_view kSessionToken = "interrupt-route-token";
// The stand-in holds its reply until this file exists in the container: the agent stays busy.
constexpr std::string_view kNeverReleased = "/tmp/never-released";

class RunningTaskRoutesTest : public test::ServedRunTest {
  protected:
    void SetUp() override {
        test::ServedRunTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_FALSE(test::test_agents_image().empty()) << "DROVANEL_TEST_AGENTS_IMAGE is unset";
        test::init_repo(repo_);
        test::commit_container_definition(repo_, test::test_agents_image(), "agents image");
        // A branch of the user's own with other files: checking it out while paired changes the tree.
        test::git(repo_, {"checkout", "-q", "-b", "own-work"});
        test::write_text(repo_ / "own.txt", "the user's own work\n");
        test::git(repo_, {"add", "own.txt"});
        test::git(repo_, {"commit", "-q", "-m", "own work"});
        test::git(repo_, {"checkout", "-q", "main"});
        using namespace test::stand_in;
        nlohmann::ordered_json held = reply(nlohmann::ordered_json::array({text("Never said.")}));
        held["hold_until"] = std::string(kNeverReleased);
        test::write_text(replies_ / "task_0.llm_cache_db",
                         nlohmann::ordered_json{{"replies", nlohmann::ordered_json::array({held})}}.dump());
        start_served();
    }

    DrovanelSettings settings() const override {
        DrovanelSettings settings = test::ServedRunTest::settings();
        settings.SESSION_TOKEN = Secret(std::string(kSessionToken));
        return settings;
    }

    test::HttpReply send(const std::string& method, const std::string& target, const std::string& body = "") {
        test::HttpCall call{.method = method, .target = target, .body = body};
        call.headers.emplace_back("x-session-token", std::string(kSessionToken));
        if (!body.empty()) call.headers.emplace_back("Content-Type", "application/json");
        return test::HttpClient(served_.port(), 120s).send(call);
    }

    json::Json global_sync_state() {
        const test::HttpReply reply = send("GET", "/api/sync/global_singleton_state");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse_text(reply.body, "reply");
    }
};

// While the agent is mid-answer: its task is paired (a second enable is refused without waiting for
// a database whose write lock another connection holds), the app-wide state shows the pairing
// active and then paused by the user's checkout of another branch, and unpaired; an interrupt is
// answered once the agent has acknowledged it, and the held answer is never stored; archiving the
// paired task ends its pairing first.
TEST_P(RunningTaskRoutesTest, PairingAndInterruptingABusyAgent) {
    const ProjectID project_id = served_.services().data_model_service->run_transaction(
        RequestID(), [&](DataModelTransaction& t) { return t.get_projects().front().object_id; });
    const std::string tasks = "/api/v1/projects/" + project_id.str() + "/tasks";
    const test::HttpReply started =
        send("POST", tasks,
             R"({"prompt":"Work for a long time","model":"CLAUDE-4-SONNET","sourceBranch":"main"})");
    ASSERT_EQ(started.status, 200) << started.body;
    const TaskID task_id(json::parse_text(started.body, "reply").at("id").get<std::string>());
    ASSERT_TRUE(wait_for_model_request(task_id, "Work for a long time")) << "the model was not asked";
    const std::string branch = state_of(task_id).branch_name.value_or("");
    ASSERT_FALSE(branch.empty());

    const std::string sync = "/api/sync/projects/" + project_id.str() + "/tasks/" + task_id.str();
    const test::HttpReply enabled = send("POST", sync + "/enable");
    ASSERT_EQ(enabled.status, 200) << enabled.body;
    EXPECT_EQ(test::git_line(repo_, {"rev-parse", "--abbrev-ref", "HEAD"}), branch);
    const json::Json active = global_sync_state();
    EXPECT_EQ(active.value("projectPath", ""), repo_.string()) << active.dump();
    EXPECT_EQ(active["syncedTask"].value("id", ""), task_id.str());
    EXPECT_EQ(active["syncedTask"]["sync"].value("status", ""), "ACTIVE") << active.dump();

    {
        std::promise<void> held;
        std::promise<void> release;
        std::future<void> writer = std::async(std::launch::async, [&] {
            served_.services().data_model_service->run_transaction(RequestID(), [&](DataModelTransaction& t) {
                t.lock_for_writing();
                held.set_value();
                release.get_future().wait();
            });
        });
        held.get_future().wait();
        const auto asked = std::chrono::steady_clock::now();
        const test::HttpReply again = send("POST", sync + "/enable");
        const auto took = std::chrono::steady_clock::now() - asked;
        release.set_value();
        writer.get();
        EXPECT_EQ(again.status, 409);
        const std::string refusal =
            json::Json{{"detail", "Task '" + task_id.str() + "' is already synced"}}.dump();
        EXPECT_EQ(again.body, refusal);
        EXPECT_LT(took, 5s) << "the refusal waited for the database";
    }

    test::git(repo_, {"checkout", "-q", "own-work"});
    json::Json paused;
    EXPECT_TRUE(test::wait_until(
        [&] {
            paused = global_sync_state();
            // The status may turn before the paused update (which carries the notices) is sent.
            const json::Json& state = paused["syncedTask"]["sync"];
            return state.value("status", "") == "PAUSED" &&
                   !state.value("notices", json::Json::array()).empty();
        },
        60s))
        << paused.dump();
    const json::Json& notices = paused["syncedTask"]["sync"]["notices"];
    EXPECT_EQ(notices.empty() ? "" : notices[0].value("objectType", ""), "LocalSyncNoticeOfPause")
        << paused.dump();

    const test::HttpReply disabled = send("POST", sync + "/disable");
    EXPECT_EQ(disabled.status, 200) << disabled.body;
    EXPECT_TRUE(global_sync_state().is_null());

    const test::HttpReply interrupted = send("POST", tasks + "/" + task_id.str() + "/interrupt");
    EXPECT_EQ(interrupted.status, 200) << interrupted.body;
    EXPECT_EQ(interrupted.body, "null");
    EXPECT_TRUE(test::response_texts(stored(task_id)).empty());

    // Archiving the paired task ends the pairing first: the user's repository is back on the branch
    // it was on before.
    const test::HttpReply paired = send("POST", sync + "/enable");
    ASSERT_EQ(paired.status, 200) << paired.body;
    EXPECT_EQ(test::git_line(repo_, {"rev-parse", "--abbrev-ref", "HEAD"}), branch);
    const test::HttpReply archived =
        send("PATCH", tasks + "/" + task_id.str() + "/archive", R"({"isArchived":true})");
    EXPECT_EQ(archived.status, 200) << archived.body;
    EXPECT_TRUE(global_sync_state().is_null());
    EXPECT_EQ(test::git_line(repo_, {"rev-parse", "--abbrev-ref", "HEAD"}), "own-work");
}

INSTANTIATE_TEST_SUITE_P(Backends, RunningTaskRoutesTest, test::kConcurrentDatabaseBackends,
                         test::database_backend_name);

}  // namespace running_task_routes_itest
}  // namespace drovanel::web
