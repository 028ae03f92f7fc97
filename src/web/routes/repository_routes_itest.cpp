// The repository, artifact, sync, interrupt, clean-up and health routes through a real server on a
// SQLite file or PostgreSQL, with the session token, over real git repositories. Pairing Mode is a
// scripted service here: these tests are about how the routes map what it says.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/version.hpp"
#include "core/errors/errors.hpp"
#include "core/models/json.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/local_sync/local_sync_errors.hpp"
#include "services/local_sync/local_sync_service.hpp"
#include "services/task_service/task_service.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_client.hpp"
#include "test_support/served_app.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"
#include "web/auth/user_session.hpp"
#include "web/routes/repository_routes.hpp"
#include "web/routes/task_message_routes.hpp"
#include "web/routes/task_routes.hpp"

namespace drovanel::web {
namespace repository_routes_itest {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kSessionToken = "repository-routes-token";
constexpr std::string_view kSupportUrl = "https://support.example.invalid/pairing";

// What the scripted Pairing Mode does; the test sets it between requests.
struct ScriptedSync {
    std::mutex mutex;
    std::set<TaskID> synced;
    // Run inside the route's transaction; may throw what the real service throws.
    std::function<void(const TaskID&, DataModelTransaction&)> on_sync;
    std::function<void(const TaskID&, DataModelTransaction&)> on_unsync;
    std::optional<LocalSyncSessionState> state;
    std::vector<TaskID> sync_calls;
    std::vector<TaskID> unsync_calls;
};

class ScriptedLocalSyncService final : public LocalSyncService {
  public:
    ScriptedLocalSyncService(std::shared_ptr<ConcurrencyGroup> group, std::shared_ptr<ScriptedSync> script)
        : LocalSyncService(std::move(group)), script_(std::move(script)) {}

    std::optional<LocalSyncSessionState> get_session_state() override {
        const std::lock_guard lock(script_->mutex);
        return script_->state;
    }
    void sync_to_task(const TaskID& task_id, DataModelTransaction& transaction,
                      const std::optional<Task>&) override {
        std::function<void(const TaskID&, DataModelTransaction&)> action;
        {
            const std::lock_guard lock(script_->mutex);
            script_->sync_calls.push_back(task_id);
            action = script_->on_sync;
        }
        if (action) action(task_id, transaction);
    }
    void unsync_from_task(const TaskID& task_id, DataModelTransaction& transaction) override {
        std::function<void(const TaskID&, DataModelTransaction&)> action;
        {
            const std::lock_guard lock(script_->mutex);
            script_->unsync_calls.push_back(task_id);
            action = script_->on_unsync;
        }
        if (action) action(task_id, transaction);
    }
    void cleanup_current_sync(DataModelTransaction&) override {}
    bool is_task_synced(const TaskID& task_id) override {
        const std::lock_guard lock(script_->mutex);
        return script_->synced.count(task_id) != 0;
    }

  private:
    std::shared_ptr<ScriptedSync> script_;
};

json::Json parsed(const test::HttpReply& reply) {
    return json::parse_text(reply.body, "reply");
}

std::string detail_of(std::string_view text) {
    return json::Json{{"detail", text}}.dump();
}

class RepositoryRoutesTest : public test::DatabaseTest {
  protected:
    static void SetUpTestSuite() {
        test::use_temporary_data_folder();
        test::isolate_git_config();
        // The Docker statistics command fails: no engine answers there.
        docker_host = std::make_unique<test::ScopedEnvironment>(
            std::initializer_list<std::pair<std::string, std::string>>{
                {"DOCKER_HOST", "unix:///nonexistent/repository-routes-docker.sock"}});
    }
    static void TearDownTestSuite() { docker_host.reset(); }

    void SetUp() override {
        test::DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        test::init_repo(repo);
        served.app.providers.services_factory = [script = script](ConcurrencyGroup& group,
                                                                  const DrovanelSettings& settings) {
            CompleteServiceCollection services = Providers::defaults().services_factory(group, settings);
            services.local_sync_service = std::make_shared<ScriptedLocalSyncService>(
                group.make_concurrency_group("local_sync_service"), script);
            return services;
        };
        served.start(repo);
        services = &served.services();
        // A stored copy of the project that was never activated: no runner takes its tasks and no
        // monitor marks its folder.
        project = services->data_model_service->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            Project quiet = t.get_projects().front();
            quiet.object_id = ProjectID();
            return t.upsert_project(quiet);
        });
    }

