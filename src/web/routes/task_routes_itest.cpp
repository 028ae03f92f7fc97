// The task and task message routes through the socket, on the real services over a SQLite file or
// PostgreSQL and a real repository. Tasks stored by the tests have no runner; where a route waits
// for the agent, a test thread answers in its place (`StandInAgent`).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/concurrency/concurrency_group.hpp"
#include "core/models/json.hpp"
#include "core/threads/events.hpp"
#include "services/environment/environment_service.hpp"
#include "services/task_service/task_errors.hpp"
#include "services/task_service/task_service.hpp"
#include "task_runs/dispatch/run_task.hpp"
#include "task_runs/setup/agent_task_setup.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_client.hpp"
#include "test_support/served_app.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"
#include "web/routes/task_message_routes.hpp"
#include "web/routes/task_routes.hpp"
#include "web/server/routes.hpp"
#include "web/server/sync_close_server.hpp"

namespace drovanel::web {
namespace {

using namespace std::chrono_literals;

constexpr std::uintmax_t kOneAndAHalfGibibytes = 3U * 1024U * 1024U * 512U;

// Answers for the agent of one task, from a thread of its own: compactions and removals succeed, a
// stop ends the task as FAILED the way its runner would record it, chats stay unanswered.
class StandInAgent {
  public:
    StandInAgent(const CompleteServiceCollection& services, const TaskID& task_id)
        : services_(services),
          task_id_(task_id),
          subscription_(services.task_service->subscribe_to_user_and_drovanel_system_messages(task_id)),
          thread_([this] { run(); }) {}
    ~StandInAgent() {
        is_done_ = true;
        thread_.join();
    }
    StandInAgent(const StandInAgent&) = delete;
    StandInAgent& operator=(const StandInAgent&) = delete;

  private:
    void run() {
        while (!is_done_) {
            const std::optional<AnyMessage> next = subscription_.queue().get(50ms);
            if (!next) continue;
            services_.data_model_service->run_transaction(RequestID(), false, [&](DataModelTransaction& t) {
                if (next->holds<CompactTaskUserMessage>() || next->holds<RemoveQueuedMessageUserMessage>()) {
                    RequestSuccessAgentMessage done;
                    done.request_id = next->base().message_id;
                    services_.task_service->create_message(done, task_id_, t);
                } else if (next->holds<StopAgentUserMessage>()) {
                    Task task = *services_.task_service->get_task(task_id_, t);
                    task.outcome = TaskState::FAILED;
                    task_transaction(t).upsert_task(task);
                    TaskStatusRunnerMessage status;
                    status.outcome = TaskState::FAILED;
                    services_.task_service->create_message(status, task_id_, t);
                }
            });
        }
    }

    const CompleteServiceCollection& services_;
    TaskID task_id_;
    TaskSubscription subscription_;
    std::atomic<bool> is_done_ = false;
    std::thread thread_;
};

std::vector<AgentMessageID> message_ids(const std::vector<AnyMessage>& messages) {
    std::vector<AgentMessageID> ids;
    for (const AnyMessage& message : messages) ids.push_back(message.base().message_id);
    return ids;
}

ChatInputUserMessage chat(const std::string& text, std::vector<std::string> files = {}) {
    ChatInputUserMessage message;
    message.text = text;
    message.files = std::move(files);
    return message;
}

AgentSnapshotRunnerMessage snapshot(const AgentMessageID& for_chat, const ProjectID& project_id) {
    AgentSnapshotRunnerMessage message;
    message.image = LocalDockerImage{.image_id = DockerImageID("sha256:" + std::string(64, 'a')),
                                     .project_id = project_id};
    message.for_user_message_id = for_chat;
    return message;
}

json::Json parsed(const test::HttpReply& reply) {
    return json::parse_text(reply.body, "reply");
}

class TaskRoutesTest : public test::DatabaseTest {
  protected:
    static void SetUpTestSuite() {
        test::use_temporary_data_folder();
        test::isolate_git_config();
    }

    void SetUp() override {
        test::DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        test::init_repo(repo);
        std::filesystem::create_directories(attachments);
        served.start(repo);
        services = &served.services();
        // The project named at start is active: the spawner runs its queued tasks. The tests' own
        // tasks live in a stored copy that was never activated, so no runner ever takes them.
        project_id = services->data_model_service->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            Project quiet = t.get_projects().front();
            active_project_id = quiet.object_id;
            quiet.object_id = ProjectID();
            return t.upsert_project(quiet).object_id;
        });
    }

    void TearDown() override {
        set_disk_bytes_free_source({});
        set_message_wait_limits({});
        served.stop();
        test::DatabaseTest::TearDown();
    }

