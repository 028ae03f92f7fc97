#include "web/views/task_views.hpp"

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors/assertion_error.hpp"
#include "core/models/json.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel {
namespace {

using std::chrono::seconds;

const Timestamp kStart = *parse_iso8601("2026-03-01T10:00:00+00:00");

Task agent_task(TaskState outcome = TaskState::RUNNING, bool has_state = true) {
    Task task;
    task.object_id = TaskID("tsk_01jqdrp9q6f6ftv0dyprbbmcxr");
    task.project_id = ProjectID("prj_01jqdrp9q6f6ftv0dyprbbmcxs");
    task.created_at = kStart;
    AgentTaskInputsV1 input;
    input.initial_branch = "main";
    input.git_hash = "0123abcd";
    task.input_data = input;
    task.outcome = outcome;
    if (has_state) task.current_state = AgentTaskStateV1{};
    return task;
}

// Messages stamped one second apart, in the order they are made.
class Messages {
  public:
    template <class T>
    T stamp(T message) {
        message.approximate_creation_time = kStart + seconds(++tick_);
        return message;
    }
    ChatInputUserMessage chat(std::string text, std::optional<LLMModel> model = std::nullopt) {
        ChatInputUserMessage message;
        message.text = std::move(text);
        message.model_name = model;
        return stamp(message);
    }
    CommandInputUserMessage command() { return stamp(CommandInputUserMessage{}); }
    CompactTaskUserMessage compact() { return stamp(CompactTaskUserMessage{}); }
    RequestStartedAgentMessage started(const AgentMessageID& request) {
        RequestStartedAgentMessage message;
        message.request_id = request;
        return stamp(message);
    }
    RequestSuccessAgentMessage success(const AgentMessageID& request) {
        RequestSuccessAgentMessage message;
        message.request_id = request;
        return stamp(message);
    }
    RequestFailureAgentMessage failure(const AgentMessageID& request) {
        RequestFailureAgentMessage message;
        message.request_id = request;
        message.error =
            SerializedException::build(std::make_exception_ptr(ExpectedError("the agent gave up")));
        return stamp(message);
    }
    TaskStatusRunnerMessage status(TaskState outcome) {
        TaskStatusRunnerMessage message;
        message.outcome = outcome;
        return stamp(message);
    }
    EnvironmentCreatedRunnerMessage environment() { return stamp(EnvironmentCreatedRunnerMessage{}); }
    ForkAgentSystemMessage fork() { return stamp(ForkAgentSystemMessage{}); }
    LocalSyncUpdatePausedMessage paused(std::string warning, std::string pause) {
        return stamp(
            LocalSyncUpdatePausedMessage::build({LocalSyncNoticeOfPause{{"git", std::move(pause)}}},
                                                {LocalSyncNoticeOfWarning{{"disk", std::move(warning)}}}));
    }
    Timestamp time_of(int tick) const { return kStart + seconds(tick); }
    int tick() const { return tick_; }

