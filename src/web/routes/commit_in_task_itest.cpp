// Committing in the task over a real task service whose tasks never run: the test answers in the
// agent's place, or does not.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/concurrency/concurrency_group.hpp"
#include "core/threads/events.hpp"
#include "database/database_urls.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "services/task_service/base_task_service.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/data_model_service_test.hpp"
#include "test_support/fake_task_services.hpp"
#include "test_support/task_services.hpp"
#include "test_support/temp_dir.hpp"
#include "web/routes/manual_merge.hpp"

namespace drovanel::web {
namespace {

using namespace std::chrono_literals;

int status_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const HttpException& error) {
        return error.status();
    }
    return 200;
}

TEST(CommitInTask, EndsWithTheCompletionTheTaskTheServerOrItsBound) {
    test::use_temporary_data_folder();
    test::TempDir folder;
    DrovanelSettings settings;
    const test::TaskServices<> run_services(
        folder.path(), {.settings = settings,
                        .config_service = std::make_shared<test::FakeConfigService>(),
                        .project_service = std::make_shared<test::FakeProjectService>()});
    const auto& data_model = run_services.data_model;
    const auto& task_service = run_services.task_service;
    run_services.run([&] {
        CompleteServiceCollection services;
        services.data_model_service = data_model;
        services.task_service = task_service;
        Project project = data_model_service_test::a_project();
        project = data_model->run_transaction(
            RequestID(), true, [&](DataModelTransaction& t) { return t.upsert_project(project); });
        const Task task = data_model->run_transaction(RequestID(), true, [&](DataModelTransaction& t) {
            return task_service->create_task(data_model_service_test::a_task(project), t);
        });
        const UserSession session = authenticate_anonymous(*data_model, RequestID());
        const auto store = [&](const AnyMessage& message) {
            data_model->run_transaction(RequestID(), true, [&](DataModelTransaction& t) {
                task_service->create_message(message, task.object_id, t);
            });
        };
        Event shutdown;
        set_commit_wait_limits({.bound = Seconds(30.0), .poll = Seconds(0.05)});

        // The agent's part: answer the newest commit request.
        ConcurrencyGroup agent("agent");
        std::optional<GitCommitAndPushUserMessage> asked;
        agent.run([&](ConcurrencyGroup& threads) {
            threads.start_new_thread(
                [&] {
                    const TaskSubscription subscription = task_service->subscribe_to_task(task.object_id);
                    while (const auto next = subscription.queue().get(30s)) {
                        if (const auto* commit = next->get_if<GitCommitAndPushUserMessage>()) {
                            asked = *commit;
                            RequestSuccessAgentMessage done;
                            done.request_id = commit->message_id;
                            store(done);
                            return;
                        }
                    }
                },
                {.name = "agent"});
            EXPECT_EQ(
                status_of([&] { commit_in_task(task.object_id, "Save work", session, services, shutdown); }),
                200);
        });
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(asked->commit_message, "Save work");
        EXPECT_FALSE(asked->is_pushing);

        set_commit_wait_limits({.bound = Seconds(0.3), .poll = Seconds(0.05)});
        EXPECT_EQ(
            status_of([&] { commit_in_task(task.object_id, "unanswered", session, services, shutdown); }),
            504);
        EXPECT_EQ(status_of([&] { commit_in_task(TaskID(), "x", session, services, shutdown); }), 404);

        set_commit_wait_limits({.bound = Seconds(30.0), .poll = Seconds(0.05)});
        shutdown.set();
        EXPECT_EQ(
            status_of([&] { commit_in_task(task.object_id, "at shutdown", session, services, shutdown); }),
            503);
        Event running;
        TaskStatusRunnerMessage ended;
        ended.outcome = TaskState::FAILED;
        store(ended);
        EXPECT_EQ(status_of([&] { commit_in_task(task.object_id, "too late", session, services, running); }),
                  409);
    });
}

}  // namespace
}  // namespace drovanel::web