    DrovanelSettings settings() const {
        DrovanelSettings settings;
        settings.DATABASE_URL = url();
        settings.TASK_SYNC_DIR = (files.path() / "task_sync").string();
        settings.LOG_PATH = (files.path() / "logs").string();
        settings.TELVO_GATEWAY_BASE_URL = "";
        settings.DOCKER_PROVIDER_ENABLED = false;
        settings.LOCAL_PROVIDER_ENABLED = true;
        settings.CHAT_ATTACHMENTS_DIR = attachments.string();
        return settings;
    }

    test::HttpReply send(const std::string& method, const std::string& target, std::string body = "") {
        test::HttpClient client(served.port(), 60s);
        test::HttpCall call{.method = method, .target = target, .body = std::move(body)};
        if (!call.body.empty()) call.headers.emplace_back("Content-Type", "application/json");
        return client.send(call);
    }

    std::string project_path() const { return "/api/v1/projects/" + project_id.str(); }
    std::string task_path(const TaskID& task_id) const { return project_path() + "/tasks/" + task_id.str(); }

    // An agent task stored as it is, without a runner: no spawner ever takes it.
    Task store_task(TaskState outcome = TaskState::RUNNING, AgentTaskStateV1 state = {}) {
        const Task task = agent_task(outcome, std::move(state));
        return services->data_model_service->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { return task_transaction(t).upsert_task(task); });
    }

    // An agent task of the project, not stored.
    Task agent_task(TaskState outcome = TaskState::RUNNING, AgentTaskStateV1 state = {}) const {
        AgentTaskInputsV1 inputs;
        inputs.agent_config = ClaudeCodeSDKAgentConfig{};
        inputs.image_config = LocalDevcontainerImageConfig{.devcontainer_json_path = "devcontainer.json"};
        inputs.git_hash = "0000000";
        inputs.initial_branch = "main";
        Task task;
        task.organization_reference = OrganizationReference("org-test");
        task.user_reference = UserReference("user-test");
        task.project_id = project_id;
        task.input_data = inputs;
        task.current_state = std::move(state);
        task.outcome = outcome;
        return task;
    }

    void store(const TaskID& task_id, const AnyMessage& message) {
        services->data_model_service->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            services->task_service->create_message(message, task_id, t);
        });
    }

    std::vector<AnyMessage> saved(const TaskID& task_id) {
        return services->data_model_service->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            return services->task_service->get_saved_messages_for_task(task_id, t);
        });
    }

    std::optional<Task> task_of(const TaskID& task_id) {
        return services->data_model_service->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            return services->task_service->get_task(task_id, t);
        });
    }

    std::vector<Task> project_tasks(std::optional<ProjectID> of = std::nullopt) {
        return services->data_model_service->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            return task_transaction(t).get_tasks_for_project(of.value_or(project_id), false);
        });
    }

    std::string active_path() const { return "/api/v1/projects/" + active_project_id.str(); }

    test::TempDir files;
    std::filesystem::path repo = files.path() / "repo";
    std::filesystem::path attachments = files.path() / "attachments";
    test::ServedApp served{[this] { return settings(); }};
    const CompleteServiceCollection* services = nullptr;
    ProjectID project_id;
    ProjectID active_project_id;
};