  private:
    int tick_ = 0;
};

CodingAgentTaskView view_of(const Task& task, const std::vector<AnyMessage>& messages,
                            const DrovanelSettings& settings = {}) {
    CodingAgentTaskView view(Task(task), settings);
    for (const AnyMessage& message : messages) view.add_message(message);
    return view;
}

TEST(CodingAgentTaskViewTest, StatusFollowsTheOutcomeThenTheCurrentRunsRequests) {
    Messages m;
    const ChatInputUserMessage prompt = m.chat("fix the tests");
    const ChatInputUserMessage second = m.chat("and the docs");
    const CompactTaskUserMessage compaction = m.compact();
    struct Row {
        const char* name;
        TaskState outcome;
        bool has_state;
        std::vector<AnyMessage> messages;
        TaskStatus expected;
    };
    const std::vector<AnyMessage> answered = {m.status(TaskState::RUNNING), m.environment(), prompt,
                                              m.started(prompt.message_id), m.success(prompt.message_id)};
    const std::vector<AnyMessage> unanswered = {m.status(TaskState::RUNNING), m.environment(), prompt};
    const Row rows[] = {
        {"queued", TaskState::QUEUED, true, unanswered, TaskStatus::BUILDING},
        {"failed", TaskState::FAILED, true, answered, TaskStatus::ERROR},
        {"archived", TaskState::ARCHIVED, true, unanswered, TaskStatus::READY},
        {"cancelled", TaskState::CANCELLED, true, unanswered, TaskStatus::READY},
        {"deleted", TaskState::DELETED, false, unanswered, TaskStatus::READY},
        {"succeeded", TaskState::SUCCEEDED, true, unanswered, TaskStatus::READY},
        {"running without a state", TaskState::RUNNING, false, unanswered, TaskStatus::BUILDING},
        {"no environment since running",
         TaskState::RUNNING,
         true,
         {m.status(TaskState::RUNNING), prompt},
         TaskStatus::BUILDING},
        {"unanswered chat", TaskState::RUNNING, true, unanswered, TaskStatus::RUNNING},
        {"answered by a failure",
         TaskState::RUNNING,
         true,
         {m.status(TaskState::RUNNING), m.environment(), prompt, m.started(prompt.message_id),
          m.failure(prompt.message_id)},
         TaskStatus::READY},
        {"restart hides the older environment",
         TaskState::RUNNING,
         true,
         {m.status(TaskState::RUNNING), m.environment(), prompt, m.success(prompt.message_id),
          m.status(TaskState::RUNNING)},
         TaskStatus::BUILDING},
        {"new environment after the restart",
         TaskState::RUNNING,
         true,
         {m.status(TaskState::RUNNING), m.environment(), prompt, m.success(prompt.message_id),
          m.status(TaskState::RUNNING), m.environment()},
         TaskStatus::READY},
        {"a status other than running keeps the environment",
         TaskState::RUNNING,
         true,
         {m.status(TaskState::RUNNING), m.environment(), m.status(TaskState::QUEUED), prompt},
         TaskStatus::RUNNING},
        {"no inputs", TaskState::RUNNING, true, {m.environment()}, TaskStatus::READY},
        {"completion before its input",
         TaskState::RUNNING,
         true,
         {m.environment(), m.success(second.message_id), second},
         TaskStatus::READY},
        {"an unanswered command counts",
         TaskState::RUNNING,
         true,
         {m.environment(), m.command()},
         TaskStatus::RUNNING},
        {"an unanswered compaction counts",
         TaskState::RUNNING,
         true,
         {m.environment(), compaction, m.started(compaction.message_id)},
         TaskStatus::RUNNING},
        {"a replayed input stays answered",
         TaskState::RUNNING,
         true,
         {m.environment(), prompt, m.success(prompt.message_id), prompt},
         TaskStatus::READY},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CodingAgentTaskView view = view_of(agent_task(row.outcome, row.has_state), row.messages);
        EXPECT_EQ(view.status(), row.expected);
        EXPECT_EQ(view.to_record().status, row.expected);
    }
}

TEST(CodingAgentTaskViewTest, DerivedFieldsTakeTheRightMessage) {
    Messages m;
    const ChatInputUserMessage first = m.chat("first prompt", LLMModel::CLAUDE_4_OPUS);
    const ChatInputUserMessage after_fork = m.chat("after the fork");
    const ChatInputUserMessage later = m.chat("later", std::nullopt);
    const CompactTaskUserMessage compaction = m.compact();
    const CompactTaskUserMessage next_compaction = m.compact();
    struct Row {
        const char* name;
        std::vector<AnyMessage> messages;
        std::string goal;
        LLMModel model;
        bool is_compacting;
    };
    const Row rows[] = {
        {"nothing", {}, "", LLMModel::CLAUDE_4_SONNET, false},
        {"first prompt and its model", {first, later}, "first prompt", LLMModel::CLAUDE_4_OPUS, false},
        {"fork point",
         {first, m.fork(), after_fork, later},
         "after the fork",
         LLMModel::CLAUDE_4_OPUS,
         false},
        {"newest fork wins",
         {first, m.fork(), after_fork, m.fork(), later},
         "later",
         LLMModel::CLAUDE_4_OPUS,
         false},
        {"fork without a later prompt", {first, m.fork()}, "", LLMModel::CLAUDE_4_OPUS, false},
        {"compaction started",
         {compaction, m.started(compaction.message_id)},
         "",
         LLMModel::CLAUDE_4_SONNET,
         true},
        {"compaction succeeded",
         {compaction, m.started(compaction.message_id), m.success(compaction.message_id)},
         "",
         LLMModel::CLAUDE_4_SONNET,
         false},
        {"compaction failed stays compacting",
         {compaction, m.started(compaction.message_id), m.failure(compaction.message_id)},
         "",
         LLMModel::CLAUDE_4_SONNET,
         true},
        {"until the next compaction request",
         {compaction, m.started(compaction.message_id), m.failure(compaction.message_id), next_compaction},
         "",
         LLMModel::CLAUDE_4_SONNET,
         false},
        {"queued compaction not started", {compaction}, "", LLMModel::CLAUDE_4_SONNET, false},
        {"a start of another request does not count",
         {compaction, m.started(first.message_id)},
         "",
         LLMModel::CLAUDE_4_SONNET,
         false},
        {"a replayed start after the success",
         {m.started(compaction.message_id), m.success(compaction.message_id), compaction,
          m.started(compaction.message_id)},
         "",
         LLMModel::CLAUDE_4_SONNET,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CodingAgentTaskView view = view_of(agent_task(), row.messages);
        EXPECT_EQ(view.goal(), row.goal);
        EXPECT_EQ(view.initial_prompt(), row.goal);
        EXPECT_EQ(view.model(), row.model);
        EXPECT_EQ(view.is_compacting(), row.is_compacting);
    }
}

TEST(CodingAgentTaskViewTest, TitleFallsBackAndArchivingCountsOnlyInTheCodingAgentView) {
    Messages m;
    const std::vector<AnyMessage> messages = {m.chat("make it faster")};
    struct Row {
        const char* name;
        std::optional<std::string> title;
        bool has_state;
        std::string coding_agent;
        std::string synced;
    };
    const Task plain = agent_task();
    const Row rows[] = {
        {"titled", "Faster", true, "Faster", "Faster"},
        {"empty title", "", true, "make it faster", plain.object_id.str()},
        {"no title", std::nullopt, true, "make it faster", plain.object_id.str()},
        {"no state", std::nullopt, false, "make it faster", plain.object_id.str()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Task task = agent_task(TaskState::RUNNING, row.has_state);
        if (row.has_state) task.current_state = AgentTaskStateV1{.title = row.title};
        EXPECT_EQ(view_of(task, messages).title_or_something_like_it(), row.coding_agent);
        EXPECT_EQ(SyncedTaskView::build(task, {}, std::nullopt).title_or_something_like_it(), row.synced);
    }

    Task archiving = agent_task();
    archiving.is_archiving = true;
    EXPECT_TRUE(view_of(archiving, {}).is_archived());
    EXPECT_FALSE(SyncedTaskView::build(archiving, {}, std::nullopt).is_archived());
    archiving.is_archived = true;
    EXPECT_TRUE(SyncedTaskView::build(archiving, {}, std::nullopt).is_archived());

    Task deleting = agent_task();
    deleting.is_deleting = true;
    EXPECT_TRUE(view_of(deleting, {}).is_deleted());
    EXPECT_TRUE(SyncedTaskView::build(deleting, {}, std::nullopt).is_deleted());

    // The synced view has no answer for a running task with a state; the messages are not its.
    EXPECT_EQ(SyncedTaskView::build(agent_task(TaskState::RUNNING, true), {}, std::nullopt).status(),
              std::nullopt);
    EXPECT_EQ(SyncedTaskView::build(agent_task(TaskState::RUNNING, false), {}, std::nullopt).status(),
              TaskStatus::BUILDING);
}

TEST(CodingAgentTaskViewTest, SyncStateComesFromTheNewestMessageOfTheSyncKinds) {
    struct Row {
        const char* name;
        std::vector<AnyMessage> messages;
        LocalSyncState expected;
        std::optional<Timestamp> started_at;
    };
    Messages m;
    const auto enabled = m.stamp(LocalSyncSetupAndEnabledMessage{});  // tick 1
    const auto pending = m.stamp(LocalSyncUpdatePendingMessage{});    // tick 2
    LocalSyncUpdateCompletedMessage completed_message;
    completed_message.is_resumption = true;
    completed_message.nonpause_notices = {LocalSyncNoticeOfWarning{{"disk", "nearly full"}}};
    const auto completed = m.stamp(completed_message);                      // tick 3
    const auto paused = m.paused("slow", "conflict");                       // tick 4
    const auto disabled = m.stamp(LocalSyncDisabledMessage{});              // tick 5
    const auto setup_started = m.stamp(LocalSyncSetupStartedMessage{});     // tick 6
    const auto progress = m.stamp(LocalSyncSetupProgressMessage{});         // tick 7
    const auto enabled_again = m.stamp(LocalSyncSetupAndEnabledMessage{});  // tick 8

    const Row rows[] = {
        {"none", {}, {}, std::nullopt},
        {"set-up messages alone", {setup_started, progress}, {}, std::nullopt},
        {"enabled",
         {enabled},
         {.status = LocalSyncStatus::ACTIVE, .last_updated = m.time_of(1)},
         m.time_of(1)},
        {"pending",
         {enabled, pending},
         {.status = LocalSyncStatus::ACTIVE_SYNCING, .last_updated = m.time_of(2)},
         m.time_of(1)},
        {"completed keeps its notices and resumption",
         {enabled, pending, completed},
         {.status = LocalSyncStatus::ACTIVE,
          .last_updated = m.time_of(3),
          .notices = {LocalSyncNoticeOfWarning{{"disk", "nearly full"}}},
          .is_resumption = true},
         m.time_of(1)},
        {"paused lists pause notices first",
         {enabled, paused},
         {.status = LocalSyncStatus::PAUSED,
          .last_updated = m.time_of(4),
          .notices = {LocalSyncNoticeOfPause{{"git", "conflict"}},
                      LocalSyncNoticeOfWarning{{"disk", "slow"}}}},
         m.time_of(1)},
        {"disabled",
         {enabled, paused, disabled},
         {.status = LocalSyncStatus::INACTIVE, .last_updated = m.time_of(5)},
         std::nullopt},
        {"set-up messages after a pause are passed over",
         {enabled, paused, setup_started, progress},
         {.status = LocalSyncStatus::PAUSED,
          .last_updated = m.time_of(4),
          .notices = {LocalSyncNoticeOfPause{{"git", "conflict"}},
                      LocalSyncNoticeOfWarning{{"disk", "slow"}}}},
         m.time_of(1)},
        {"enabled again",
         {enabled, disabled, setup_started, progress, enabled_again},
         {.status = LocalSyncStatus::ACTIVE, .last_updated = m.time_of(8)},
         m.time_of(8)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CodingAgentTaskView view = view_of(agent_task(), row.messages);
        EXPECT_EQ(view.sync(), row.expected);
        EXPECT_EQ(view.sync_started_at(), row.started_at);
    }
}

TEST(CodingAgentTaskViewTest, TheViewOfEachTaskKindAndNoneForOthers) {
    struct Row {
        TaskInputTypes input;
        std::string_view object_type;
    };
    const Row rows[] = {
        {AgentTaskInputsV1{}, "CodingAgentTaskView"},
        {SendEmailTaskInputsV1{}, "SendEmailTaskView"},
        {CleanupImagesInputsV1{}, "CleanupImagesTaskView"},
        {CacheReposInputsV1{}, "CacheReposTaskView"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.object_type);
        Task task = agent_task();
        task.input_data = row.input;
        const TaskViewTypes view = create_initial_task_view(task, {});
        const json::Json written = std::visit([](const auto& v) { return model_dump(v); }, view);
        EXPECT_EQ(written.at("object_type"), row.object_type);
        EXPECT_EQ(written.begin().key(), "object_type");
    }
    Task waiting = agent_task();
    waiting.input_data = MustBeShutDownTaskInputsV1{};
    EXPECT_THROW(create_initial_task_view(waiting, {}), AssertionError);

    CodingAgentTaskView view(agent_task(), {});
    Task other = agent_task();
    other.object_id = TaskID();
    EXPECT_THROW(view.update_task(other), AssertionError);
}

// The fields as the rules say, each worked out by a scan of the whole message list.
CodingAgentTaskViewRecord scan(const Task& task, const std::vector<AnyMessage>& messages,
                               const DrovanelSettings& settings) {
    CodingAgentTaskViewRecord record;
    record.id = task.object_id;
    record.project_id = task.project_id;
    record.created_at = task.created_at;
    record.task_status = task.outcome;

    const CompactTaskUserMessage* compaction = nullptr;
    for (const AnyMessage& message : messages) {
        if (const auto* found = message.get_if<CompactTaskUserMessage>()) compaction = found;
    }
    if (compaction != nullptr) {
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (const auto* done = it->get_if<RequestSuccessAgentMessage>();
                done != nullptr && done->request_id == compaction->message_id) {
                break;
            }
            if (const auto* started = it->get_if<RequestStartedAgentMessage>();
                started != nullptr && started->request_id == compaction->message_id) {
                record.is_compacting = true;
                break;
            }
        }
    }
    for (const AnyMessage& message : messages) {
        if (const auto* artifact = message.get_if<UpdatedArtifactAgentMessage>()) {
            record.artifact_names.push_back(artifact->artifact.name);
        }
    }
    std::sort(record.artifact_names.begin(), record.artifact_names.end());
    record.artifact_names.erase(std::unique(record.artifact_names.begin(), record.artifact_names.end()),
                                record.artifact_names.end());
    record.updated_at = messages.empty() ? task.created_at : messages.back().base().approximate_creation_time;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const Timestamp time = it->base().approximate_creation_time;
        if (it->holds<LocalSyncUpdatePendingMessage>()) {
            record.sync = {.status = LocalSyncStatus::ACTIVE_SYNCING, .last_updated = time};
        } else if (const auto* completed = it->get_if<LocalSyncUpdateCompletedMessage>()) {
            record.sync = {LocalSyncStatus::ACTIVE, time, completed->all_notices(), completed->is_resumption};
        } else if (it->holds<LocalSyncSetupAndEnabledMessage>()) {
            record.sync = {.status = LocalSyncStatus::ACTIVE, .last_updated = time};
        } else if (const auto* paused = it->get_if<LocalSyncUpdatePausedMessage>()) {
            record.sync = {LocalSyncStatus::PAUSED, time, paused->all_notices(), false};
        } else if (it->holds<LocalSyncDisabledMessage>()) {
            record.sync = {.status = LocalSyncStatus::INACTIVE, .last_updated = time};
        } else {
            continue;
        }
        break;
    }
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->holds<LocalSyncSetupAndEnabledMessage>()) {
            record.sync_started_at = it->base().approximate_creation_time;
            break;
        }
        if (it->holds<LocalSyncDisabledMessage>()) break;
    }