    void TearDown() override {
        set_message_wait_limits({});
        served.stop();
        test::DatabaseTest::TearDown();
    }

    DrovanelSettings settings() const {
        DrovanelSettings settings;
        settings.DATABASE_URL = url();
        settings.TASK_SYNC_DIR = task_sync.string();
        settings.LOG_PATH = (files.path() / "logs").string();
        settings.TELVO_GATEWAY_BASE_URL = "";
        settings.DOCKER_PROVIDER_ENABLED = false;
        settings.SESSION_TOKEN = Secret(std::string(kSessionToken));
        settings.COMMUNITY_SUPPORT_URL = std::string(kSupportUrl);
        settings.TESTING.INTEGRATION_ENABLED = is_integration_enabled;
        return settings;
    }

    test::HttpReply send(const std::string& method, const std::string& target, bool is_token_sent = true) {
        test::HttpClient client(served.port(), 60s);
        test::HttpCall call{.method = method, .target = target};
        if (is_token_sent) call.headers.emplace_back("x-session-token", std::string(kSessionToken));
        return client.send(call);
    }

    std::string project_path(const ProjectID& id) const { return "/api/v1/projects/" + id.str(); }
    std::string task_path(const TaskID& id) const {
        return project_path(project.object_id) + "/tasks/" + id.str();
    }
    std::string sync_path(const TaskID& id) const {
        return "/api/sync/projects/" + project.object_id.str() + "/tasks/" + id.str();
    }

    Project store_project(Project stored) {
        return services->data_model_service->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { return t.upsert_project(stored); });
    }

    Task store_task(std::optional<TaskStateTypes> state = AgentTaskStateV1{},
                    TaskState outcome = TaskState::RUNNING) {
        AgentTaskInputsV1 inputs;
        inputs.agent_config = ClaudeCodeSDKAgentConfig{};
        inputs.image_config = LocalDevcontainerImageConfig{.devcontainer_json_path = "devcontainer.json"};
        inputs.git_hash = "0000000";
        inputs.initial_branch = "main";
        Task task;
        task.organization_reference = project.organization_reference;
        task.user_reference = UserReference("user-test");
        task.project_id = project.object_id;
        task.input_data = inputs;
        task.current_state = std::move(state);
        task.outcome = outcome;
        return services->data_model_service->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { return task_transaction(t).upsert_task(task); });
    }

    UserSession anonymous_session() const {
        return authenticate_anonymous(*services->data_model_service, RequestID());
    }

    static inline std::unique_ptr<test::ScopedEnvironment> docker_host;

    test::TempDir files;
    std::filesystem::path repo = files.path() / "repo";
    std::filesystem::path task_sync = files.path() / "task_sync";
    bool is_integration_enabled = false;
    std::shared_ptr<ScriptedSync> script = std::make_shared<ScriptedSync>();
    test::ServedApp served{[this] { return settings(); }};
    const CompleteServiceCollection* services = nullptr;
    Project project;
};

struct RouteCase {
    std::string name;
    std::string method;
    std::string target;
    int status;
    std::string body;  // the whole body; empty for a validation answer (a list of issues)
};

void check_cases(const std::function<test::HttpReply(const std::string&, const std::string&)>& send,
                 const std::vector<RouteCase>& cases) {
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const test::HttpReply reply = send(row.method, row.target);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        if (row.body.empty()) {
            EXPECT_TRUE(parsed(reply).at("detail").is_array()) << reply.body;
        } else {
            EXPECT_EQ(reply.body, row.body);
        }
    }
}

