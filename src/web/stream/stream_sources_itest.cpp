// The repository pollers over real services (a SQLite file and PostgreSQL) and real repositories, and the
// task log watchers over JSON-lines files written as a task's log would be, with short intervals.

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "core/utils/constants.hpp"
#include "services/git_repo/git_repo_service.hpp"
#include "services/project/project_service.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"
#include "web/app/app.hpp"
#include "web/stream/stream_sources.hpp"

namespace drovanel::web {
namespace stream_sources_itest {

constexpr Seconds kInterval{0.2};

// The next item within `limit`, or nothing.
// Generous by default: a poll runs git, which a loaded machine may hold up for seconds.
std::optional<StreamSourceItem> next_item(StreamSourceQueue& queue, Seconds limit = Seconds(30)) {
    return queue.get(limit);
}

class RepoPollerTest : public test::DatabaseTest {
  protected:
    static void SetUpTestSuite() {
        test::use_temporary_data_folder();
        test::isolate_git_config();
    }

    // Runs `body` with the services started.
    void with_services(const std::function<void(const CompleteServiceCollection&, ConcurrencyGroup&)>& body) {
        App app("test");
        DrovanelSettings settings;
        settings.DATABASE_URL = url();
        settings.TASK_SYNC_DIR = (folder().path() / "task_sync").string();
        settings.LOG_PATH = (folder().path() / "logs").string();
        settings.TELVO_GATEWAY_BASE_URL = "";
        settings.DOCKER_PROVIDER_ENABLED = false;
        app.providers.get_settings = [settings] { return settings; };
        app.providers.shutdown_event = [event = std::make_shared<Event>()] { return event; };
        lifespan(app, [&] { body(*app.state.services, *app.state.root_concurrency_group); });
    }

    static Project open_project(const CompleteServiceCollection& services,
                                const std::filesystem::path& repo) {
        return services.data_model_service->run_transaction(
            RequestID(), [&](DataModelTransaction& transaction) {
                Project project = services.project_service->initialize_project(
                    repo, ANONYMOUS_ORGANIZATION_REFERENCE, transaction);
                services.project_service->activate_project(project);
                return project;
            });
    }