    std::optional<std::size_t> newest_fork;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].holds<ForkAgentSystemMessage>()) newest_fork = i;
    }
    for (std::size_t i = newest_fork ? *newest_fork + 1 : 0; i < messages.size(); ++i) {
        if (const auto* chat = messages[i].get_if<ChatInputUserMessage>()) {
            record.goal = chat->text.value_or("");
            break;
        }
    }
    record.initial_prompt = record.goal;
    const auto* state = task.current_state ? std::get_if<AgentTaskStateV1>(&*task.current_state) : nullptr;
    record.title = state ? state->title : std::nullopt;
    record.branch_name = state ? state->branch_name : std::nullopt;
    record.title_or_something_like_it = record.title && !record.title->empty() ? *record.title : record.goal;
    const auto& input = std::get<AgentTaskInputsV1>(task.input_data);
    record.system_prompt = input.system_prompt;
    record.parent_id = task.parent_task_id;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (const auto* chat = it->get_if<ChatInputUserMessage>(); chat != nullptr && chat->model_name) {
            record.model = *chat->model_name;
            break;
        }
    }
    record.is_archived = task.is_archived || task.is_archiving;
    record.is_deleted = task.is_deleted || task.is_deleting;
    record.source_branch = input.initial_branch;

    if (std::optional<TaskStatus> status = status_from_outcome(task.outcome, state != nullptr)) {
        record.status = *status;
    } else {
        const AnyMessage* environment = nullptr;
        for (const AnyMessage& message : messages) {
            if (message.holds<EnvironmentCreatedRunnerMessage>()) environment = &message;
            if (const auto* status = message.get_if<TaskStatusRunnerMessage>();
                status != nullptr && status->outcome == TaskState::RUNNING) {
                environment = nullptr;
            }
        }
        std::set<std::string> inputs;
        std::set<std::string> finished;
        for (const AnyMessage& message : messages) {
            if (message.holds<ChatInputUserMessage>() || message.holds<CommandInputUserMessage>() ||
                message.holds<CompactTaskUserMessage>()) {
                inputs.insert(message.base().message_id.str());
            }
            message.visit([&](const auto& m) {
                if constexpr (std::is_base_of_v<PersistentRequestCompleteAgentMessage,
                                                std::decay_t<decltype(m)>>) {
                    finished.insert(m.request_id.str());
                }
            });
        }
        if (environment == nullptr) {
            record.status = TaskStatus::BUILDING;
        } else {
            record.status = std::includes(finished.begin(), finished.end(), inputs.begin(), inputs.end())
                                ? TaskStatus::READY
                                : TaskStatus::RUNNING;
        }
    }
    record.number_of_snapshots =
        static_cast<int>(std::count_if(messages.begin(), messages.end(), [](const auto& m) {
            const auto* snapshot = m.template get_if<AgentSnapshotRunnerMessage>();
            return snapshot != nullptr && snapshot->image.has_value();
        }));
    record.server_url_by_name = json::Json::object();
    for (const AnyMessage& message : messages) {
        if (const auto* server = message.get_if<ServerReadyAgentMessage>()) {
            record.server_url_by_name[server->name] = server->url;
        }
    }
    record.is_dev = settings.DEV_MODE;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (const auto* mcp = it->get_if<MCPStateUpdateAgentMessage>()) {
            record.mcp_servers = mcp->mcp_servers;
            break;
        }
    }
    return record;
}