// Every refusal of both route families answers its status and detail, stores nothing and
// publishes nothing.
TEST_P(TaskRoutesTest, RefusalsAnswerTheirStatusAndDetailAndLeaveNoTrace) {
    const Task task = store_task();
    const std::string p = project_path();
    const std::string t = task_path(task.object_id);
    const std::string unknown = p + "/tasks/" + TaskID().str();
    const std::string chat_body = R"({"message":"hi","model":"CLAUDE-4-SONNET"})";
    struct Case {
        std::string name;
        std::string method;
        std::string target;
        std::string body;
        int status;
        std::string detail;  // the whole body, or empty for a validation answer
    };
    const std::vector<Case> cases = {
        {"start without prompt", "POST", p + "/tasks", R"({"prompt":"","model":"CODEX"})", 422,
         R"({"detail":"Prompt is required"})"},
        {"start with lower-case interface", "POST", p + "/tasks",
         R"({"prompt":"x","model":"CODEX","interface":"terminal"})", 422, ""},
        {"start with an unknown model", "POST", p + "/tasks", R"({"prompt":"x","model":"GPT"})", 422, ""},
        {"start with a malformed project", "POST", "/api/v1/projects/nope/tasks",
         R"({"prompt":"x","model":"CODEX"})", 422, ""},
        {"start in an unknown project", "POST", "/api/v1/projects/" + ProjectID().str() + "/tasks",
         R"({"prompt":"x","model":"CODEX"})", 500, R"({"detail":"Internal Server Error"})"},
        {"list with a malformed project", "GET", "/api/v1/projects/nope/tasks", "", 422,
         R"({"detail":"Invalid project ID format: nope"})"},
        {"fork with a malformed task", "POST", p + "/tasks/nope/fork",
         R"({"chatMessageId":")" + AgentMessageID().str() + R"(","prompt":"x","model":"CODEX"})", 422, ""},
        {"fork at a malformed message id", "POST", t + "/fork",
         R"({"chatMessageId":"agm_x","prompt":"x","model":"CODEX"})", 422, ""},
        {"fork without a snapshot", "POST", t + "/fork",
         R"({"chatMessageId":")" + AgentMessageID().str() + R"(","prompt":"x","model":"CODEX"})", 400,
         R"({"detail":"No snapshot message found to fork from"})"},
        {"fork of an unknown task", "POST", unknown + "/fork",
         R"({"chatMessageId":")" + AgentMessageID().str() + R"(","prompt":"x","model":"CODEX"})", 500,
         R"({"detail":"Internal Server Error"})"},
        {"restore of an unknown task", "POST", unknown + "/restore", "", 404,
         R"({"detail":"Task not found"})"},
        {"restore of a running task", "POST", t + "/restore", "", 400,
         R"({"detail":"Task is not in a failed state - cannot restore"})"},
        {"read-file with a malformed task", "POST", p + "/tasks/nope/read-file", R"({"filePath":"a"})", 422,
         R"({"detail":"Invalid task ID format"})"},
        {"read-file of an unknown task", "POST", unknown + "/read-file", R"({"filePath":"a"})", 404,
         R"({"detail":"Task not found"})"},
        {"read-file without a repository", "POST", t + "/read-file", R"({"filePath":"a"})", 400,
         R"({"detail":"Task repo path not found"})"},
        {"existence with a malformed task", "GET", p + "/tasks/nope/exist", "", 422, ""},
        {"delete of a malformed task", "DELETE", p + "/tasks/nope", "", 422,
         R"({"detail":"Invalid task ID format"})"},
        {"delete of an unknown task", "DELETE", unknown, "", 404, R"({"detail":"Task not found"})"},
        {"archive without a flag", "PATCH", t + "/archive", "{}", 422, ""},
        {"archive of an unknown task", "PATCH", unknown + "/archive", R"({"isArchived":true})", 404,
         R"({"detail":"Task not found"})"},
        {"fix with a malformed task", "POST", p + "/tasks/nope/fix", R"({"description":"x"})", 422, ""},
        {"chat with an empty message", "POST", t + "/messages", R"({"message":"","model":"CODEX"})", 422,
         R"({"detail":"Message required"})"},
        {"chat to an unknown task", "POST", unknown + "/messages", chat_body, 404,
         R"({"detail":"Task not found"})"},
        {"chat with a malformed task", "POST", p + "/tasks/nope/messages", chat_body, 422,
         R"({"detail":"Invalid task ID format"})"},
        {"generic agent message", "POST", t + "/message",
         R"({"message":{"objectType":"RequestSuccessAgentMessage","requestId":")" + AgentMessageID().str() +
             R"("}})",
         422, ""},
        {"generic snapshot", "POST", t + "/message",
         R"({"message":{"object_type":"AgentSnapshotRunnerMessage","for_user_message_id":")" +
             AgentMessageID().str() + R"(","image":null}})",
         422, ""},
        {"generic to an unknown task", "POST", unknown + "/message",
         R"({"message":{"objectType":"InterruptProcessUserMessage"}})", 404,
         R"({"detail":"Task )" + unknown.substr(unknown.rfind('/') + 1) + R"( not found"})"},
        {"compact of an unknown task", "POST", unknown + "/compact", "", 404,
         R"({"detail":"Task )" + unknown.substr(unknown.rfind('/') + 1) + R"( not found"})"},
        {"compact of a malformed task", "POST", p + "/tasks/nope/compact", "", 422,
         R"({"detail":"Invalid task ID format"})"},
        {"command with an empty text", "POST", t + "/commands",
         R"({"message":"","isIncludedInContext":true})", 422, R"({"detail":"Message required"})"},
        {"command without the context flag", "POST", t + "/commands", R"({"message":"ls"})", 422, ""},
        {"command to an unknown task", "POST", unknown + "/commands",
         R"({"message":"ls","isIncludedInContext":true})", 404, R"({"detail":"Task not found"})"},
        {"removal of a malformed message", "DELETE", t + "/messages/nope", "", 422, ""},
        {"neutral feedback", "POST", t + "/messages/anything/feedback", R"({"feedbackType":"neutral"})", 422,
         R"({"detail":"feedback_type must be 'positive' or 'negative'"})"},
        {"feedback with a malformed task", "POST", p + "/tasks/nope/messages/x/feedback",
         R"({"feedbackType":"positive"})", 422, R"({"detail":"Invalid task ID Invalid suffix: nope."})"},
        {"error-reporting probe", "GET", "/api/v1/ping_sentry", "", 500,
         R"({"detail":"Internal Server Error"})"},
    };
    const TaskSubscription subscription = services->task_service->subscribe_to_task(task.object_id);
    while (subscription.queue().get_nowait()) {
    }
    const std::vector<AgentMessageID> stored_before = message_ids(saved(task.object_id));
    const std::size_t tasks_before = project_tasks().size();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto reply = send(row.method, row.target, row.body);
        EXPECT_EQ(reply.status, row.status);
        if (!row.detail.empty()) {
            EXPECT_EQ(reply.body, row.detail);
        } else {
            EXPECT_TRUE(parsed(reply).at("detail").is_array()) << reply.body;
        }
        EXPECT_FALSE(subscription.queue().get_nowait().has_value());
        EXPECT_EQ(message_ids(saved(task.object_id)), stored_before);
        EXPECT_EQ(project_tasks().size(), tasks_before);
    }
    // Feedback is dumped, never stored nor published; an unknown task gives an empty dump.
    for (const std::string& target : {t, unknown}) {
        const auto feedback =
            send("POST", target + "/messages/nope/feedback", R"({"feedbackType":"positive"})");
        EXPECT_EQ(feedback.status, 200);
        EXPECT_EQ(feedback.body, "null");
    }
    EXPECT_FALSE(subscription.queue().get_nowait().has_value());
    EXPECT_EQ(message_ids(saved(task.object_id)), stored_before);
}