    static UserSession session() {
        return UserSession{.user_reference = ANONYMOUS_USER_REFERENCE,
                           .organization_reference = ANONYMOUS_ORGANIZATION_REFERENCE};
    }
};

const LocalRepoInfo* info_of(const std::optional<StreamSourceItem>& item) {
    return item ? std::get_if<LocalRepoInfo>(&*item) : nullptr;
}

TEST_P(RepoPollerTest, PollersQueueEachChangeOfTheirProjectsRepositoryOnceAndFollowTheStream) {
    const auto first = folder().path() / "first";
    const auto second = folder().path() / "second";
    const auto removed = folder().path() / "removed";
    for (const auto& repo : {first, second, removed}) test::init_repo(repo);
    with_services([&](const CompleteServiceCollection& services, ConcurrencyGroup& root) {
        const Project first_project = open_project(services, first);
        const Project removed_project = open_project(services, removed);
        std::filesystem::remove_all(removed);
        test::LogCapture log;
        auto queue = std::make_shared<StreamSourceQueue>();
        auto group = root.make_concurrency_group("connection");
        group->run([&](ConcurrencyGroup& connection) {
            manage_local_repo_info_polling(
                services, session(), queue, connection,
                [&](LocalRepoInfoPollingManager& pollers) {
                    const auto started = std::chrono::steady_clock::now();
                    pollers.initialize();
                    EXPECT_EQ(pollers.polled_project_ids().size(), 2U);
                    // The first state after one interval, then nothing while the repository stays as it is.
                    const auto first_item = next_item(*queue);
                    const auto* info = info_of(first_item);
                    ASSERT_NE(info, nullptr);
                    EXPECT_GE(std::chrono::steady_clock::now() - started, kInterval);
                    EXPECT_EQ(info->project_id, first_project.object_id);
                    EXPECT_EQ(info->current_branch, "main");
                    EXPECT_FALSE(next_item(*queue, Seconds(1)).has_value());
                    // One state per change.
                    test::write_text(first / "new.txt", "new\n");
                    const auto changed = next_item(*queue);
                    ASSERT_NE(info_of(changed), nullptr);
                    EXPECT_NE(info_of(changed)->status, info->status);
                    EXPECT_FALSE(next_item(*queue, Seconds(1)).has_value());

                    // A deleted project stops its poller; a new one starts one.
                    Project deleted = first_project;
                    deleted.is_deleted = true;
                    const Project second_project = open_project(services, second);
                    pollers.update_pollers_based_on_stream(
                        {CompletedTransaction{.updated_models = {deleted}},
                         CompletedTransaction{.updated_models = {second_project}}});
                    const auto polled = pollers.polled_project_ids();
                    EXPECT_EQ(polled.size(), 2U);
                    EXPECT_EQ(std::count(polled.begin(), polled.end(), first_project.object_id), 0);
                    const auto second_item = next_item(*queue);
                    const auto* second_info = info_of(second_item);
                    ASSERT_NE(second_info, nullptr);
                    EXPECT_EQ(second_info->project_id, second_project.object_id);
                    test::write_text(first / "unseen.txt", "x\n");
                    EXPECT_FALSE(next_item(*queue, Seconds(1)).has_value());

                    // A repository git cannot read reports once, then only at info level, and
                    // its next good state arrives once it is repaired.
                    const auto index = second / ".git" / "index";
                    const auto saved = folder().path() / "index.saved";
                    std::filesystem::copy_file(index, saved);
                    test::write_text(index, "not an index");
                    ASSERT_TRUE(log.wait_for_message("Still failing to get user's git repository state",
                                                     std::chrono::seconds(30)));
                    std::filesystem::copy_file(saved, index,
                                               std::filesystem::copy_options::overwrite_existing);
                    test::write_text(second / "after.txt", "x\n");
                    const auto repaired = next_item(*queue);
                    EXPECT_NE(info_of(repaired), nullptr);
                    pollers.shutdown();
                    EXPECT_TRUE(pollers.polled_project_ids().empty());
                },
                kInterval);
        });
        // The removed folder's project gave nothing and no report; the broken one reported once.
        std::size_t reports = 0;
        for (const auto& record : log.records()) {
            const std::string message = record.message;
            if (message.starts_with("Failed to get user's git repository state")) ++reports;
            if (record.level.no >= log::kInfo.no)
                EXPECT_EQ(message.find(removed.string()), std::string::npos) << message;
        }
        EXPECT_EQ(reports, 1U);
        while (const auto item = queue->get_nowait()) {
            if (const auto* info = info_of(item)) EXPECT_NE(info->project_id, removed_project.object_id);
        }
    });
}

// A task's log file as the task's logger writes it.
std::string log_line(std::string_view type, std::string_view message) {
    return json::Json{{"text", std::string(message) + "\n"},
                      {"record", {{"message", message}, {"extra", {{"log_type", type}}}}}}
               .dump() +
           "\n";
}

void append(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::app) << text;
}

Task agent_task(TaskState outcome) {
    Task task;
    task.project_id = ProjectID();
    task.organization_reference = ANONYMOUS_ORGANIZATION_REFERENCE;
    task.user_reference = ANONYMOUS_USER_REFERENCE;
    task.input_data = AgentTaskInputsV1{};
    task.outcome = outcome;
    return task;
}

StreamSourceItem tasks_seen(std::vector<Task> tasks) {
    return std::make_shared<const TaskMessageContainer>(TaskMessageContainer{.tasks = std::move(tasks)});
}

constexpr Seconds kWatcherInterval{0.05};
// Long enough for several rounds of the watchers: a record that was coming would have come.
constexpr Seconds kSilence{0.3};

// The messages of the queued records of `task`: the `expected` ones (each within a few seconds), then
// any more that come before a silence.
std::vector<std::string> drain_messages(StreamSourceQueue& queue, const TaskID& task, std::size_t expected) {
    std::vector<std::string> messages;
    while (auto item = queue.get(messages.size() < expected ? Seconds(3) : kSilence)) {
        const auto* record = std::get_if<json::Json>(&*item);
        if (record == nullptr || record->at("task_id") != task.str()) continue;
        messages.push_back(record->at("record").at("message").get<std::string>());
    }
    return messages;
}

// While another user holds a project's repository (a merge, a task's set-up), its poller skips its
// rounds instead of queueing for it, and stopping the poller waits for no one.
TEST_P(RepoPollerTest, APollerNeverQueuesForAHeldRepositoryNorDoesItsStop) {
    const auto repo = folder().path() / "held";
    test::init_repo(repo);
    with_services([&](const CompleteServiceCollection& services, ConcurrencyGroup& root) {
        const Project project = open_project(services, repo);
        std::mutex mutex;
        std::condition_variable changed;
        bool is_held = false;
        bool is_let_go = false;
        std::thread holder([&] {
            services.git_repo_service->open_local_user_git_repo_for_write(project, [&](WritableGitRepo&) {
                std::unique_lock lock(mutex);
                is_held = true;
                changed.notify_all();
                changed.wait_for(lock, std::chrono::seconds(20), [&] { return is_let_go; });
            });
        });
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return is_held; });
        }
        test::LogCapture log;
        auto queue = std::make_shared<StreamSourceQueue>();
        auto group = root.make_concurrency_group("connection");
        group->run([&](ConcurrencyGroup& connection) {
            manage_local_repo_info_polling(
                services, session(), queue, connection,
                [&](LocalRepoInfoPollingManager& pollers) {
                    pollers.initialize();
                    EXPECT_FALSE(next_item(*queue, Seconds(1)).has_value());
                    pollers.shutdown();
                },
                kInterval);
        });
        {
            const std::lock_guard lock(mutex);
            is_let_go = true;
        }
        changed.notify_all();
        holder.join();
        for (const auto& message : log.messages())
            EXPECT_EQ(message.find("did not shut down in time"), std::string::npos) << message;
    });
}