// Random message sequences over few ids and names, so that requests, replays, forks, restarts and
// sync changes collide often.
class RandomHistory {
  public:
    explicit RandomHistory(unsigned seed) : random_(seed) {
        for (int i = 0; i < 4; ++i) inputs_.emplace_back();
    }

    AnyMessage next() {
        Timestamp time = kStart + seconds(++tick_);
        const AgentMessageID& request = inputs_[pick(inputs_.size())];
        auto stamp = [&](auto message) -> AnyMessage {
            message.approximate_creation_time = time;
            return message;
        };
        switch (pick(20)) {
            case 0: {
                ChatInputUserMessage chat;
                chat.message_id = request;  // a replay under the same id as an earlier input
                chat.text = pick(4) == 0 ? std::nullopt
                                         : std::optional<std::string>("prompt " + std::to_string(pick(5)));
                if (pick(2) == 0)
                    chat.model_name = pick(2) == 0 ? LLMModel::CLAUDE_4_OPUS : LLMModel::CLAUDE_4_HAIKU;
                return stamp(chat);
            }
            case 1: {
                CommandInputUserMessage command;
                command.message_id = request;
                return stamp(command);
            }
            case 2: {
                CompactTaskUserMessage compact;
                compact.message_id = request;
                return stamp(compact);
            }
            case 3: {
                RequestStartedAgentMessage started;
                started.request_id = request;
                return stamp(started);
            }
            case 4: {
                RequestSuccessAgentMessage success;
                success.request_id = request;
                return stamp(success);
            }
            case 5: {
                RequestFailureAgentMessage failure;
                failure.request_id = request;
                failure.error = SerializedException::build(std::make_exception_ptr(ExpectedError("failed")));
                return stamp(failure);
            }
            case 6: {
                RequestSkippedAgentMessage skipped;
                skipped.request_id = request;
                return stamp(skipped);
            }
            case 7: {
                TaskStatusRunnerMessage status;
                status.outcome = pick(2) == 0 ? TaskState::RUNNING : TaskState::QUEUED;
                return stamp(status);
            }
            case 8:
                return stamp(EnvironmentCreatedRunnerMessage{});
            case 9:
                return stamp(ForkAgentSystemMessage{});
            case 10: {
                UpdatedArtifactAgentMessage artifact;
                artifact.artifact.name = "ARTIFACT-" + std::to_string(pick(3));
                artifact.artifact.url = "file:///telvo_addons/artifacts/" + artifact.artifact.name;
                return stamp(artifact);
            }
            case 11: {
                ServerReadyAgentMessage server;
                server.name = "server-" + std::to_string(pick(3));
                server.url = "http://127.0.0.1:" + std::to_string(8000 + pick(100));
                return stamp(server);
            }
            case 12: {
                MCPStateUpdateAgentMessage mcp;
                mcp.mcp_servers["mcp-" + std::to_string(pick(3))] = MCPServerInfo{.status = "connected"};
                return stamp(mcp);
            }
            case 13: {
                AgentSnapshotRunnerMessage snapshot;
                if (pick(2) == 0) snapshot.image = LocalImage{};
                return stamp(snapshot);
            }
            case 14:
                return stamp(LocalSyncSetupAndEnabledMessage{});
            case 15:
                return stamp(LocalSyncDisabledMessage{});
            case 16:
                return pick(2) == 0 ? stamp(LocalSyncUpdatePendingMessage{})
                                    : stamp(LocalSyncSetupProgressMessage{});
            case 17: {
                LocalSyncUpdateCompletedMessage completed;
                completed.is_resumption = pick(2) == 0;
                if (pick(2) == 0) completed.nonpause_notices = {LocalSyncNoticeOfWarning{{"disk", "full"}}};
                return stamp(completed);
            }
            case 18:
                return stamp(
                    LocalSyncUpdatePausedMessage::build({LocalSyncNoticeOfPause{{"git", "conflict"}}}));
            default:
                return pick(2) == 0 ? stamp(LocalSyncSetupStartedMessage{}) : stamp(WarningAgentMessage{});
        }
    }

    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  private:
    std::mt19937 random_;
    std::vector<AgentMessageID> inputs_;
    int tick_ = 0;
};