// Folders first (each with "/"), then tracked and untracked files, filtered by a query in any case;
// a project of another organisation is refused, a missing query is invalid input.
TEST_P(RepositoryRoutesTest, FilesAndFoldersListFoldersFirstThenFilesMatchingTheQueryInAnyCase) {
    test::write_text(repo / "src" / "Main.cpp", "int main() {}\n");
    test::write_text(repo / "src" / "deep" / "MAINTAINERS", "me\n");
    test::write_text(repo / "docs" / "guide.md", "read me\n");
    test::git(repo, {"add", "-A"});
    test::git(repo, {"commit", "-q", "-m", "tree"});
    test::write_text(repo / "notes-main.txt", "untracked\n");
    test::write_text(repo / "build" / "out.o", "untracked in a new folder\n");
    Project foreign = project;
    foreign.object_id = ProjectID();
    foreign.organization_reference = OrganizationReference("another-organisation");
    foreign = store_project(foreign);
    const std::string files_of = project_path(project.object_id) + "/files_and_folders";
    const auto list = [](std::vector<std::string> names) { return json::Json(names).dump(); };
    check_cases(
        [this](const std::string& m, const std::string& t) { return send(m, t); },
        {
            {"empty query", "GET", files_of + "?query=", 200,
             list({"docs/", "src/", "src/deep/", "build/out.o", "notes-main.txt", "README.md",
                   "docs/guide.md", "src/Main.cpp", "src/deep/MAINTAINERS"})},
            {"mixed-case query", "GET", files_of + "?query=mAiN", 200,
             list({"notes-main.txt", "src/Main.cpp", "src/deep/MAINTAINERS"})},
            {"query matching a folder", "GET", files_of + "?query=DEEP", 200,
             list({"src/deep/", "src/deep/MAINTAINERS"})},
            {"nothing matches", "GET", files_of + "?query=zzz", 200, "[]"},
            {"missing query", "GET", files_of, 422, detail_of("Missing query parameter: query")},
            {"unknown project", "GET", project_path(ProjectID()) + "/files_and_folders?query=", 404,
             detail_of("Project not found")},
            {"another organisation's project", "GET",
             project_path(foreign.object_id) + "/files_and_folders?query=", 403,
             detail_of("You do not have access to this project")},
            {"malformed project id", "GET", "/api/v1/projects/prj_nope/files_and_folders?query=", 422, ""},
        });
}

// The summary of a repository; a removed folder is a server failure until the project is marked
// inaccessible, then a 404.
TEST_P(RepositoryRoutesTest, RepoInfoSummarisesTheRepositoryAndTellsARemovedFolderApart) {
    test::git(repo, {"checkout", "-q", "-b", "feature"});
    test::git(repo, {"checkout", "-q", "main"});
    test::git(repo, {"checkout", "-q", "feature"});
    test::write_text(repo / "README.md", "changed\n");
    test::write_text(repo / "new.txt", "untracked\n");
    const std::string info_of = project_path(project.object_id) + "/repo_info";
    const test::HttpReply reply = send("GET", info_of);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(parsed(reply), (json::Json{{"repoPath", repo.string()},
                                         {"currentBranch", "feature"},
                                         {"recentBranches", {"feature", "main"}},
                                         {"projectId", project.object_id.str()},
                                         {"numUncommittedChanges", 2}}));

    const auto removed = files.path() / "removed";
    test::init_repo(removed);
    Project gone = project;
    gone.object_id = ProjectID();
    gone.user_git_repo_url = "file://" + removed.string();
    gone = store_project(gone);
    std::filesystem::remove_all(removed);
    const std::string gone_info = project_path(gone.object_id) + "/repo_info";
    const test::HttpReply unmarked = send("GET", gone_info);
    EXPECT_EQ(unmarked.status, 500);
    EXPECT_THAT(parsed(unmarked).at("detail").get<std::string>(), StartsWith("Could not find repository: "));
    gone.is_path_accessible = false;
    store_project(gone);
    check_cases([this](const std::string& m, const std::string& t) { return send(m, t); },
                {
                    {"marked inaccessible", "GET", gone_info, 404, detail_of("Project path not accessible")},
                    {"unknown project", "GET", project_path(ProjectID()) + "/repo_info", 404,
                     detail_of("Project not found")},
                    {"malformed project id", "GET",
                     "/api/v1/projects/tsk_01jqdrp9q6f6ftv0dyprbbmcxr/repo_info", 422, ""},
                });
}