// A start answers the task's view with its chat message, stores the agent of its model and runs;
// a branch with a space falls back to the current one; uncommitted changes are exported.
// The list answers, byte for byte, the views of the project's agent tasks made from their whole
// stored records: every field a view shows, in every form it is stored in; tasks of other kinds,
// archived and deleted ones are left out.
TEST_P(TaskRoutesTest, TheTaskListIsTheViewsOfTheWholeStoredTasks) {
    // The first task stored, the parent of a fork.
    std::optional<TaskID> parent_id;
    struct Case {
        std::string name;
        std::function<void(Task&, AgentTaskInputsV1&)> shape;
    };
    const std::vector<Case> cases = {
        {"running, an empty state", [](Task&, AgentTaskInputsV1&) {}},
        {"queued, no state, a system prompt and an escaped branch",
         [](Task& task, AgentTaskInputsV1& inputs) {
             task.outcome = TaskState::QUEUED;
             task.current_state = std::nullopt;
             inputs.system_prompt = "Be brief.\n\"Really.\"";
             inputs.initial_branch = "feature/\u00fc \"quoted\"\\";
         }},
        {"running with a title and a branch",
         [](Task& task, AgentTaskInputsV1&) {
             task.current_state = AgentTaskStateV1{.environment_id = "env-1",
                                                   .title = "Fix \"the\" bug \u2014 t\u00e9st\n",
                                                   .branch_name = "drovanel/fix-\u00fc"};
         }},
        {"succeeded with an empty title",
         [](Task& task, AgentTaskInputsV1&) {
             task.outcome = TaskState::SUCCEEDED;
             task.current_state = AgentTaskStateV1{.title = "", .branch_name = "b"};
         }},
        {"failed with its error, a codex agent",
         [](Task& task, AgentTaskInputsV1& inputs) {
             task.outcome = TaskState::FAILED;
             task.error = SerializedException{.exception = "ValueError", .args = {json::Json("broken")}};
             inputs.agent_config = CodexAgentConfig{};
             inputs.available_secrets = std::vector<std::string>{"A", "B"};
         }},
        {"a fork being archived",
         [&](Task& task, AgentTaskInputsV1&) {
             task.parent_task_id = parent_id;
             ASSERT_TRUE(parent_id);
             task.is_archiving = true;
             task.outcome = TaskState::CANCELLED;
         }},
        {"being deleted, with a budget",
         [](Task& task, AgentTaskInputsV1&) {
             task.is_deleting = true;
             task.max_seconds = 3600.5;
         }},
        {"a state of another kind",
         [](Task& task, AgentTaskInputsV1&) { task.current_state = SendEmailTaskStateV1{.is_sent = true}; }},
        {"another kind",
         [](Task& task, AgentTaskInputsV1&) {
             task.input_data = SendEmailTaskInputsV1{.subject = "s", .message = "m"};
             task.current_state = SendEmailTaskStateV1{};
         }},
        {"a periodic kind",
         [](Task& task, AgentTaskInputsV1&) { task.input_data = CleanupImagesInputsV1{}; }},
        {"archived", [](Task& task, AgentTaskInputsV1&) { task.is_archived = true; }},
        {"deleted", [](Task& task, AgentTaskInputsV1&) { task.is_deleted = true; }},
    };
    const Timestamp start = get_current_time();
    services->data_model_service->run_transaction(RequestID(), [&](DataModelTransaction& t) {
        for (std::size_t index = 0; index < cases.size(); ++index) {
            Task task = agent_task();
            // Apart in time: both reads order by it.
            task.created_at = start + std::chrono::seconds(static_cast<std::int64_t>(index));
            cases[index].shape(task, std::get<AgentTaskInputsV1>(task.input_data));
            task_transaction(t).upsert_task(task);
            if (!parent_id) parent_id = task.object_id;
        }
    });

    std::string expected = "[";
    std::size_t listed = 0;
    for (const Task& task : project_tasks()) {
        if (!std::holds_alternative<AgentTaskInputsV1>(task.input_data)) continue;
        if (listed++ > 0) expected += ',';
        expected +=
            std::visit([](const auto& view) { return model_dump_json(view, {.is_camel_case = true}); },
                       create_initial_task_view(task, settings()));
    }
    expected += ']';
    EXPECT_EQ(listed, 8U);

    const auto reply = send("GET", project_path() + "/tasks");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, expected);
}