TEST(CodingAgentTaskViewTest, IncrementalViewEqualsAScanOfTheWholeHistory) {
    DrovanelSettings settings;
    settings.DEV_MODE = true;
    for (unsigned seed = 1; seed <= 120; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        RandomHistory history(seed);
        Task task = agent_task(TaskState::RUNNING, history.pick(4) != 0);
        CodingAgentTaskView view(Task(task), settings);
        std::vector<AnyMessage> messages;
        const std::size_t length = 1 + history.pick(50);
        for (std::size_t i = 0; i < length; ++i) {
            messages.push_back(history.next());
            view.add_message(messages.back());
            if (history.pick(10) == 0) {
                // A fresher record: another outcome, title or archiving mark.
                task.outcome = history.pick(3) == 0 ? TaskState::QUEUED : TaskState::RUNNING;
                task.is_archiving = history.pick(2) == 0;
                task.current_state = AgentTaskStateV1{.title = history.pick(2) == 0 ? "" : "titled"};
                view.update_task(task);
            }
            CodingAgentTaskViewRecord incremental = view.to_record();
            std::sort(incremental.artifact_names.begin(), incremental.artifact_names.end());
            const CodingAgentTaskViewRecord scanned = scan(task, messages, settings);
            ASSERT_EQ(model_dump(incremental), model_dump(scanned)) << "after message " << i;
            ASSERT_EQ(incremental.server_url_by_name.dump(), scanned.server_url_by_name.dump());
        }
    }
}

}  // namespace
}  // namespace drovanel