// Each artifact case in a task of its own: what both routes answer for that file.
TEST_P(RepositoryRoutesTest, ArtifactRoutesAnswerTheFileAsTextOrAsItsPayloadClass) {
    struct Case {
        std::string name;
        std::string artifact;
        std::optional<std::string> content;  // absent: no file
        int status;
        std::string body;  // of the typed route; empty: only its objectType is checked
        int raw_status;    // the raw route answers the text itself when 200
    };
    const std::string diff = R"({"object_type":"DiffArtifact","committed_diff":"c","uncommitted_diff":"u",)"
                             R"("complete_diff":"cu"})";
    const std::string plan = R"({"object_type":"TodoListArtifact","todos":[{"id":"1","content":"do it",)"
                             R"("status":"in_progress","priority":"high"}]})";
    const std::string logs = R"({"object_type":"LogsArtifact","logs":["one","two"]})";
    const std::string usage = R"({"object_type":"UsageArtifact","cost_usd_info":0.5,"token_info":1200})";
    const std::string suggestions =
        R"({"object_type":"SuggestionsArtifact","content":{"content_type":"telvo_cli","action_outputs":[]}})";
    const std::vector<Case> cases = {
        {"a diff", "DIFF", diff, 200,
         R"({"objectType":"DiffArtifact","committedDiff":"c","uncommittedDiff":"u","completeDiff":"cu"})",
         200},
        {"a plan", "PLAN", plan, 200,
         R"({"objectType":"TodoListArtifact","todos":[{"id":"1","content":"do it","status":"in_progress",)"
         R"("priority":"high"}]})",
         200},
        {"logs", "LOGS", logs, 200, R"({"objectType":"LogsArtifact","logs":["one","two"]})", 200},
        {"usage", "USAGE", usage, 200, R"({"objectType":"UsageArtifact","costUsdInfo":0.5,"tokenInfo":1200})",
         200},
        {"suggestions under another type's name", "NEW_CHECK_OUTPUTS", suggestions, 200, "", 200},
        {"an empty file", "DIFF", "", 404, detail_of("Artifact is empty"), 200},
        {"no file", "DIFF", std::nullopt, 404, detail_of("Artifact not found"), 404},
        {"an unknown name with a file", "NOTES", "anything", 400, detail_of("Unknown artifact type: NOTES"),
         200},
        {"an unknown name without a file", "NOTES", std::nullopt, 404, detail_of("Artifact not found"), 404},
        {"not JSON", "DIFF", "{not json", 500, detail_of("Invalid artifact JSON"), 200},
        {"no object_type", "DIFF", R"({"committed_diff":"c"})", 500, detail_of("Invalid artifact format"),
         200},
        {"not an object", "DIFF", R"(["DiffArtifact"])", 500, detail_of("Invalid artifact format"), 200},
        {"an unknown object_type", "PLAN", R"({"object_type":"PlanArtifact"})", 500,
         detail_of("Unknown artifact object_type: PlanArtifact"), 200},
        {"a payload that is not its class", "USAGE", R"({"object_type":"UsageArtifact","token_info":"many"})",
         500, detail_of("Internal Server Error"), 200},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const Task task = store_task();
        if (row.content) test::write_text(task_sync / task.object_id.str() / row.artifact, *row.content);
        const std::string target = task_path(task.object_id) + "/artifacts/" + row.artifact;
        const test::HttpReply typed = send("GET", target);
        EXPECT_EQ(typed.status, row.status) << typed.body;
        if (row.body.empty()) {
            EXPECT_EQ(parsed(typed).value("objectType", ""), "SuggestionsArtifact") << typed.body;
        } else {
            EXPECT_EQ(typed.body, row.body);
        }
        const test::HttpReply raw = send("GET", target + "/raw");
        EXPECT_EQ(raw.status, row.raw_status) << raw.body;
        if (row.raw_status == 200) EXPECT_EQ(parsed(raw), json::Json(*row.content));
    }

    const std::string unknown = task_path(TaskID()) + "/artifacts/DIFF";
    check_cases(
        [this](const std::string& m, const std::string& t) { return send(m, t); },
        {
            {"typed, unknown task", "GET", unknown, 404, detail_of("Task not found")},
            {"raw, unknown task", "GET", unknown + "/raw", 404, detail_of("Task not found")},
            {"typed, malformed task", "GET", project_path(project.object_id) + "/tasks/nope/artifacts/DIFF",
             422, ""},
            {"raw, malformed task", "GET", project_path(project.object_id) + "/tasks/nope/artifacts/DIFF/raw",
             422, detail_of("Invalid task ID format")},
        });
}

