#include "web/stream/streaming_update.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "interfaces/messages/message_types.hpp"
#include "web/app/app.hpp"

namespace drovanel {
namespace streaming_update_test {

using namespace std::chrono_literals;

const TaskID kAgentTask("tsk_01jqdrp9q6f6ftv0dyprbbmcxr");
const TaskID kEmailTask("tsk_01jqdrp9q6f6ftv0dyprbbmcxt");
const ProjectID kFirstProject("prj_01jqdrp9q6f6ftv0dyprbbmcxs");
const ProjectID kSecondProject("prj_01jqdrp9q6f6ftv0dyprbbmcxv");

Task agent_task() {
    Task task;
    task.object_id = kAgentTask;
    task.project_id = kFirstProject;
    task.input_data = AgentTaskInputsV1{};
    task.current_state = AgentTaskStateV1{};
    return task;
}

Task email_task() {
    Task task;
    task.object_id = kEmailTask;
    task.project_id = kFirstProject;
    task.input_data = SendEmailTaskInputsV1{};
    return task;
}

AnyMessage chat(std::string text) {
    ChatInputUserMessage message;
    message.text = std::move(text);
    return message;
}

StreamItem container(std::vector<Task> tasks, std::vector<std::pair<AnyMessage, TaskID>> messages) {
    return std::make_shared<const TaskMessageContainer>(
        TaskMessageContainer{.tasks = std::move(tasks), .messages = std::move(messages)});
}

Project project(const ProjectID& id, std::string name) {
    Project out;
    out.object_id = id;
    out.name = std::move(name);
    return out;
}

StreamItem transaction(std::vector<ObservableModel> models,
                       std::optional<RequestID> request_id = std::nullopt) {
    return CompletedTransaction{.request_id = std::move(request_id), .updated_models = std::move(models)};
}

StreamItem repo_info(const ProjectID& id, std::string branch) {
    return LocalRepoInfo{.status = {}, .current_branch = std::move(branch), .project_id = id};
}

TaskLogRecord log_record(std::optional<TaskID> task_id) {
    TaskLogRecord record = {{"text", "2026-03-01 10:00:00.000 | INFO | runner:12 - building the image"}};
    if (task_id) record["task_id"] = task_id->str();
    return record;
}

std::vector<std::string> project_names(const StreamingUpdate& update) {
    std::vector<std::string> names;
    for (const auto& p : update.user_update.projects) names.push_back(p.name);
    return names;
}

TEST(StreamConversionState, TurnsEachBatchIntoOneUpdate) {
    const RequestID first_request;
    const RequestID second_request;
    struct Case {
        std::string name;
        std::vector<StreamItem> batch;
        std::function<void(const StreamingUpdate&)> check;
    };
    const std::vector<Case> cases = {
        {"two repository infos for one project: the later",
         {repo_info(kFirstProject, "old"), repo_info(kSecondProject, "other"),
          repo_info(kFirstProject, "new")},
         [](const StreamingUpdate& update) {
             ASSERT_EQ(update.local_repo_info_by_project_id.size(), 2u);
             EXPECT_EQ(update.local_repo_info_by_project_id.at(kFirstProject)->current_branch, "new");
             EXPECT_EQ(update.user_update, UserUpdate{});
         }},
        {"a project twice: once, at its first place, with the later content",
         {transaction({project(kFirstProject, "first")}), transaction({project(kSecondProject, "second")}),
          transaction({project(kFirstProject, "first renamed")})},
         [](const StreamingUpdate& update) {
             EXPECT_THAT(project_names(update), ::testing::ElementsAre("first renamed", "second"));
         }},
        {"a log record without task id changes nothing",
         {log_record(std::nullopt)},
         [](const StreamingUpdate& update) { EXPECT_TRUE(update.is_empty()); }},
        {"a log record of a task becomes its log line",
         {log_record(kAgentTask)},
         [](const StreamingUpdate& update) {
             ASSERT_EQ(update.task_update_by_task_id.count(kAgentTask), 1u);
             EXPECT_THAT(update.task_update_by_task_id.at(kAgentTask).logs,
                         ::testing::ElementsAre(::testing::HasSubstr("building the image")));
             EXPECT_TRUE(update.task_views_by_task_id.empty());
         }},
        {"a task of another kind: an update, no view",
         {container({email_task()}, {{chat("send it"), kEmailTask}})},
         [](const StreamingUpdate& update) {
             EXPECT_EQ(update.task_update_by_task_id.count(kEmailTask), 1u);
             EXPECT_TRUE(update.task_views_by_task_id.empty());
         }},
        {"an agent task with a message: its view and its update",
         {container({agent_task()}, {{chat("hello"), kAgentTask}})},
         [](const StreamingUpdate& update) {
             ASSERT_EQ(update.task_views_by_task_id.count(kAgentTask), 1u);
             EXPECT_EQ(update.task_views_by_task_id.at(kAgentTask).id, kAgentTask);
             ASSERT_EQ(update.task_update_by_task_id.count(kAgentTask), 1u);
             EXPECT_FALSE(update.task_update_by_task_id.at(kAgentTask).queued_chat_messages.empty() &&
                          update.task_update_by_task_id.at(kAgentTask).chat_messages.empty());
         }},
        {"finished request ids in arrival order, a transaction without one adds none",
         {transaction({}, second_request), transaction({}), transaction({}, first_request)},
         [&](const StreamingUpdate& update) {
             EXPECT_THAT(update.finished_request_ids, ::testing::ElementsAre(second_request, first_request));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamConversionState state;
        c.check(state.convert(c.batch, DrovanelSettings{}));
    }
}

TEST(StreamConversionState, LaterBatchesCarryOnlyWhatChangedAndSettingsOnlyWhenGiven) {
    StreamConversionState state;
    DrovanelSettings settings;
    const auto first = state.convert({container({agent_task(), email_task()}, {{chat("one"), kAgentTask}}),
                                      transaction({project(kFirstProject, "p")}), settings},
                                     settings);
    EXPECT_EQ(first.task_views_by_task_id.size(), 1u);
    EXPECT_TRUE(first.user_update.settings.has_value());
    EXPECT_EQ(project_names(first), std::vector<std::string>{"p"});

    // Only the agent task has news: the other task and the user update stay out.
    const auto second = state.convert({container({}, {{chat("two"), kAgentTask}})}, settings);
    EXPECT_EQ(second.task_views_by_task_id.size(), 1u);
    EXPECT_EQ(second.task_update_by_task_id.size(), 1u);
    EXPECT_EQ(second.user_update, UserUpdate{});
    const json::Json written = json::dump_value(second, {.is_camel_case = true});
    EXPECT_TRUE(written["userUpdate"]["settings"].is_null());
    EXPECT_TRUE(written.contains("taskUpdateByTaskId"));
    EXPECT_TRUE(written.contains("localRepoInfoByProjectId"));
    EXPECT_TRUE(written.contains("finishedRequestIds"));
}

TEST(StreamConversionState, AFrameIsTheTextOfTheUpdatesJsonTree) {
    // The frames are written straight to text; the browser reads what the tree's dump gave, with
    // bytes that are no UTF-8 replaced rather than failing the stream.
    ResponseBlockAgentMessage answer;
    answer.content = {TextBlock{.text = "Done: \"quoted\", tab\t, caf\xC3\xA9, \xF0\x9F\x8E\x89"}};
    TaskLogRecord broken_log = log_record(kAgentTask);
    broken_log["text"] = "bad bytes \xC3\x28 and \xFF end";
    struct Case {
        std::string name;
        std::vector<StreamItem> batch;
    };
    const std::vector<Case> cases = {
        {"the first frame: tasks, views, projects, repository info and the settings",
         {container(
              {agent_task(), email_task()},
              {{chat("hello \xE2\x9C\x93"), kAgentTask}, {answer, kAgentTask}, {chat("send"), kEmailTask}}),
          transaction({project(kFirstProject, "first"), project(kSecondProject, "zwei \xC3\xBC")},
                      RequestID()),
          repo_info(kFirstProject, "main"), DrovanelSettings{}}},
        {"a log line with bytes that are no UTF-8", {broken_log}},
        {"nothing new", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamConversionState state;
        const auto update = state.convert(c.batch, DrovanelSettings{});
        EXPECT_EQ(model_dump_json(update, {.is_camel_case = true}),
                  json::dump_value(update, {.is_camel_case = true})
                      .dump(-1, ' ', false, json::Json::error_handler_t::replace));
    }
}

TEST(StreamConversionState, ABareMessageOrARepositoryInfoAmongUserUpdatesIsAProgrammingError) {
    StreamConversionState state;
    EXPECT_THROW(state.convert({chat("loose")}, DrovanelSettings{}), TypeError);
    EXPECT_THROW(build_user_update(
                     {LocalRepoInfo{.status = {}, .current_branch = "main", .project_id = kFirstProject}}),
                 TypeError);
    EXPECT_EQ(build_user_update({}), UserUpdate{});
}

TEST(StreamQueue, BatchesWhatIsQueuedStopsAtOnceAndKeepsAliveAndOverflowsIntoTooSlow) {
    StreamQueue queue({.max_items = 3});
    Event stop;
    const BatchWaitOptions options{.poll_interval = 1s, .keep_alive_interval = 200ms};

    // Idle: an empty batch after the keep-alive.
    const auto idle_started = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for_batch(queue, stop, options).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - idle_started, 200ms);

    // An item while waiting: it and what queued behind it.
    std::thread producer([&] {
        std::this_thread::sleep_for(50ms);
        queue.put(repo_info(kFirstProject, "a"));
    });
    const auto batch = wait_for_batch(queue, stop, {.poll_interval = 1s, .keep_alive_interval = 10s});
    producer.join();
    EXPECT_EQ(batch.size(), 1u);

    // The stop wakes the wait at once, not at the end of the slice.
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.set();
    });
    const auto stop_started = std::chrono::steady_clock::now();
    EXPECT_THROW(wait_for_batch(queue, stop, {.poll_interval = 5s, .keep_alive_interval = 10s}),
                 web::ServerStopped);
    EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 2s);
    stopper.join();

    // Past its bound the queue drops and its reader learns the client is too slow.
    for (int i = 0; i < 4; ++i) queue.put(repo_info(kFirstProject, std::to_string(i)));
    EXPECT_THROW(queue.take_all(), ClientTooSlow);
}

}  // namespace streaming_update_test
}  // namespace drovanel