TEST_P(TaskRoutesTest, StartStoresTheTaskAndItsFirstMessageAndRuns) {
    test::git(repo, {"checkout", "-q", "-b", "feature"});
    test::write_text(repo / "README.md", "changed\n");
    const auto codex = send("POST", active_path() + "/tasks",
                            R"({"prompt":"do it","model":"CODEX","sourceBranch":"my branch",)"
                            R"("isIncludingUncommittedChanges":true,"files":["/tmp/a.png"]})");
    ASSERT_EQ(codex.status, 200) << codex.body;
    const json::Json view = parsed(codex);
    EXPECT_EQ(view.at("objectType"), "CodingAgentTaskView");
    EXPECT_EQ(view.at("initialPrompt"), "do it");
    EXPECT_EQ(view.at("model"), "CODEX");
    const TaskID codex_id(view.at("id").get<std::string>());
    // The spawner takes it (and its run ends without an engine: the outcome is not asserted).
    EXPECT_TRUE(test::wait_until([&] { return task_of(codex_id)->outcome != TaskState::QUEUED; }, 30s));
    const Task stored = *task_of(codex_id);
    const auto& inputs = std::get<AgentTaskInputsV1>(stored.input_data);
    EXPECT_TRUE(std::holds_alternative<CodexAgentConfig>(inputs.agent_config));
    EXPECT_EQ(inputs.initial_branch, "feature");
    EXPECT_FALSE(inputs.is_git_state_clean);
    EXPECT_EQ(inputs.git_hash, test::git_line(repo, {"rev-parse", "HEAD"}));
    const std::filesystem::path exported = get_drovanel_folder() / kUserRepoCopiesFolderName / codex_id.str();
    EXPECT_TRUE(std::filesystem::exists(exported / ".git"));
    const std::vector<AnyMessage> messages = saved(codex_id);
    ASSERT_FALSE(messages.empty());
    const auto* first = messages.back().get_if<ChatInputUserMessage>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->text, "do it");
    EXPECT_EQ(first->files, std::vector<std::string>{"/tmp/a.png"});

    const auto claude = send("POST", active_path() + "/tasks",
                             R"({"prompt":"p","model":"CLAUDE-4-OPUS","sourceBranch":"main"})");
    ASSERT_EQ(claude.status, 200) << claude.body;
    const Task claude_task = *task_of(TaskID(parsed(claude).at("id").get<std::string>()));
    const auto& claude_inputs = std::get<AgentTaskInputsV1>(claude_task.input_data);
    EXPECT_TRUE(std::holds_alternative<ClaudeCodeSDKAgentConfig>(claude_inputs.agent_config));
    EXPECT_EQ(claude_inputs.initial_branch, "main");
    EXPECT_TRUE(claude_inputs.is_git_state_clean);
    EXPECT_EQ(claude_inputs.git_hash, test::git_line(repo, {"rev-parse", "main"}));

    const auto listed = parsed(send("GET", active_path() + "/tasks"));
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0].at("id"), codex_id.str());
}

// A source branch text that git would read as an option never reaches it; the folder exported for
// the failed request is removed.
TEST_P(TaskRoutesTest, AFailedStartLeavesNoExportBehind) {
    const std::filesystem::path copies = get_drovanel_folder() / kUserRepoCopiesFolderName;
    const auto exported = [&] {
        std::size_t count = 0;
        if (std::filesystem::exists(copies)) {
            for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(copies)) ++count;
        }
        return count;
    };
    const std::size_t before = exported();
    const std::filesystem::path written = files.path() / "written-by-git";
    for (const std::string is_including : {"false", "true"}) {
        SCOPED_TRACE(is_including);
        const auto reply = send("POST", active_path() + "/tasks",
                                json::Json{{"prompt", "p"},
                                           {"model", "CODEX"},
                                           {"sourceBranch", "--output=" + written.string()},
                                           {"isIncludingUncommittedChanges", is_including == "true"}}
                                    .dump());
        EXPECT_EQ(reply.status, 500);
    }
    // The spawner adds the active project's periodic tasks when its first pass comes: only agent
    // tasks count here.
    for (const Task& task : project_tasks(active_project_id))
        EXPECT_FALSE(std::holds_alternative<AgentTaskInputsV1>(task.input_data)) << task.object_id;
    EXPECT_EQ(exported(), before);
    EXPECT_FALSE(std::filesystem::exists(written));
}