// Names that are not one plain file name never reach the file system: not the task folder itself,
// not its parent, not another task's files.
TEST_P(RepositoryRoutesTest, ArtifactNamesOutsideTheTaskFolderAreNotFound) {
    const Task task = store_task();
    const Task other = store_task();
    const std::string secret = R"({"object_type":"LogsArtifact","logs":["another task's"]})";
    test::write_text(task_sync / other.object_id.str() / "LOGS", secret);
    test::write_text(task_sync / "LOGS", secret);
    std::filesystem::create_directories(task_sync / task.object_id.str());
    for (const std::string name : {".", ".."}) {
        SCOPED_TRACE(name);
        for (const std::string suffix : {"", "/raw"}) {
            const test::HttpReply reply =
                send("GET", task_path(task.object_id) + "/artifacts/" + name + suffix);
            EXPECT_EQ(reply.status, 404) << reply.body;
            EXPECT_EQ(reply.body, detail_of("Artifact not found"));
        }
    }
    // A name with "/" cannot come through a path segment; the handlers refuse it all the same.
    const UserSession session = anonymous_session();
    for (const std::string& name :
         std::vector<std::string>{"../" + other.object_id.str() + "/LOGS", "../LOGS", "./LOGS"}) {
        SCOPED_TRACE(name);
        HttpRequest request;
        request.path_parameters = {{"project_id", project.object_id.str()},
                                   {"task_id", task.object_id.str()},
                                   {"artifact_name", name}};
        for (const auto& handler : {&get_artifact_data, &get_artifact_data_raw}) {
            try {
                const HttpResponse answer = handler(request, session, *services);
                ADD_FAILURE() << "answered " << answer.status << ": " << answer.body;
            } catch (const HttpException& e) {
                EXPECT_EQ(e.status(), 404);
                EXPECT_EQ(e.detail(), "Artifact not found");
            }
        }
    }
}

// The test-only trigger answers only while integration testing is enabled.
TEST_P(RepositoryRoutesTest, ImageCleanupRunsOnlyInIntegrationTesting) {
    const test::HttpReply refused = send("POST", "/api/v1/testing/cleanup-images");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, detail_of("This endpoint is only available in testing mode"));
    is_integration_enabled = true;
    const test::HttpReply done = send("POST", "/api/v1/testing/cleanup-images");
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.body, R"({"deleted_images":[]})");
}

// Without the session token; free space assumed when the database names no file; no container
// memory and no limit when the Docker statistics command fails.
TEST_P(RepositoryRoutesTest, HealthAnswersWithoutTheTokenWhatItCouldMeasure) {
    EXPECT_EQ(send("GET", "/api/v1/projects", false).status, 403) << "the token is required elsewhere";
    const test::HttpReply reply = send("GET", "/api/v1/health", false);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json::Json health = parsed(reply);
    EXPECT_EQ(health.at("version"), std::string(get_version()));
    if (GetParam() == test::DatabaseBackend::SQLITE_FILE) {
        const double measured =
            static_cast<double>(std::filesystem::space(files.path()).available) / 1073741824.0;
        EXPECT_NEAR(health.at("freeDiskGb").get<double>(), measured, 1.0);
    } else {
        EXPECT_DOUBLE_EQ(health.at("freeDiskGb").get<double>(), 1e12 / 1073741824.0);
    }
    EXPECT_DOUBLE_EQ(health.at("minFreeDiskGb").get<double>(), 2.0);
    EXPECT_DOUBLE_EQ(health.at("freeDiskGbWarnLimit").get<double>(), 6.0);
    EXPECT_DOUBLE_EQ(health.at("drovanelContainerRamUsedGb").get<double>(), 0.0);
    EXPECT_TRUE(health.at("dockerRamLimitGb").is_null());
}

