#include "web/views/stream_records.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "interfaces/messages/message_types.hpp"
#include "web/views/task_views.hpp"

namespace drovanel {
namespace {

using std::chrono::seconds;

const Timestamp kCreated = *parse_iso8601("2026-03-01T10:00:00+00:00");
const TaskID kTaskId("tsk_01jqdrp9q6f6ftv0dyprbbmcxr");
const ProjectID kProjectId("prj_01jqdrp9q6f6ftv0dyprbbmcxs");

Task titled_task() {
    Task task;
    task.object_id = kTaskId;
    task.project_id = kProjectId;
    task.parent_task_id = TaskID("tsk_01jqdrp9q6f6ftv0dyprbbmcxt");
    task.created_at = kCreated;
    AgentTaskInputsV1 input;
    input.initial_branch = "main";
    input.system_prompt = "be brief";
    task.input_data = input;
    task.outcome = TaskState::RUNNING;
    task.current_state = AgentTaskStateV1{.title = "Speed up the parser", .branch_name = "drovanel/speed-up"};
    return task;
}

template <class T>
T at(T message, int second) {
    message.approximate_creation_time = kCreated + seconds(second);
    return message;
}

TEST(StreamRecordsTest, CodingAgentTaskViewIsWrittenInFieldOrderWithoutItsPrivateState) {
    DrovanelSettings settings;
    settings.DEV_MODE = true;
    CodingAgentTaskView view(titled_task(), settings);

    ChatInputUserMessage prompt;
    prompt.text = "make the parser faster";
    prompt.model_name = LLMModel::CLAUDE_4_OPUS;
    view.add_message(at(TaskStatusRunnerMessage{}, 1));
    view.add_message(at(EnvironmentCreatedRunnerMessage{}, 2));
    view.add_message(at(prompt, 3));
    RequestStartedAgentMessage started;
    started.request_id = prompt.message_id;
    view.add_message(at(started, 4));
    ServerReadyAgentMessage terminal;
    terminal.name = "terminal";
    terminal.url = "http://127.0.0.1:7681";
    ServerReadyAgentMessage editor;
    editor.name = "editor";
    editor.url = "http://127.0.0.1:8080";
    view.add_message(at(terminal, 5));
    view.add_message(at(editor, 6));
    terminal.url = "http://127.0.0.1:7682";
    view.add_message(at(terminal, 7));
    UpdatedArtifactAgentMessage diff;
    diff.artifact.name = "DIFF";
    diff.artifact.url = "file:///telvo_addons/artifacts/DIFF-1";
    view.add_message(at(diff, 8));
    view.add_message(at(diff, 9));
    AgentSnapshotRunnerMessage snapshot;
    snapshot.image = LocalImage{};
    view.add_message(at(snapshot, 10));
    view.add_message(at(AgentSnapshotRunnerMessage{}, 11));
    MCPStateUpdateAgentMessage mcp;
    mcp.mcp_servers["telvo"] = MCPServerInfo{.status = "connected", .tools = {"search"}};
    view.add_message(at(mcp, 12));
    view.add_message(at(LocalSyncSetupAndEnabledMessage{}, 13));

    EXPECT_EQ(
        model_dump_json(view, {.is_camel_case = true}),
        R"({"objectType":"CodingAgentTaskView","id":"tsk_01jqdrp9q6f6ftv0dyprbbmcxr",)"
        R"("projectId":"prj_01jqdrp9q6f6ftv0dyprbbmcxs","createdAt":"2026-03-01T10:00:00.000000+00:00",)"
        R"("taskStatus":"RUNNING","isCompacting":false,"artifactNames":["DIFF"],)"
        R"("updatedAt":"2026-03-01T10:00:13.000000+00:00","sync":{"status":"ACTIVE",)"
        R"("lastUpdated":"2026-03-01T10:00:13.000000+00:00","notices":[],"isResumption":false},)"
        R"("syncStartedAt":"2026-03-01T10:00:13.000000+00:00","initialPrompt":"make the parser faster",)"
        R"("titleOrSomethingLikeIt":"Speed up the parser","interface":"API","systemPrompt":"be brief",)"
        R"("parentId":"tsk_01jqdrp9q6f6ftv0dyprbbmcxt","model":"CLAUDE-4-OPUS","isArchived":false,)"
        R"("isDeleted":false,"sourceBranch":"main","branchName":"drovanel/speed-up",)"
        R"("title":"Speed up the parser","status":"RUNNING","numberOfSnapshots":1,)"
        R"("serverUrlByName":{"terminal":"http://127.0.0.1:7682","editor":"http://127.0.0.1:8080"},)"
        R"("goal":"make the parser faster","isDev":true,)"
        R"("mcpServers":{"telvo":{"status":"connected","serverType":"external","tools":["search"]}}})");
    // The tree form says the same.
    EXPECT_EQ(model_dump(view, {.is_camel_case = true}).dump(),
              model_dump_json(view, {.is_camel_case = true}));
}

TEST(StreamRecordsTest, SyncedTaskViewAndTheGlobalSyncInfo) {
    Task task = titled_task();
    task.is_archiving = true;
    LocalSyncState sync{.status = LocalSyncStatus::PAUSED,
                        .last_updated = kCreated + seconds(30),
                        .notices = {LocalSyncNoticeOfPause{{"git", "merge conflict"}}}};
    const GlobalLocalSyncInfo info{SyncedTaskView::build(task, sync, kCreated + seconds(20)),
                                   "/home/user/repo"};
    EXPECT_EQ(
        model_dump_json(info, {.is_camel_case = true}),
        R"({"syncedTask":{"id":"tsk_01jqdrp9q6f6ftv0dyprbbmcxr","projectId":"prj_01jqdrp9q6f6ftv0dyprbbmcxs",)"
        R"("createdAt":"2026-03-01T10:00:00.000000+00:00","taskStatus":"RUNNING",)"
        R"("sync":{"status":"PAUSED","lastUpdated":"2026-03-01T10:00:30.000000+00:00",)"
        R"("notices":[{"objectType":"LocalSyncNoticeOfPause","sourceTag":"git","reason":"merge conflict"}],)"
        R"("isResumption":false},"syncStartedAt":"2026-03-01T10:00:20.000000+00:00","isArchived":false,)"
        R"("isDeleted":false,"sourceBranch":"main","branchName":"drovanel/speed-up",)"
        R"("title":"Speed up the parser","titleOrSomethingLikeIt":"Speed up the parser","status":null},)"
        R"("projectPath":"/home/user/repo"})");
}

TEST(StreamRecordsTest, TaskUpdateIsWrittenWithEveryField) {
    const AgentMessageID user_message("agm_01jqdrp9q6f6ftv0dyprbbmcy0");
    const AgentMessageID answer("agm_01jqdrp9q6f6ftv0dyprbbmcy1");
    TaskUpdate update;
    update.task_id = kTaskId;
    update.chat_messages = {ChatMessage{.role = ChatMessageRole::ASSISTANT,
                                        .id = answer,
                                        .content = {TextBlock{.text = "Done."}},
                                        .snapshot_id = "img_01jqdrp9q6f6ftv0dyprbbmcy2"}};
    update.updated_artifacts = {ArtifactType::DIFF, ArtifactType::NEW_CHECK_OUTPUTS};
    update.queued_chat_messages = {ChatMessage{.id = user_message, .content = {TextBlock{.text = "next"}}}};
    update.logs = {"started"};
    update.in_progress_user_message_id = user_message;
    update.inserted_messages = {InsertedChatMessage{
        ChatMessage{.role = ChatMessageRole::ASSISTANT, .id = user_message, .did_snapshot_fail = true},
        answer}};
    update.feedback_by_message_id = {{answer.str(), "positive"}};

    EXPECT_EQ(
        model_dump_json(update, {.is_camel_case = true}),
        R"({"taskId":"tsk_01jqdrp9q6f6ftv0dyprbbmcxr","chatMessages":[{"role":"ASSISTANT",)"
        R"("id":"agm_01jqdrp9q6f6ftv0dyprbbmcy1","content":[{"objectType":"TextBlock","type":"text",)"
        R"("text":"Done."}],"snapshotId":"img_01jqdrp9q6f6ftv0dyprbbmcy2","didSnapshotFail":false}],)"
        R"("updatedArtifacts":["DIFF","NEW_CHECK_OUTPUTS"],"inProgressChatMessage":null,)"
        R"("queuedChatMessages":[{"role":"USER","id":"agm_01jqdrp9q6f6ftv0dyprbbmcy0",)"
        R"("content":[{"objectType":"TextBlock","type":"text","text":"next"}],"snapshotId":null,)"
        R"("didSnapshotFail":false}],"finishedRequestIds":[],"logs":["started"],)"
        R"("inProgressUserMessageId":"agm_01jqdrp9q6f6ftv0dyprbbmcy0","checkUpdateMessages":[],)"
        R"("newCheckOutputMessages":[],"insertedMessages":[{"message":{"role":"ASSISTANT",)"
        R"("id":"agm_01jqdrp9q6f6ftv0dyprbbmcy0","content":[],"snapshotId":null,"didSnapshotFail":true},)"
        R"("afterMessageId":"agm_01jqdrp9q6f6ftv0dyprbbmcy1"}],)"
        R"("feedbackByMessageId":{"agm_01jqdrp9q6f6ftv0dyprbbmcy1":"positive"}})");
    EXPECT_EQ(model_load<TaskUpdate>(model_dump(update, {.is_camel_case = true})), update);
}

TEST(StreamRecordsTest, UserUpdateWritesTheSettingsByTheirOwnNamesWithoutSecrets) {
    DrovanelSettings settings;
    settings.DATABASE_URL = "postgresql://drovanel:hunter2@127.0.0.1:5432/drovanel";
    settings.SESSION_TOKEN = Secret("session-token-value");
    settings.GITLAB_DEFAULT_TOKEN = Secret("glpat-gitlab-token-value");
    settings.TASK_SYNC_DIR = "/tmp/task_sync";
    settings.LOG_PATH = "/tmp/logs";
    settings.TESTING.SNAPSHOT_PATH = "/tmp/snapshots";
    UserUpdate update;
    update.settings = settings;

    const std::string written = model_dump_json(update, {.is_camel_case = true});
    EXPECT_EQ(
        written,
        R"({"userSettings":null,"projects":[],"settings":{"DOMAIN":"localhost","PROTOCOL":"http",)"
        R"("TELVO_GATEWAY_BASE_URL":"https://gateway.drovanel.dev/api/v1/","BACKEND_PORT":5050,)"
        R"("FRONTEND_PORT":5174,"MODAL_APP_NAME":"drovanel-dev",)"
        R"("DATABASE_URL":"postgresql://drovanel:***@127.0.0.1:5432/drovanel","LOG_LEVEL":"INFO",)"
        R"("ALLOW_ANONYMOUS_USERS":true,"TASK_SYNC_DIR":"/tmp/task_sync","SERVE_STATIC_FILES_DIR":null,)"
        R"("TESTING":{"INTEGRATION_ENABLED":false,"SNAPSHOT_PATH":"/tmp/snapshots","CONTAINER_PREFIX":null},)"
        R"("LOG_PATH":"/tmp/logs","DEV_MODE":false,"AUTHENTIK_BASE_URL":"https://auth.drovanel.dev/",)"
        R"("AUTHENTIK_APPLICATION_NAME":"drovanel-local","JWT_PUBLIC_KEY_PATH":null,)"
        R"("ENABLED_FRONTEND_ARTIFACT_VIEWS":"","IS_FORKING_ENABLED":false,"IS_CHECKS_ENABLED":true,)"
        R"("IS_TELVO_VERIFY_CHECK_ENABLED":true,"DOCKER_PROVIDER_ENABLED":true,)"
        R"("MODAL_PROVIDER_ENABLED":false,"LOCAL_PROVIDER_ENABLED":false,"IS_SNAPSHOTTING_ENABLED":true,)"
        R"("IMAGE_CDN_BASE_URL":"https://downloads.drovanel.dev/images/","DEFAULT_DEVCONTAINER_IMAGE":null,"CHAT_ATTACHMENTS_DIR":null,)"
        R"("MAX_WEBSOCKET_STREAMS":256,"COMMUNITY_SUPPORT_URL":"https://drovanel.dev/community"},)"
        R"("notifications":[]})");
    for (const char* secret :
         {"hunter2", "session-token-value", "glpat-gitlab-token-value", "SESSION_TOKEN",
          "GITLAB_DEFAULT_TOKEN", "AUTHENTIK_CLIENT_ID", settings.AUTHENTIK_CLIENT_ID.c_str()}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(written.find(secret), std::string::npos);
    }
    // A frame with nothing for the user.
    EXPECT_EQ(model_dump_json(UserUpdate{}, {.is_camel_case = true}),
              R"({"userSettings":null,"projects":[],"settings":null,"notifications":[]})");
}

TEST(StreamRecordsTest, LocalRepoInfoCarriesTheStatusWithItsDerivedFields) {
    const LocalRepoInfo info{GitRepoStatus{.files = {.unstaged = 1, .untracked = 2}, .is_rebasing = true},
                             "main", kProjectId};
    EXPECT_EQ(model_dump_json(info, {.is_camel_case = true}),
              R"({"status":{"files":{"unstaged":1,"staged":0,"untracked":2,"deleted":0,)"
              R"("areCleanIncludingUntracked":false,"description":"1 unstaged change\n2 untracked files"},)"
              R"("isMerging":false,"isRebasing":true,"isCherryPicking":false,"isInIntermediateState":true,)"
              R"("isCleanAndSafeToOperateOn":false},"currentBranch":"main",)"
              R"("projectId":"prj_01jqdrp9q6f6ftv0dyprbbmcxs"})");
    EXPECT_EQ(model_load<LocalRepoInfo>(model_dump(info, {.is_camel_case = true})), info);
}

}  // namespace
}  // namespace drovanel