// The fork walk on a stored history: the later of two snapshots of the turn wins, the child holds
// the parent's messages up to it, the fork message and the new chat; the parent gains the fork
// message; a turn without a snapshot is refused.
TEST_P(TaskRoutesTest, ForkStartsFromTheLatestSnapshotOfTheTurn) {
    const Task parent = store_task();
    const ChatInputUserMessage first = chat("first");
    RequestStartedAgentMessage started;
    started.request_id = first.message_id;
    const AgentSnapshotRunnerMessage early = snapshot(first.message_id, project_id);
    const AgentSnapshotRunnerMessage late = snapshot(first.message_id, project_id);
    const ChatInputUserMessage second = chat("second");
    for (const AnyMessage& message : std::vector<AnyMessage>{first, started, early, late, second}) {
        store(parent.object_id, message);
    }
    const std::vector<AnyMessage> parent_before = saved(parent.object_id);

    const auto refused =
        send("POST", task_path(parent.object_id) + "/fork",
             R"({"chatMessageId":")" + second.message_id.str() + R"(","prompt":"x","model":"CODEX"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"detail":"No snapshot message found to fork from"})");

    const auto forked = send("POST", task_path(parent.object_id) + "/fork",
                             R"({"chatMessageId":")" + first.message_id.str() +
                                 R"(","prompt":"again","model":"CLAUDE-4-HAIKU","files":["/f"]})");
    ASSERT_EQ(forked.status, 200) << forked.body;
    const TaskID child_id(parsed(forked).at("id").get<std::string>());
    EXPECT_EQ(parsed(forked).at("parentId"), parent.object_id.str());
    const Task child = *task_of(child_id);
    const auto& state = std::get<AgentTaskStateV1>(*child.current_state);
    EXPECT_EQ(state.image, late.image);
    EXPECT_EQ(state.last_processed_message_id, first.message_id);
    const std::vector<AnyMessage> child_messages = saved(child_id);
    ASSERT_GE(child_messages.size(), 6U);
    // The child's own run may add messages after these.
    const auto fork_at =
        std::find_if(child_messages.begin(), child_messages.end(),
                     [](const AnyMessage& message) { return message.holds<ForkAgentSystemMessage>(); });
    ASSERT_NE(fork_at, child_messages.end());
    ASSERT_GE(fork_at - child_messages.begin(), 4);
    ASSERT_NE(fork_at + 1, child_messages.end());
    EXPECT_EQ(message_ids({fork_at - 4, fork_at}),
              (std::vector<AgentMessageID>{first.message_id, started.message_id, early.message_id,
                                           late.message_id}));
    const auto* fork = fork_at->get_if<ForkAgentSystemMessage>();
    const auto* new_chat = (fork_at + 1)->get_if<ChatInputUserMessage>();
    ASSERT_NE(fork, nullptr);
    EXPECT_EQ(fork->parent_task_id, parent.object_id);
    EXPECT_EQ(fork->child_task_id, child_id);
    EXPECT_EQ(fork->fork_point_chat_message_id, first.message_id);
    ASSERT_NE(new_chat, nullptr);
    EXPECT_EQ(new_chat->text, "again");
    EXPECT_EQ(new_chat->model_name, LLMModel::CLAUDE_4_HAIKU);
    const std::vector<AnyMessage> parent_after = saved(parent.object_id);
    ASSERT_EQ(parent_after.size(), parent_before.size() + 1);
    EXPECT_EQ(parent_after.back().base().message_id, fork->message_id);
}

// Restore queues a failed task again and refuses a running one; archiving twice answers true both
// times; deleting removes an attachment listed twice once and leaves one outside the folder alone.
TEST_P(TaskRoutesTest, RestoreArchiveAndDeleteActOnStoredTasks) {
    const Task failed = store_task(TaskState::FAILED);
    // Nothing would ever answer a compaction of a task that has ended.
    const auto compacted = send("POST", task_path(failed.object_id) + "/compact");
    EXPECT_EQ(compacted.status, 409);
    EXPECT_EQ(compacted.body,
              R"({"detail":"Task )" + failed.object_id.str() + R"( ended before answering"})");
    EXPECT_EQ(send("POST", task_path(failed.object_id) + "/restore").body, "null");

    const Task running = store_task();
    EXPECT_EQ(send("POST", task_path(running.object_id) + "/restore").status, 400);
    EXPECT_EQ(send("GET", task_path(running.object_id) + "/exist").body, "true");
    EXPECT_EQ(
        send("GET", "/api/v1/projects/" + ProjectID().str() + "/tasks/" + running.object_id.str() + "/exist")
            .body,
        "false");
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto archived =
            send("PATCH", task_path(running.object_id) + "/archive", R"({"isArchived":true})");
        EXPECT_EQ(archived.status, 200);
        EXPECT_EQ(archived.body, "true");
    }
    const Task archived = *task_of(running.object_id);
    EXPECT_TRUE(archived.is_archived || archived.is_archiving) << model_dump_json(archived);

    const Task doomed = store_task(TaskState::SUCCEEDED);
    const std::filesystem::path inside = attachments / "a.png";
    const std::filesystem::path outside = files.path() / "b.png";
    const std::filesystem::path link = attachments / "link.png";
    test::write_text(inside, "a");
    test::write_text(outside, "b");
    std::filesystem::create_symlink(outside, link);
    store(doomed.object_id, chat("one", {inside.string(), outside.string()}));
    store(doomed.object_id, chat("two", {inside.string(), link.string()}));
    const auto deleted = send("DELETE", task_path(doomed.object_id));
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_FALSE(std::filesystem::exists(inside));
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(test::wait_until(
        [&] { return send("GET", task_path(doomed.object_id) + "/exist").body == "false"; }, 30s));
}