// An interrupt waits for the agent's acknowledgement of its own id; an agent that never answers
// ends the wait at the bound.
TEST_P(RepositoryRoutesTest, InterruptAnswersOnceTheAgentAcknowledgesIt) {
    set_message_wait_limits({.interrupt = Seconds{2.0}, .poll = Seconds{0.1}});
    const Task answered = store_task();
    const Task silent = store_task();
    const TaskSubscription subscription = services->task_service->subscribe_to_task(answered.object_id);
    std::future<void> agent = std::async(std::launch::async, [&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::optional<AnyMessage> next = subscription.queue().get(100ms);
            if (!next || !next->holds<InterruptProcessUserMessage>()) continue;
            // Another request's completion first: the route must wait for its own.
            services->data_model_service->run_transaction(RequestID(), [&](DataModelTransaction& t) {
                RequestSuccessAgentMessage other;
                other.request_id = AgentMessageID();
                services->task_service->create_message(other, answered.object_id, t);
                RequestSuccessAgentMessage done;
                done.request_id = next->base().message_id;
                services->task_service->create_message(done, answered.object_id, t);
            });
            return;
        }
    });
    const test::HttpReply reply = send("POST", task_path(answered.object_id) + "/interrupt");
    agent.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "null");

    const auto started = std::chrono::steady_clock::now();
    const test::HttpReply unanswered = send("POST", task_path(silent.object_id) + "/interrupt");
    EXPECT_EQ(unanswered.status, 504);
    EXPECT_EQ(unanswered.body, detail_of("Interrupt was not acknowledged by the agent"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
    check_cases(
        [this](const std::string& m, const std::string& t) { return send(m, t); },
        {
            {"unknown task", "POST", task_path(TaskID()) + "/interrupt", 404, detail_of("Task not found")},
            {"malformed task", "POST", project_path(project.object_id) + "/tasks/nope/interrupt", 422,
             detail_of("Invalid task ID format")},
        });

    // The server's shutdown ends a wait long before its bound.
    set_message_wait_limits({.interrupt = Seconds{600.0}, .poll = Seconds{0.1}});
    // A task of its own: the silent one's history holds the interrupt sent before.
    const Task waited = store_task();
    const TaskSubscription sent = services->task_service->subscribe_to_task(waited.object_id);
    std::future<test::HttpReply> waiting = std::async(
        std::launch::async, [&] { return send("POST", task_path(waited.object_id) + "/interrupt"); });
    EXPECT_TRUE(test::wait_until([&] {
        const std::optional<AnyMessage> next = sent.queue().get(100ms);
        return next && next->holds<InterruptProcessUserMessage>();
    }));
    served.begin_shutdown();
    const test::HttpReply shut = waiting.get();
    EXPECT_EQ(shut.status, 503);
    EXPECT_EQ(shut.body, detail_of("The server is shutting down"));
}

// The enable and disable routes answer each of Pairing Mode's outcomes with its status and text.
TEST_P(RepositoryRoutesTest, SyncRoutesMapWhatPairingModeSays) {
    const std::string not_ready =
        "not ready to sync - wait a bit and try again. If this error persists, please post in " +
        std::string(kSupportUrl);
    const Task ready = store_task(AgentTaskStateV1{.title = "Ready", .task_repo_path = "/code"});
    const Task stateless = store_task(std::nullopt);
    const Task without_repository = store_task(AgentTaskStateV1{.title = "Still setting up"});
    const Task untitled = store_task(AgentTaskStateV1{});
    const TaskID unknown;
    using Action = std::function<void(const TaskID&, DataModelTransaction&)>;
    const auto throwing = [](Action action) { return action; };
    struct Case {
        std::string name;
        std::string target;
        Action on_sync;
        int status;
        std::string body;
        bool is_service_called;
    };
    const std::vector<Case> cases = {
        {"ready", sync_path(ready.object_id) + "/enable", nullptr, 200, "null", true},
        {"unknown task", sync_path(unknown) + "/enable", nullptr, 404,
         detail_of("Task '" + unknown.str() +
                   "' not found in DB! URL may be incorrect or a system-wide issue occurred."),
         false},
        {"no state yet", sync_path(stateless.object_id) + "/enable", nullptr, 405,
         detail_of("Task '" + stateless.object_id.str() + "' " + not_ready), false},
        {"no repository yet, titled", sync_path(without_repository.object_id) + "/enable", nullptr, 405,
         detail_of("Task 'Still setting up' " + not_ready), false},
        {"no repository yet, untitled", sync_path(untitled.object_id) + "/enable", nullptr, 405,
         detail_of("Task '" + untitled.object_id.str() + "' " + not_ready), false},
        {"refused start", sync_path(ready.object_id) + "/enable",
         throwing([](const TaskID& id, DataModelTransaction&) {
             throw ExpectedSyncStartupError("Cannot start Pairing Mode: uncommitted changes",
                                            {ExpectedStartupBlocker::USER_GIT_STATE_DIRTY}, id, "main");
         }),
         409, detail_of("Cannot start Pairing Mode: uncommitted changes"), true},
        {"transition in progress", sync_path(ready.object_id) + "/enable",
         throwing([](const TaskID& id, DataModelTransaction&) {
             throw OtherSyncTransitionInProgressError("sync to task", id);
         }),
         409,
         detail_of("Cannot sync to task " + ready.object_id.str() +
                   ": Another sync state transition is in progress"),
         true},
        {"value error", sync_path(ready.object_id) + "/enable",
         throwing([](const TaskID&, DataModelTransaction&) { throw ValueError("Task has no branch yet"); }),
         404, detail_of("Task has no branch yet"), true},
        {"unexpected failure", sync_path(ready.object_id) + "/enable",
         throwing([this](const TaskID& id, DataModelTransaction& transaction) {
             // What the service tells the task on its way out is kept.
             services->task_service->create_message(LocalSyncDisabledMessage{}, id, transaction);
             throw Error("the daemon died");
         }),
         500, detail_of("the daemon died"), true},
        {"malformed task", "/api/sync/projects/" + project.object_id.str() + "/tasks/nope/enable", nullptr,
         422, "", false},
    };
    const TaskSubscription told = services->task_service->subscribe_to_task(ready.object_id);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        {
            const std::lock_guard lock(script->mutex);
            script->on_sync = row.on_sync;
            script->sync_calls.clear();
        }
        const test::HttpReply reply = send("POST", row.target);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        if (row.body.empty()) {
            EXPECT_TRUE(parsed(reply).at("detail").is_array()) << reply.body;
        } else {
            EXPECT_EQ(reply.body, row.body);
        }
        const std::lock_guard lock(script->mutex);
        EXPECT_EQ(script->sync_calls.empty(), !row.is_service_called);
    }

    // Published on commit only: a rolled-back transaction would have told the task nothing.
    int disabled_told = 0;
    while (const std::optional<AnyMessage> message = told.queue().get(500ms))
        disabled_told += message->holds<LocalSyncDisabledMessage>() ? 1 : 0;
    EXPECT_EQ(disabled_told, 1);

    // The paired task: refused before the service or the database is asked.
    {
        const std::lock_guard lock(script->mutex);
        script->synced.insert(ready.object_id);
        script->on_sync = nullptr;
        script->sync_calls.clear();
    }
    const test::HttpReply again = send("POST", sync_path(ready.object_id) + "/enable");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, detail_of("Task '" + ready.object_id.str() + "' is already synced"));
    {
        const std::lock_guard lock(script->mutex);
        EXPECT_TRUE(script->sync_calls.empty());
    }

    const std::vector<Case> disables = {
        {"disable", sync_path(ready.object_id) + "/disable", nullptr, 200, "null", true},
        {"disable during a transition", sync_path(ready.object_id) + "/disable",
         throwing([](const TaskID& id, DataModelTransaction&) {
             throw OtherSyncTransitionInProgressError("unsync from task", id);
         }),
         409,
         detail_of("Cannot unsync from task " + ready.object_id.str() +
                   ": Another sync state transition is in progress"),
         true},
        {"failed disable", sync_path(ready.object_id) + "/disable",
         throwing([](const TaskID&, DataModelTransaction&) { throw Error("git reset failed"); }), 500,
         detail_of("git reset failed"), true},
    };
    for (const auto& row : disables) {
        SCOPED_TRACE(row.name);
        {
            const std::lock_guard lock(script->mutex);
            script->on_unsync = row.on_sync;
        }
        const test::HttpReply reply = send("POST", row.target);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        EXPECT_EQ(reply.body, row.body);
    }
}