INSTANTIATE_TEST_SUITE_P(Backends, RepoPollerTest, test::kConcurrentDatabaseBackends,
                         test::database_backend_name);

TEST(TaskLogWatcherTest, WatchersQueueTheCommandLinesOfRunningAndFailedTasksOnly) {
    test::TempDir folder;
    const auto logs = folder.path() / "logs";
    Task running = agent_task(TaskState::RUNNING);
    Task other = agent_task(TaskState::RUNNING);
    const auto running_log = logs / "tasks" / (running.object_id.str() + ".json");
    const auto other_log = logs / "tasks" / (other.object_id.str() + ".json");
    append(running_log, log_line("command_log", "$ npm install") + log_line("debug", "internal") +
                            log_line("command_log", "added 3 packages"));
    const CompleteServiceCollection no_services;
    test::LogCapture log;
    auto queue = std::make_shared<StreamSourceQueue>();
    ConcurrencyGroup group("log_watchers_itest");
    group.enter();
    {
        TaskLogWatcherManager watchers(no_services, queue, group, UserSession{}, logs, kWatcherInterval);
        // Queued and deleted tasks, and tasks that are no agent tasks, are not watched.
        Task queued = agent_task(TaskState::QUEUED);
        Task deleted = agent_task(TaskState::RUNNING);
        deleted.is_deleted = true;
        Task archived = agent_task(TaskState::FAILED);
        archived.is_archived = true;
        watchers.update_watchers_based_on_stream(
            {tasks_seen({queued, deleted, archived}), tasks_seen({running, other})});
        EXPECT_EQ(watchers.watched_task_ids().size(), 2U);

        // Lines from before the watcher, in order, only the command lines; then what is appended.
        EXPECT_EQ(drain_messages(*queue, running.object_id, 2),
                  (std::vector<std::string>{"$ npm install", "added 3 packages"}));
        append(running_log, log_line("command_log", "$ npm test"));
        EXPECT_EQ(drain_messages(*queue, running.object_id, 1), std::vector<std::string>{"$ npm test"});

        // Failing keeps the watcher; the later record of a task in a batch decides.
        Task failed = running;
        failed.outcome = TaskState::FAILED;
        watchers.update_watchers_based_on_stream({tasks_seen({running}), tasks_seen({failed})});
        append(running_log, log_line("command_log", "exit 1"));
        EXPECT_EQ(drain_messages(*queue, running.object_id, 1), std::vector<std::string>{"exit 1"});

        // A file that shrinks ends only its own watcher.
        append(other_log, log_line("command_log", "a long first line of output"));
        EXPECT_EQ(drain_messages(*queue, other.object_id, 1),
                  std::vector<std::string>{"a long first line of output"});
        std::filesystem::resize_file(other_log, 3);
        append(running_log, log_line("command_log", "still here"));
        EXPECT_EQ(drain_messages(*queue, running.object_id, 1), std::vector<std::string>{"still here"});

        // Archiving stops the watcher: nothing more is read.
        Task archiving = failed;
        archiving.is_archived = true;
        watchers.update_watchers_based_on_stream({tasks_seen({archiving})});
        EXPECT_EQ(watchers.watched_task_ids(), std::vector<TaskID>{other.object_id});
        append(running_log, log_line("command_log", "after archiving"));
        EXPECT_TRUE(drain_messages(*queue, running.object_id, 0).empty());
        watchers.shutdown();
        EXPECT_TRUE(watchers.watched_task_ids().empty());
    }
    // The shrunk file's failure is the group's.
    std::exception_ptr failure;
    try {
        group.exit();
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure) << "the shrunk file's watcher did not fail";
    EXPECT_TRUE(log.wait_for_message("Failure in file watcher thread", std::chrono::seconds(0)));
}

}  // namespace stream_sources_itest
}  // namespace drovanel::web