// Paths that leave the repository, lexically or through a link, are refused; a missing file is 404;
// a real file's text is answered.
TEST_P(TaskRoutesTest, ReadFileAnswersOnlyFilesInsideTheTaskRepository) {
    const std::filesystem::path image_folder = files.path() / "image";
    std::filesystem::create_directories(image_folder);
    ConcurrencyGroup environment_group("read_file_environment");
    environment_group.run([&](ConcurrencyGroup& inside) {
        const std::shared_ptr<Environment> environment = services->environment_service->create_environment(
            LocalImage{.image_id = LocalImageID(), .project_id = project_id, .image_path = image_folder},
            project_id, inside, {.config = LocalEnvironmentConfig{}});
        const std::string code = environment->get_workspace_path();
        environment->write_file(code + "/notes.txt", "hello \xff there");
        environment->write_file(code + "/big.bin", std::string(kMaxReadFileBytes + 1, 'x'));
        environment->write_file(environment->get_root_path() + "/outside.txt", "secret");
        std::filesystem::create_symlink(
            environment->to_host_path(environment->get_root_path() + "/outside.txt"),
            environment->to_host_path(code + "/link.txt"));
        AgentTaskStateV1 state;
        state.task_repo_path = code;
        const Task task = store_task(TaskState::RUNNING, state);
        EnvironmentCreatedRunnerMessage created;
        created.environment = environment->describe();
        store(task.object_id, created);
        struct Case {
            std::string path;
            int status;
            std::string body;
        };
        const std::vector<Case> cases = {
            {"notes.txt", 200, "\"hello \xef\xbf\xbd there\""},
            {"../outside.txt", 400, R"({"detail":"File path is outside the task repository"})"},
            {"/etc/passwd", 400, R"({"detail":"File path is outside the task repository"})"},
            {"link.txt", 400, R"({"detail":"File path is outside the task repository"})"},
            {"missing.txt", 404, R"({"detail":"File not found"})"},
            {std::string("notes.txt\0.png", 14), 400,
             R"({"detail":"File path is outside the task repository"})"},
            {"big.bin", 413, R"({"detail":"File is too large to read"})"},
        };
        for (const auto& row : cases) {
            SCOPED_TRACE(row.path);
            const auto reply = send("POST", task_path(task.object_id) + "/read-file",
                                    json::Json{{"filePath", row.path}}.dump());
            EXPECT_EQ(reply.status, row.status);
            EXPECT_EQ(reply.body, row.body);
        }
        environment->close();
    });
}