// Deleting or archiving the paired task ends its pairing while the task is still whole; a task
// that is not paired is deleted or archived without asking Pairing Mode.
TEST_P(RepositoryRoutesTest, DeletingOrArchivingThePairedTaskUnpairsItFirst) {
    struct Case {
        std::string name;
        std::string method;
        std::string suffix;
        std::string body;
        bool is_paired;
    };
    const std::vector<Case> cases = {
        {"archive a paired task", "PATCH", "/archive", R"({"isArchived":true})", true},
        {"delete a paired task", "DELETE", "", "", true},
        {"archive a task that is not paired", "PATCH", "/archive", R"({"isArchived":true})", false},
        {"delete a task that is not paired", "DELETE", "", "", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const Task task = store_task(AgentTaskStateV1{.task_repo_path = "/code"});
        std::optional<Task> seen_when_unpaired;
        {
            const std::lock_guard lock(script->mutex);
            script->synced = row.is_paired ? std::set<TaskID>{task.object_id} : std::set<TaskID>{};
            script->unsync_calls.clear();
            script->on_unsync = [&](const TaskID& id, DataModelTransaction& transaction) {
                seen_when_unpaired = services->task_service->get_task(id, transaction);
            };
        }
        test::HttpClient client(served.port(), 60s);
        test::HttpCall call{
            .method = row.method, .target = task_path(task.object_id) + row.suffix, .body = row.body};
        call.headers.emplace_back("x-session-token", std::string(kSessionToken));
        if (!row.body.empty()) call.headers.emplace_back("Content-Type", "application/json");
        const test::HttpReply reply = client.send(call);
        EXPECT_EQ(reply.status, 200) << reply.body;
        const std::lock_guard lock(script->mutex);
        script->on_unsync = nullptr;
        EXPECT_EQ(script->unsync_calls,
                  row.is_paired ? std::vector<TaskID>{task.object_id} : std::vector<TaskID>{});
        if (row.is_paired) {
            ASSERT_TRUE(seen_when_unpaired.has_value());
            EXPECT_FALSE(seen_when_unpaired->is_archived || seen_when_unpaired->is_deleting ||
                         seen_when_unpaired->is_deleted);
        }
    }
}

// The one app-wide state: null unless a session runs for a stored agent task of a project with a
// repository; else the paired task's view with the session's status, start and notices.
TEST_P(RepositoryRoutesTest, GlobalSyncStateShowsThePairedTaskOrNull) {
    const Task paired = store_task(
        AgentTaskStateV1{.title = "Paired", .branch_name = "drovanel/paired", .task_repo_path = "/code"});
    const Task stateless = store_task(std::nullopt);
    Project without_url = project;
    without_url.object_id = ProjectID();
    without_url.user_git_repo_url = std::nullopt;
    without_url = store_project(without_url);
    const Timestamp started = get_current_time();
    const auto session_of = [&](const TaskID& task_id, const ProjectID& project_id) {
        LocalSyncSessionState state;
        state.info = SyncSessionInfo{.task_id = task_id,
                                     .project_id = project_id,
                                     .sync_name = "drovanel-" + task_id.str(),
                                     .sync_branch = "drovanel/paired",
                                     .original_branch = "main"};
        state.start_time = started;
        return state;
    };
    const auto global_state = [&](std::optional<LocalSyncSessionState> state) {
        {
            const std::lock_guard lock(script->mutex);
            script->state = std::move(state);
        }
        const test::HttpReply reply = send("GET", "/api/sync/global_singleton_state");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return parsed(reply);
    };
    EXPECT_TRUE(global_state(std::nullopt).is_null()) << "no session";
    EXPECT_TRUE(global_state(session_of(TaskID(), project.object_id)).is_null()) << "an unknown task";
    EXPECT_TRUE(global_state(session_of(stateless.object_id, project.object_id)).is_null()) << "no state";
    EXPECT_TRUE(global_state(session_of(paired.object_id, ProjectID())).is_null()) << "an unknown project";
    EXPECT_TRUE(global_state(session_of(paired.object_id, without_url.object_id)).is_null())
        << "a project without a repository URL";

    const std::string started_text = json::parse_text(model_dump_json(started), "time").get<std::string>();
    const json::Json active = global_state(session_of(paired.object_id, project.object_id));
    EXPECT_EQ(active.at("projectPath"), repo.string());
    const json::Json& task = active.at("syncedTask");
    EXPECT_EQ(task.at("id"), paired.object_id.str());
    EXPECT_EQ(task.at("title"), "Paired");
    EXPECT_EQ(task.at("syncStartedAt"), started_text);
    EXPECT_EQ(task.at("sync"), (json::Json{{"status", "ACTIVE"},
                                           {"lastUpdated", started_text},
                                           {"notices", json::Json::array()},
                                           {"isResumption", false}}));

    LocalSyncSessionState paused = session_of(paired.object_id, project.object_id);
    paused.scheduler_status = LocalSyncPathBatchSchedulerStatus::PAUSED_ON_KNOWN_NOTICE;
    paused.last_sent_message =
        LocalSyncUpdatePausedMessage::build({LocalSyncNoticeOfPause{{"git", "the branch changed"}}},
                                            {LocalSyncNoticeOfWarning{{"files", "slow"}}});
    EXPECT_EQ(
        global_state(paused).at("syncedTask").at("sync"),
        (json::Json{
            {"status", "PAUSED"},
            {"lastUpdated", started_text},
            {"notices",
             {{{"objectType", "LocalSyncNoticeOfPause"},
               {"sourceTag", "git"},
               {"reason", "the branch changed"}},
              {{"objectType", "LocalSyncNoticeOfWarning"}, {"sourceTag", "files"}, {"reason", "slow"}}}},
            {"isResumption", false}}));
    LocalSyncSessionState stopping = session_of(paired.object_id, project.object_id);
    stopping.observer_lifecycle = ObserverLifecycle::STOPPING;
    EXPECT_EQ(global_state(stopping).at("syncedTask").at("sync").at("status"), "INACTIVE");
}

INSTANTIATE_TEST_SUITE_P(Backends, RepositoryRoutesTest, test::kConcurrentDatabaseBackends,
                         test::database_backend_name);

}  // namespace repository_routes_itest
}  // namespace drovanel::web