// The waits end with the agent's answer, at the request's own time-out, when the task ends first,
// and at shutdown; an ephemeral message is published and not stored.
TEST_P(TaskRoutesTest, WaitsEndWithTheAnswerTheTimeOutTheTasksEndOrShutdown) {
    const Task task = store_task();
    {
        // Subscriptions end before the services do, which the shutdown below stops.
        const StandInAgent agent(*services, task.object_id);
        const std::string t = task_path(task.object_id);
        EXPECT_EQ(send("POST", t + "/compact").body, "null");
        EXPECT_EQ(send("DELETE", t + "/messages/" + AgentMessageID().str()).body, "null");

        const TaskSubscription subscription = services->task_service->subscribe_to_task(task.object_id);
        while (subscription.queue().get_nowait()) {
        }
        const auto interrupt =
            send("POST", t + "/message", R"({"message":{"objectType":"InterruptProcessUserMessage"}})");
        EXPECT_EQ(interrupt.body, "null");
        const auto published = subscription.queue().get(5s);
        ASSERT_TRUE(published.has_value());
        EXPECT_TRUE(published->holds<InterruptProcessUserMessage>());
        for (const AnyMessage& message : saved(task.object_id))
            EXPECT_FALSE(message.holds<InterruptProcessUserMessage>());

        const ChatInputUserMessage ignored = chat("never answered");
        const auto start = std::chrono::steady_clock::now();
        const auto timed_out =
            send("POST", t + "/message",
                 json::Json{{"message", model_dump(AnyMessage(ignored), {.is_camel_case = true})},
                            {"isAwaited", true},
                            {"timeoutSeconds", 1}}
                     .dump());
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(timed_out.status, 500);
        EXPECT_GE(waited, 1s);
        EXPECT_LT(waited, 5s);
        EXPECT_EQ(message_ids(saved(task.object_id)).back(), ignored.message_id);

        // Without a time-out of its own, a wait ends at the bound.
        set_message_wait_limits({.compaction = Seconds(1.0), .other = Seconds(1.0), .poll = Seconds(0.2)});
        const auto bounded =
            send("POST", t + "/message",
                 json::Json{{"message", model_dump(AnyMessage(chat("bounded")), {.is_camel_case = true})},
                            {"isAwaited", true}}
                     .dump());
        EXPECT_EQ(bounded.status, 504);
        EXPECT_EQ(bounded.body,
                  R"({"detail":"Task )" + task.object_id.str() + R"( did not answer in time"})");
        set_message_wait_limits({});

        // A stop ends the task while a wait without a time-out is pending. The wait subscribes before
        // it stores its message, so the stored message shows it is waiting.
        const ChatInputUserMessage pending = chat("wait");
        std::future<test::HttpReply> waiter = std::async(std::launch::async, [&] {
            return send("POST", t + "/message",
                        json::Json{{"message", model_dump(AnyMessage(pending), {.is_camel_case = true})},
                                   {"isAwaited", true}}
                            .dump());
        });
        EXPECT_TRUE(test::wait_until([&] {
            const auto ids = message_ids(saved(task.object_id));
            return !ids.empty() && ids.back() == pending.message_id;
        }));
        EXPECT_EQ(send("POST", t + "/message", R"({"message":{"objectType":"StopAgentUserMessage"}})").body,
                  "null");
        const test::HttpReply stopped_wait = waiter.get();
        EXPECT_EQ(stopped_wait.status, 409);
        EXPECT_EQ(stopped_wait.body,
                  R"({"detail":"Task )" + task.object_id.str() + R"( ended before answering"})");
    }

    const Task other = store_task();
    const ChatInputUserMessage unanswered = chat("wait");
    std::future<test::HttpReply> shut_waiter = std::async(std::launch::async, [&] {
        return send("POST", task_path(other.object_id) + "/message",
                    json::Json{{"message", model_dump(AnyMessage(unanswered), {.is_camel_case = true})},
                               {"isAwaited", true}}
                        .dump());
    });
    EXPECT_TRUE(test::wait_until(
        [&] { return message_ids(saved(other.object_id)) == std::vector{unanswered.message_id}; }));
    served.begin_shutdown();
    const test::HttpReply shut_wait = shut_waiter.get();
    EXPECT_EQ(shut_wait.status, 503);
    EXPECT_EQ(shut_wait.body, R"({"detail":"The server is shutting down"})");
}

// Below the configured free space, starts, forks and chats are refused with the configured minimum;
// commands, compactions and generic messages pass; a database that is no file is never refused.
TEST_P(TaskRoutesTest, TheDiskGuardRefusesOnlyStartsForksAndChats) {
    const Task task = store_task();
    const StandInAgent agent(*services, task.object_id);
    set_disk_bytes_free_source([](const std::filesystem::path&) { return kOneAndAHalfGibibytes; });
    const std::string t = task_path(task.object_id);
    const std::string refusal =
        json::Json{
            {"detail",
             "Insufficient disk space (2.0 GB free space required to prevent filling your disk)\nPlease "
             "either free some space (eg, by deleting old tasks) or increase min_free_disk_gb in settings."}}
            .dump();
    struct Case {
        std::string method;
        std::string target;
        std::string body;
        int status;
    };
    const std::vector<Case> cases = {
        {"POST", project_path() + "/tasks", R"({"prompt":"p","model":"CODEX"})", 422},
        {"POST", t + "/fork",
         R"({"chatMessageId":")" + AgentMessageID().str() + R"(","prompt":"x","model":"CODEX"})", 422},
        {"POST", t + "/messages", R"({"message":"hi","model":"CODEX"})", 422},
        {"POST", t + "/commands", R"({"message":"ls","isIncludedInContext":false})", 200},
        {"POST", t + "/compact", "", 200},
        {"POST", t + "/message", R"({"message":{"objectType":"InterruptProcessUserMessage"}})", 200},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.target);
        const auto reply = send(row.method, row.target, row.body);
        if (is_postgres()) {
            // No file to measure: never refused (the fork then finds no snapshot).
            EXPECT_NE(reply.body, refusal);
            EXPECT_NE(reply.status, 422);
        } else {
            EXPECT_EQ(reply.status, row.status);
            if (row.status == 422) EXPECT_EQ(reply.body, refusal);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, TaskRoutesTest, test::kConcurrentDatabaseBackends,
                         test::database_backend_name);

}  // namespace
}  // namespace drovanel::web
