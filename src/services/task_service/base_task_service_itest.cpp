#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors/assertion_error.hpp"
#include "core/models/json.hpp"
#include "database/database_urls.hpp"
#include "database/schema/rows.hpp"
#include "database/sql/errors.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/config_service/config_service.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "services/project/project_service.hpp"
#include "services/task_service/base_task_service.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/failures.hpp"
#include "test_support/fake_task_services.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::base_task_service_itest {

using namespace std::chrono_literals;
using test::failure_of;

const OrganizationReference kOrganization("org");
const UserReference kUser("user");
const UserReference kOtherUser("other-user");

using test::FakeConfigService;
using test::FakeProjectService;

// The base service with the hooks recorded: how many messages of the task had been published when
// the new-task hook ran, and which tasks were restored.
class TestTaskService final : public BaseTaskService {
  public:
    using BaseTaskService::BaseTaskService;
    using BaseTaskService::SourceFilter;
    using BaseTaskService::subscribe;
    using BaseTaskService::task_ids_pending_creation;

    void on_new_task(const Task& task) override {
        BaseTaskService::on_new_task(task);
        auto subscription = subscribe_to_task(task.object_id);
        const std::lock_guard lock(mutex);
        history_size_at_new_task_hook.push_back(subscription.queue().size());
    }
    void on_restore_task(const Task& task) override {
        const std::lock_guard lock(mutex);
        restored.push_back(task.object_id);
    }

    std::mutex mutex;
    std::vector<std::size_t> history_size_at_new_task_hook;
    std::vector<TaskID> restored;
};

// The data model with a step run once, right after the next transaction has ended: what another
// writer does between a reader's read and what the reader makes of it.
class SteppedDataModelService final : public SQLDataModelService {
  public:
    using SQLDataModelService::SQLDataModelService;

    void after_next_transaction(std::function<void()> step) {
        const std::lock_guard lock(mutex_);
        step_ = std::move(step);
    }

  protected:
    void do_run_transaction(const std::optional<RequestID>& request_id, bool is_user_request,
                            const std::function<void(TaskAndDataModelTransaction&)>& body) override {
        SQLDataModelService::do_run_transaction(request_id, is_user_request, body);
        std::function<void()> step;
        {
            const std::lock_guard lock(mutex_);
            step = std::exchange(step_, nullptr);
        }
        if (step) step();
    }

  private:
    std::mutex mutex_;
    std::function<void()> step_;
};

ChatInputUserMessage chat(const std::string& text) {
    ChatInputUserMessage message;
    message.text = text;
    return message;
}

TaskStatusRunnerMessage status(TaskState outcome) {
    TaskStatusRunnerMessage message;
    message.outcome = outcome;
    return message;
}

std::vector<AgentMessageID> ids_of(const std::vector<AnyMessage>& messages) {
    std::vector<AgentMessageID> ids;
    for (const AnyMessage& message : messages) ids.push_back(message.base().message_id);
    return ids;
}

// Everything in the queue now.
template <class QueueType>
auto drain(QueueType& queue) {
    std::vector<std::remove_cvref_t<decltype(*queue.get_nowait())>> items;
    while (auto item = queue.get_nowait()) items.push_back(std::move(*item));
    return items;
}

// Exactly `count` items, waiting for each at most ten seconds; fewer when they do not come.
std::vector<AnyMessage> take(TaskMessageQueue& queue, std::size_t count) {
    std::vector<AnyMessage> items;
    while (items.size() < count) {
        auto item = queue.get(10s);
        if (!item) break;
        items.push_back(std::move(*item));
    }
    return items;
}

template <class T>
std::size_t count_of(const std::vector<AnyMessage>& messages) {
    return std::count_if(messages.begin(), messages.end(), [](const AnyMessage& m) { return m.holds<T>(); });
}

std::vector<TaskState> statuses_of(const std::vector<AnyMessage>& messages) {
    std::vector<TaskState> outcomes;
    for (const AnyMessage& message : messages) {
        if (const auto* status = message.get_if<TaskStatusRunnerMessage>())
            outcomes.push_back(status->outcome);
    }
    return outcomes;
}

class TaskServiceTest : public test::DatabaseTest {
  protected:
    void SetUp() override {
        test::DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        engine_ = database::create_new_engine(url());
        data_model_ = std::make_shared<SteppedDataModelService>(
            engine_, std::make_shared<ConcurrencyGroup>("data_model"));
        settings_.LOG_PATH = (logs_.path()).string();
        service_ = make_service();
        project_.organization_reference = kOrganization;
        project_.name = "project";
    }

    std::shared_ptr<TestTaskService> make_service(BaseTaskServiceOptions options = {}) {
        return std::make_shared<TestTaskService>(
            std::make_shared<ConcurrencyGroup>("task_service"), settings_, nullptr, data_model_, config_,
            nullptr, project_service_, artifacts_.path(),
            [this](const Task& task, const ServiceCollectionForTask& services,
                   const std::optional<Timestamp>& deadline, const DrovanelSettings& settings,
                   ConcurrencyGroup& group) {
                return dispatcher_(task, services, deadline, settings, group);
            },
            options);
    }

    // Runs `body` with both services started; `before` runs once the data model has started.
    void with_services(
        const std::function<void()>& body, const std::function<void()>& before = [] {}) {
        data_model_->run([&] {
            data_model_->run_task_transaction(
                [&](TaskAndDataModelTransaction& t) { t.upsert_project(project_); });
            before();
            service_->run(body);
        });
    }

    Task a_task(const UserReference& user = kUser) const {
        Task task;
        task.organization_reference = kOrganization;
        task.user_reference = user;
        task.project_id = project_.object_id;
        task.input_data = MustBeShutDownTaskInputsV1{};
        return task;
    }

    // The task as stored directly, with no message: as an earlier process left it.
    Task store(Task task) {
        return data_model_->run_task_transaction(
            [&](TaskAndDataModelTransaction& t) { return t.upsert_task(task); });
    }

    Task create(const Task& task) {
        return data_model_->run_task_transaction(
            [&](TaskAndDataModelTransaction& t) { return service_->create_task(task, t); });
    }

    void send(const AnyMessage& message, const TaskID& task_id) {
        data_model_->run_task_transaction(
            [&](TaskAndDataModelTransaction& t) { service_->create_message(message, task_id, t); });
    }

    std::optional<Task> stored(const TaskID& task_id) {
        return data_model_->run_task_transaction(
            [&](TaskAndDataModelTransaction& t) { return t.get_task(task_id); });
    }

    // Every message of the task's history.
    std::vector<AnyMessage> history(const TaskID& task_id) {
        auto subscription = service_->subscribe_to_task(task_id);
        return drain(subscription.queue());
    }

    // A message stored behind the service's back, published to nobody.
    AgentMessageID store_message(const TaskID& task_id, const std::string& text) {
        const SavedAgentMessage saved = SavedAgentMessage::build(chat(text), task_id);
        data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) { t.insert_message(saved); });
        return saved.object_id;
    }

    std::vector<Notification> notifications(const TaskID& task_id) {
        return engine_->transaction([&](sql::Transaction& t) {
            return schema::decode_rows<Notification>(
                "notification",
                t.execute("SELECT * FROM notification WHERE task_id = ?", {task_id.str()}).rows);
        });
    }

    test::TempDir logs_;
    test::TempDir artifacts_;
    DrovanelSettings settings_;
    std::shared_ptr<sql::Engine> engine_;
    std::shared_ptr<SteppedDataModelService> data_model_;
    std::shared_ptr<FakeConfigService> config_ = std::make_shared<FakeConfigService>();
    std::shared_ptr<FakeProjectService> project_service_ = std::make_shared<FakeProjectService>();
    TaskDispatcher dispatcher_ = [](const Task&, const ServiceCollectionForTask&,
                                    const std::optional<Timestamp>&, const DrovanelSettings&,
                                    ConcurrencyGroup&) { return std::optional<TaskTransactionCallback>(); };
    std::shared_ptr<TestTaskService> service_;
    Project project_;
};

// Writers commit messages of every source on several threads while subscribers of each kind join
// mid-stream; each subscriber's sequence must be the final history (filtered), with no gap and no
// duplicate, and a subscription left by an error receives nothing more.
TEST_P(TaskServiceTest, EverySubscriberSeesTheWholeHistoryOnceAndInOrder) {
    constexpr int kWriters = 3;
    constexpr int kRounds = 20;
    Task task;
    std::vector<AgentMessageID> stored_before_start;
    with_services(
        [&] {
            auto pacer = service_->subscribe_to_task(task.object_id);
            auto joined = std::async(std::launch::async, [&] {
                // Each subscriber joins after the pacer has seen a few more messages.
                std::vector<TaskSubscription> by_task;
                std::vector<UserTasksSubscription> by_user;
                for (int round = 0; round < 3; ++round) {
                    (void)take(pacer.queue(), 10);
                    by_task.push_back(service_->subscribe_to_task(task.object_id));
                    by_task.push_back(
                        service_->subscribe_to_user_and_drovanel_system_messages(task.object_id));
                    by_task.push_back(
                        service_->subscribe(task.object_id, TestTaskService::SourceFilter::RUNNER));
                    by_user.push_back(service_->subscribe_to_all_tasks_for_user(kUser));
                }
                return std::pair(std::move(by_task), std::move(by_user));
            });
            std::shared_ptr<TaskMessageQueue> left_by_error;
            EXPECT_NE(failure_of([&] {
                          auto subscription = service_->subscribe_to_task(task.object_id);
                          left_by_error = subscription.shared_queue();
                          throw ValueError("the subscriber failed");
                      }),
                      nullptr);
            const std::size_t left_with = left_by_error->size();

            std::vector<std::thread> writers;
            for (int writer = 0; writer < kWriters; ++writer) {
                writers.emplace_back([&, writer] {
                    for (int round = 0; round < kRounds; ++round) {
                        data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
                            service_->create_message(chat(fmt::format("{}-{}", writer, round)),
                                                     task.object_id, t);
                            service_->create_message(status(TaskState::RUNNING), task.object_id, t);
                        });
                        send(InterruptProcessUserMessage{}, task.object_id);
                        send(KilledAgentRunnerMessage{}, task.object_id);
                        PartialResponseBlockAgentMessage partial;
                        partial.chunk = "chunk";
                        send(partial, task.object_id);
                    }
                });
            }
            for (auto& writer : writers) writer.join();
            auto [by_task, by_user] = joined.get();

            const std::vector<AnyMessage> final_history = history(task.object_id);
            ASSERT_EQ(final_history.size(), stored_before_start.size() + kWriters * kRounds * 5);
            const std::vector<AgentMessageID> final_ids = ids_of(final_history);
            EXPECT_EQ(std::vector(final_ids.begin(),
                                  final_ids.begin() + static_cast<long>(stored_before_start.size())),
                      stored_before_start);
            const auto filtered = [&](std::optional<std::vector<AgentMessageSource>> sources) {
                std::vector<AgentMessageID> ids;
                for (const AnyMessage& message : final_history) {
                    if (!sources || std::ranges::count(*sources, message.base().source) > 0)
                        ids.push_back(message.base().message_id);
                }
                return ids;
            };
            const std::vector<std::optional<std::vector<AgentMessageSource>>> filters = {
                std::nullopt,
                std::vector{AgentMessageSource::USER, AgentMessageSource::DROVANEL_SYSTEM},
                std::vector{AgentMessageSource::RUNNER},
            };
            for (std::size_t index = 0; index < by_task.size(); ++index) {
                SCOPED_TRACE(fmt::format("task subscriber {} (filter {})", index, index % 3));
                const std::vector<AgentMessageID> expected = filtered(filters[index % 3]);
                EXPECT_EQ(ids_of(take(by_task[index].queue(), expected.size())), expected);
                EXPECT_EQ(by_task[index].queue().size(), 0u);
            }
            for (std::size_t index = 0; index < by_user.size(); ++index) {
                SCOPED_TRACE(fmt::format("user subscriber {}", index));
                std::vector<AnyMessage> seen;
                bool is_first = true;
                while (seen.size() < final_history.size()) {
                    auto container = by_user[index].queue().get(10s);
                    ASSERT_TRUE(container);
                    if (!is_first) {
                        ASSERT_EQ((*container)->tasks.size(), 1u);
                        ASSERT_EQ((*container)->messages.size(), 1u);
                    }
                    is_first = false;
                    for (const auto& [message, task_id] : (*container)->messages) {
                        EXPECT_EQ(task_id, task.object_id);
                        seen.push_back(message);
                    }
                }
                EXPECT_EQ(ids_of(seen), ids_of(final_history));
            }
            EXPECT_EQ(left_by_error->size(), left_with);
        },
        [&] {
            task = store(a_task());
            for (int index = 0; index < 3; ++index) {
                const SavedAgentMessage saved =
                    SavedAgentMessage::build(chat(fmt::format("earlier {}", index)), task.object_id);
                data_model_->run_task_transaction(
                    [&](TaskAndDataModelTransaction& t) { t.insert_message(saved); });
                stored_before_start.push_back(saved.object_id);
            }
        });
}

TEST_P(TaskServiceTest, ARolledBackTransactionNeitherStoresNorPublishesAndEphemeralMessagesAreNotStored) {
    with_services([&] {
        const Task task = create(a_task());
        auto subscription = service_->subscribe_to_task(task.object_id);
        (void)drain(subscription.queue());

        const test::LogCapture capture;
        const ChatInputUserMessage rolled_back = chat("never");
        EXPECT_NE(failure_of([&] {
                      data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
                          service_->create_message(rolled_back, task.object_id, t);
                          throw ValueError("the caller failed");
                      });
                  }),
                  nullptr);
        const ChatInputUserMessage persistent = chat("kept");
        PartialResponseBlockAgentMessage ephemeral;
        ephemeral.chunk = "passing";
        send(ephemeral, task.object_id);
        send(persistent, task.object_id);

        EXPECT_EQ(ids_of(drain(subscription.queue())),
                  (std::vector{ephemeral.message_id, persistent.message_id}));
        bool is_traced = false;
        for (const log::Record& record : capture.records()) {
            if (record.message != "Published new message to task listeners") continue;
            EXPECT_EQ(record.field_text("log_type"), "message_log");
            EXPECT_EQ(record.field_text("task_id"), task.object_id.str());
            EXPECT_EQ(record.field_text("serialized_message").find("never"), std::string::npos);
            is_traced =
                is_traced || record.field_text("serialized_message").find("kept") != std::string::npos;
        }
        EXPECT_TRUE(is_traced);
        const std::vector<AnyMessage> saved =
            data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
                return service_->get_saved_messages_for_task(task.object_id, t);
            });
        EXPECT_EQ(ids_of(saved), std::vector{persistent.message_id});
    });
}

TEST_P(TaskServiceTest, AMessageForAnUnknownOrDeletedTaskFailsInTheCaller) {
    with_services([&] {
        Task deleted = a_task();
        deleted.is_deleted = true;
        deleted.outcome = TaskState::DELETED;
        store(deleted);
        for (const TaskID& task_id : {TaskID(), deleted.object_id}) {
            SCOPED_TRACE(task_id.str());
            const std::exception_ptr failure = failure_of([&] { send(chat("hello"), task_id); });
            EXPECT_NE(exception_cast<AssertionError>(failure), nullptr);
        }
    });
}

TEST_P(TaskServiceTest, APerUserSubscriptionStartsWithEveryTaskAndItsHistoryThenOneMessageAtATime) {
    Task first;
    Task second;
    Task others;
    Task deleted;
    with_services(
        [&] {
            send(chat("first's"), first.object_id);
            send(chat("other user's"), others.object_id);
            auto subscription = service_->subscribe_to_all_tasks_for_user(kUser);
            const auto initial = subscription.queue().get_nowait();
            ASSERT_TRUE(initial);
            std::vector<TaskID> task_ids;
            for (const Task& task : (*initial)->tasks) task_ids.push_back(task.object_id);
            std::ranges::sort(task_ids);
            std::vector<TaskID> expected_ids{first.object_id, second.object_id};
            std::ranges::sort(expected_ids);
            EXPECT_EQ(task_ids, expected_ids);
            std::vector<AnyMessage> first_messages;
            std::vector<AnyMessage> second_messages;
            for (const auto& [message, task_id] : (*initial)->messages) {
                (task_id == first.object_id ? first_messages : second_messages).push_back(message);
            }
            EXPECT_EQ(ids_of(first_messages), ids_of(history(first.object_id)));
            EXPECT_EQ(ids_of(second_messages), ids_of(history(second.object_id)));
            EXPECT_EQ(first_messages.size(), 3u);  // two stored ones and the one sent since

            const ChatInputUserMessage next = chat("next");
            send(next, second.object_id);
            send(chat("not for this user"), others.object_id);
            const Task created = create(a_task());
            const auto later = drain(subscription.queue());
            ASSERT_GE(later.size(), 2u);
            for (const auto& container : later) {
                EXPECT_EQ(container->tasks.size(), 1u);
                EXPECT_EQ(container->messages.size(), 1u);
                EXPECT_EQ(container->tasks.at(0).user_reference, kUser);
            }
            EXPECT_EQ(later[0]->messages[0].first.base().message_id, next.message_id);
            EXPECT_EQ(later[1]->tasks[0].object_id, created.object_id);
            EXPECT_EQ(statuses_of({later[1]->messages[0].first}), std::vector{TaskState::QUEUED});
        },
        [&] {
            first = store(a_task());
            second = store(a_task());
            others = store(a_task(kOtherUser));
            Task deleting = a_task();
            deleting.is_deleted = true;
            deleted = store(deleting);
            for (const Task* task : {&first, &first, &deleted}) {
                const SavedAgentMessage saved = SavedAgentMessage::build(chat("stored"), task->object_id);
                data_model_->run_task_transaction(
                    [&](TaskAndDataModelTransaction& t) { t.insert_message(saved); });
            }
        });
}

// A message stored behind the service's back after start tells whether a history was read before it
// or after: a history read at start lacks it, one read on first use has it. Whole either way.
TEST_P(TaskServiceTest, StartReadsTheHistoriesOfTasksThatCanStillRunAndTheOthersOnFirstUse) {
    struct Case {
        std::string name;
        TaskState outcome;
        bool is_read_at_start;
        // Per subscriber kind (the task's own, the user's): the task, its history as stored before
        // start, and the message stored behind the service's back after it.
        std::array<Task, 2> tasks{};
        std::array<std::vector<AgentMessageID>, 2> stored{};
        std::array<AgentMessageID, 2> late{};
    };
    std::vector<Case> cases = {
        {.name = "queued", .outcome = TaskState::QUEUED, .is_read_at_start = true},
        {.name = "running", .outcome = TaskState::RUNNING, .is_read_at_start = true},
        {.name = "succeeded", .outcome = TaskState::SUCCEEDED, .is_read_at_start = false},
        {.name = "failed", .outcome = TaskState::FAILED, .is_read_at_start = false},
        {.name = "cancelled", .outcome = TaskState::CANCELLED, .is_read_at_start = false},
        {.name = "archived", .outcome = TaskState::ARCHIVED, .is_read_at_start = false},
    };
    const auto expected = [](const Case& row, std::size_t kind) {
        std::vector<AgentMessageID> ids = row.stored[kind];
        if (!row.is_read_at_start) ids.push_back(row.late[kind]);
        return ids;
    };
    with_services(
        [&] {
            for (Case& row : cases) {
                for (std::size_t kind = 0; kind < 2; ++kind)
                    row.late[kind] = store_message(row.tasks[kind].object_id, "late");
            }
            auto by_user = service_->subscribe_to_all_tasks_for_user(kUser);
            const auto first = by_user.queue().get_nowait();
            ASSERT_TRUE(first);
            for (const Case& row : cases) {
                SCOPED_TRACE(row.name);
                EXPECT_EQ(ids_of(history(row.tasks[0].object_id)), expected(row, 0));
                std::vector<AnyMessage> in_first_frame;
                for (const auto& [message, task_id] : (*first)->messages) {
                    if (task_id == row.tasks[1].object_id) in_first_frame.push_back(message);
                }
                EXPECT_EQ(ids_of(in_first_frame), expected(row, 1));
            }
        },
        [&] {
            for (Case& row : cases) {
                for (std::size_t kind = 0; kind < 2; ++kind) {
                    Task task = a_task(kind == 0 ? kOtherUser : kUser);
                    task.outcome = row.outcome;
                    task.is_archived = row.outcome == TaskState::ARCHIVED;
                    row.tasks[kind] = store(task);
                    for (const char* text : {"first", "second"})
                        row.stored[kind].push_back(store_message(task.object_id, text));
                }
            }
        });
}

// What was published to a finished task since start, before its history is first read or while it
// is, is in that history once, in the order it was published, after what was stored before; and
// what comes after it, once more.
TEST_P(TaskServiceTest, AFinishedTasksHistoryReadOnFirstUseHoldsEveryMessagePublishedSinceStartOnce) {
    struct Case {
        std::string name;
        std::vector<AnyMessage> before;  // published before the first use
        std::vector<AnyMessage> during;  // committed and published once the read is done
    };
    PartialResponseBlockAgentMessage passing;
    passing.chunk = "passing";
    const std::vector<Case> cases = {
        {.name = "a stored message before", .before = {chat("before")}},
        {.name = "a passing message before", .before = {passing}},
        {.name = "a stored message during", .during = {chat("during")}},
        {.name = "all of them", .before = {chat("before"), passing}, .during = {chat("during")}},
    };
    // Per case and subscriber kind (the task's own, the user's): the task and its stored history.
    std::vector<std::array<Task, 2>> tasks;
    std::vector<std::array<std::vector<AgentMessageID>, 2>> stored;
    const auto user_of = [](std::size_t index) { return UserReference(fmt::format("user-{}", index)); };
    with_services(
        [&] {
            for (std::size_t index = 0; index < cases.size(); ++index) {
                const Case& row = cases[index];
                SCOPED_TRACE(row.name);
                for (std::size_t kind = 0; kind < 2; ++kind) {
                    SCOPED_TRACE(kind == 0 ? "the task's own subscriber" : "the user's subscriber");
                    const TaskID& task_id = tasks[index][kind].object_id;
                    std::vector<AnyMessage> published = row.before;
                    published.insert(published.end(), row.during.begin(), row.during.end());
                    std::vector<AgentMessageID> expected = stored[index][kind];
                    for (const AgentMessageID& id : ids_of(published)) expected.push_back(id);

                    for (const AnyMessage& message : row.before) send(message, task_id);
                    data_model_->after_next_transaction([&] {
                        for (const AnyMessage& message : row.during) send(message, task_id);
                    });
                    std::vector<AnyMessage> seen;
                    if (kind == 0) {
                        auto subscription = service_->subscribe_to_task(task_id);
                        seen = drain(subscription.queue());
                    } else {
                        auto subscription = service_->subscribe_to_all_tasks_for_user(user_of(index));
                        for (const auto& container : drain(subscription.queue())) {
                            for (const auto& [message, id] : container->messages) {
                                if (id == task_id) seen.push_back(message);
                            }
                        }
                    }
                    data_model_->after_next_transaction(nullptr);
                    EXPECT_EQ(ids_of(seen), expected);

                    const ChatInputUserMessage after = chat("after");
                    send(after, task_id);
                    expected.push_back(after.message_id);
                    EXPECT_EQ(ids_of(history(task_id)), expected);
                }
            }
        },
        [&] {
            for (std::size_t index = 0; index < cases.size(); ++index) {
                tasks.emplace_back();
                stored.emplace_back();
                for (std::size_t kind = 0; kind < 2; ++kind) {
                    Task task = a_task(user_of(index));
                    task.outcome = TaskState::SUCCEEDED;
                    tasks.back()[kind] = store(task);
                    for (const char* text : {"first", "second"})
                        stored.back()[kind].push_back(store_message(task.object_id, text));
                }
            }
        });
}

// A handler's end as the dispatcher scripts it, and what the service must record of it.
struct OutcomeCase {
    std::string name;
    std::function<std::optional<TaskTransactionCallback>(const Task&)> handler;
    // Flags set on the stored task before the run (the user's request).
    bool is_deleting = false;
    bool is_archiving = false;
    bool is_stored_cancelled = false;
    TaskState expected_outcome;
    bool has_error = false;
    // The notification's text begins with this; absent: no notification.
    std::optional<std::string> notification;
    bool has_status_message = true;
    // The outcome of the status message, when not the stored one.
    std::optional<TaskState> status;
    bool is_reraised = false;
};

TEST_P(TaskServiceTest, ARunsEndIsRecordedAsTheOutcomeTableSays) {
    bool callback_ran = false;
    const TaskTransactionCallback callback = [&](DataModelTransaction&) { callback_ran = true; };
    const std::vector<OutcomeCase> cases = {
        {.name = "returned with a callback",
         .handler = [&](const Task&) { return std::optional(callback); },
         .expected_outcome = TaskState::SUCCEEDED},
        {.name = "paused while deleting",
         .handler = [](const Task&) -> std::optional<TaskTransactionCallback> {
             throw UserPausedTaskError("paused");
         },
         .is_deleting = true,
         .expected_outcome = TaskState::DELETED,
         .has_status_message = false},
        {.name = "paused while archiving",
         .handler = [](const Task&) -> std::optional<TaskTransactionCallback> {
             throw UserPausedTaskError("paused");
         },
         .is_archiving = true,
         .expected_outcome = TaskState::ARCHIVED,
         .has_status_message = false},
        {.name = "paused",
         .handler = [](const Task&) -> std::optional<TaskTransactionCallback> {
             throw UserPausedTaskError("paused");
         },
         .expected_outcome = TaskState::QUEUED},
        {.name = "stopped",
         .handler = [](const Task&) -> std::optional<TaskTransactionCallback> {
             throw UserStoppedTaskError("stop");
         },
         .expected_outcome = TaskState::CANCELLED},
        {.name = "task error, user not notified",
         .handler = [&](const Task&) -> std::optional<TaskTransactionCallback> {
             throw TaskError("the agent crashed", callback, false);
         },
         .expected_outcome = TaskState::FAILED,
         .has_error = true,
         .notification = "the agent crashed\nTraceback (most recent call last):"},
        {.name = "task error, user notified",
         .handler = [](const Task&) -> std::optional<TaskTransactionCallback> {
             throw TaskError("already told", std::nullopt, true);
         },
         .expected_outcome = TaskState::FAILED,
         .has_error = true},
        {.name = "other expected error",
         .handler = [](const Task&) -> std::optional<TaskTransactionCallback> {
             throw ExpectedError("no disk");
         },
         .expected_outcome = TaskState::FAILED,
         .has_error = true,
         .notification = "no disk\n"},
        {.name = "unexpected error",
         .handler = [](const Task&) -> std::optional<TaskTransactionCallback> { throw ValueError("bug"); },
         .expected_outcome = TaskState::FAILED,
         .has_error = true,
         .notification = "bug\n"},
        {.name = "error from outside our error tree (no stack of its own)",
         .handler = [](const Task&) -> std::optional<TaskTransactionCallback> {
             throw std::runtime_error("foreign");
         },
         .expected_outcome = TaskState::FAILED,
         .has_error = true,
         .notification = "foreign\n"},
        {.name = "irrecoverable database error",
         .handler = [](const Task&) -> std::optional<TaskTransactionCallback> {
             throw sql::DatabaseError(sql::ErrorKind::OTHER, "disk I/O error");
         },
         .expected_outcome = TaskState::FAILED,
         .has_error = true,
         .notification = "disk I/O error\n",
         .is_reraised = true},
        {.name = "termination request",
         .handler = [](const Task&) -> std::optional<TaskTransactionCallback> {
             throw KeyboardInterrupt("ctrl-c");
         },
         .expected_outcome = TaskState::FAILED,
         .has_error = true,
         .notification = "ctrl-c\n",
         .is_reraised = true},
        {.name = "failure after the task was cancelled",
         .handler = [](const Task&) -> std::optional<TaskTransactionCallback> {
             throw ExpectedError("late");
         },
         .is_stored_cancelled = true,
         .expected_outcome = TaskState::CANCELLED,
         .has_error = false,
         .notification = "late\n",
         .status = TaskState::FAILED},
    };
    with_services([&] {
        for (const OutcomeCase& row : cases) {
            SCOPED_TRACE(row.name);
            callback_ran = false;
            Task running = a_task();
            running.outcome = TaskState::RUNNING;
            running = create(running);
            Task flagged = running;
            flagged.is_deleting = row.is_deleting;
            flagged.is_archiving = row.is_archiving;
            if (row.is_stored_cancelled) flagged.outcome = TaskState::CANCELLED;
            store(flagged);
            const std::filesystem::path log_file =
                logs_.path() / "tasks" / (running.object_id.str() + ".json");
            std::filesystem::create_directories(log_file.parent_path());
            std::ofstream(log_file) << "{}\n";
            auto subscription = service_->subscribe_to_task(running.object_id);
            const std::size_t before = drain(subscription.queue()).size();
            dispatcher_ = [&](const Task& task, const ServiceCollectionForTask& services,
                              const std::optional<Timestamp>&, const DrovanelSettings&, ConcurrencyGroup&) {
                EXPECT_EQ(services.task_service.get(), service_.get());
                return row.handler(task);
            };

            const std::exception_ptr failure = failure_of([&] {
                service_->run_task(running, service_->get_services_for_task(), settings_,
                                   service_->concurrency_group());
            });
            EXPECT_EQ(failure != nullptr, row.is_reraised) << exception_text(failure);
            if (!row.is_reraised) EXPECT_EQ(failure, nullptr) << exception_text(failure);

            const std::vector<AnyMessage> published = drain(subscription.queue());
            EXPECT_EQ(statuses_of(published), row.has_status_message
                                                  ? std::vector{row.status.value_or(row.expected_outcome)}
                                                  : std::vector<TaskState>{})
                << before;
            if (row.expected_outcome == TaskState::DELETED) {
                EXPECT_FALSE(stored(running.object_id));
                EXPECT_TRUE(history(running.object_id).empty());
                EXPECT_FALSE(std::filesystem::exists(log_file));
                continue;
            }
            EXPECT_TRUE(std::filesystem::exists(log_file));
            const Task after = *stored(running.object_id);
            EXPECT_EQ(after.outcome, row.expected_outcome);
            EXPECT_EQ(after.error.has_value(), row.has_error);
            EXPECT_EQ(after.is_archived, row.expected_outcome == TaskState::ARCHIVED);
            EXPECT_FALSE(after.is_archiving);
            EXPECT_EQ(callback_ran,
                      row.name == "returned with a callback" || row.name == "task error, user not notified");
            const std::vector<Notification> sent = notifications(running.object_id);
            if (row.notification) {
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_EQ(sent[0].message.rfind(*row.notification, 0), 0u) << sent[0].message;
                EXPECT_NE(sent[0].message.find("Traceback (most recent call last):"), std::string::npos);
                EXPECT_EQ(sent[0].importance, NotificationImportance::TIME_SENSITIVE);
                EXPECT_EQ(sent[0].user_reference, kUser);
            } else {
                EXPECT_TRUE(sent.empty());
            }
        }
    });
}

// The lifecycle operations on tasks in each state: what is stored, which messages follow, and what
// is refused.
struct LifecycleCase {
    std::string name;
    TaskState outcome;
    bool is_archived = false;
    std::function<void(TaskService&, const TaskID&, DataModelTransaction&)> operation;
    // Absent: the task is deleted.
    std::optional<TaskState> expected_outcome;
    bool expected_is_archived = false;
    bool expected_is_archiving = false;
    bool expected_is_deleting = false;
    std::size_t stop_messages = 0;
    std::vector<TaskState> statuses;
    std::size_t project_configuration_messages = 0;
    std::optional<std::string> failure;
};

TEST_P(TaskServiceTest, LifecycleOperationsFollowTheTasksState) {
    const auto archive = [](TaskService& s, const TaskID& id, DataModelTransaction& t) {
        s.set_archived(id, true, t);
    };
    const auto unarchive = [](TaskService& s, const TaskID& id, DataModelTransaction& t) {
        s.set_archived(id, false, t);
    };
    const auto remove = [](TaskService& s, const TaskID& id, DataModelTransaction& t) {
        s.delete_task(id, t);
    };
    const auto restore = [](TaskService& s, const TaskID& id, DataModelTransaction& t) {
        s.restore_task(id, t);
    };
    const auto twice = [](auto operation) {
        return [operation](TaskService& s, const TaskID& id, DataModelTransaction& t) {
            operation(s, id, t);
            operation(s, id, t);
        };
    };
    const std::vector<LifecycleCase> cases = {
        {.name = "archive running",
         .outcome = TaskState::RUNNING,
         .operation = archive,
         .expected_outcome = TaskState::RUNNING,
         .expected_is_archiving = true,
         .stop_messages = 1},
        {.name = "archive queued",
         .outcome = TaskState::QUEUED,
         .operation = archive,
         .expected_outcome = TaskState::ARCHIVED,
         .expected_is_archived = true,
         .statuses = {TaskState::ARCHIVED}},
        {.name = "archive failed",
         .outcome = TaskState::FAILED,
         .operation = archive,
         .expected_outcome = TaskState::ARCHIVED,
         .expected_is_archived = true,
         .statuses = {TaskState::ARCHIVED}},
        {.name = "archive archived",
         .outcome = TaskState::ARCHIVED,
         .is_archived = true,
         .operation = archive,
         .expected_outcome = TaskState::ARCHIVED,
         .expected_is_archived = true},
        {.name = "archive running twice",
         .outcome = TaskState::RUNNING,
         .operation = twice(archive),
         .expected_outcome = TaskState::RUNNING,
         .expected_is_archiving = true,
         .stop_messages = 1},
        {.name = "delete running twice",
         .outcome = TaskState::RUNNING,
         .operation = twice(remove),
         .expected_outcome = TaskState::RUNNING,
         .expected_is_deleting = true,
         .stop_messages = 2},
        {.name = "delete queued",
         .outcome = TaskState::QUEUED,
         .operation = remove,
         .statuses = {TaskState::DELETED}},
        {.name = "delete failed",
         .outcome = TaskState::FAILED,
         .operation = remove,
         .statuses = {TaskState::DELETED}},
        {.name = "delete archived",
         .outcome = TaskState::ARCHIVED,
         .is_archived = true,
         .operation = remove,
         .statuses = {TaskState::DELETED}},
        {.name = "restore failed",
         .outcome = TaskState::FAILED,
         .operation = restore,
         .expected_outcome = TaskState::QUEUED,
         .statuses = {TaskState::QUEUED}},
        {.name = "restore running",
         .outcome = TaskState::RUNNING,
         .operation = restore,
         .expected_outcome = TaskState::RUNNING,
         .failure = "Task is not in a failed state - cannot restore"},
        {.name = "restore archived",
         .outcome = TaskState::ARCHIVED,
         .is_archived = true,
         .operation = restore,
         .expected_outcome = TaskState::ARCHIVED,
         .expected_is_archived = true,
         .failure = "Task is not in a failed state - cannot restore"},
        {.name = "unarchive archived",
         .outcome = TaskState::ARCHIVED,
         .is_archived = true,
         .operation = unarchive,
         .expected_outcome = TaskState::QUEUED,
         .statuses = {TaskState::QUEUED},
         .project_configuration_messages = 1},
        {.name = "unarchive failed",
         .outcome = TaskState::FAILED,
         .operation = unarchive,
         .expected_outcome = TaskState::FAILED},
        {.name = "archive then unarchive queued",
         .outcome = TaskState::QUEUED,
         .operation =
             [&](TaskService& s, const TaskID& id, DataModelTransaction& t) {
                 archive(s, id, t);
                 unarchive(s, id, t);
             },
         .expected_outcome = TaskState::QUEUED,
         .statuses = {TaskState::ARCHIVED, TaskState::QUEUED},
         .project_configuration_messages = 1},
    };
    project_service_->configuration.gitlab_token = Secret("glpat-token");
    project_service_->configuration.gitlab_url = "https://gitlab.example/mirror.git";
    with_services([&] {
        for (const LifecycleCase& row : cases) {
            SCOPED_TRACE(row.name);
            Task task = a_task();
            task.outcome = row.outcome;
            task.is_archived = row.is_archived;
            task = store(task);
            auto subscription = service_->subscribe_to_task(task.object_id);
            const std::exception_ptr failure = failure_of([&] {
                data_model_->run_task_transaction(
                    [&](TaskAndDataModelTransaction& t) { row.operation(*service_, task.object_id, t); });
            });
            EXPECT_EQ(failure ? exception_text(failure) : "", row.failure.value_or(""));
            if (row.failure) EXPECT_NE(exception_cast<InvalidTaskOperation>(failure), nullptr);

            const std::vector<AnyMessage> published = drain(subscription.queue());
            EXPECT_EQ(count_of<StopAgentUserMessage>(published), row.stop_messages);
            EXPECT_EQ(statuses_of(published), row.statuses);
            EXPECT_EQ(count_of<SetProjectConfigurationDataUserMessage>(published),
                      row.project_configuration_messages);
            const std::optional<Task> after = stored(task.object_id);
            if (!row.expected_outcome) {
                EXPECT_FALSE(after);
                EXPECT_TRUE(history(task.object_id).empty());
                continue;
            }
            ASSERT_TRUE(after);
            EXPECT_EQ(after->outcome, *row.expected_outcome);
            EXPECT_EQ(after->is_archived, row.expected_is_archived);
            EXPECT_EQ(after->is_archiving, row.expected_is_archiving);
            EXPECT_EQ(after->is_deleting, row.expected_is_deleting);
            EXPECT_EQ(service_->restored.size(), row.name == "restore failed" ? 1u : 0u);
            service_->restored.clear();
        }
        for (const auto& [name, operation] :
             std::vector<std::pair<std::string,
                                   std::function<void(TaskService&, const TaskID&, DataModelTransaction&)>>>{
                 {"archive", archive}, {"unarchive", unarchive}, {"delete", remove}, {"restore", restore}}) {
            SCOPED_TRACE("unknown task: " + name);
            const TaskID unknown;
            const std::exception_ptr failure = failure_of([&] {
                data_model_->run_task_transaction(
                    [&](TaskAndDataModelTransaction& t) { operation(*service_, unknown, t); });
            });
            ASSERT_NE(exception_cast<TaskNotFound>(failure), nullptr);
            EXPECT_EQ(exception_text(failure), unknown.str() + " not found");
        }
    });
}

// Needs a runner's transaction to commit while another waits.
class ConcurrentTransactionsTaskServiceTest : public TaskServiceTest {};

// Unarchiving a task whose runner is still archiving it waits for the runner's end, woken by it;
// without that end it gives up after its limit.
TEST_P(ConcurrentTransactionsTaskServiceTest, UnarchivingWaitsForTheRunnerToCompleteTheArchive) {
    service_ = make_service({.unarchive_poll_interval = 60s, .unarchive_wait_limit = 120s});
    with_services([&] {
        Task running = a_task();
        running.outcome = TaskState::RUNNING;
        running = create(running);
        data_model_->run_task_transaction(
            [&](TaskAndDataModelTransaction& t) { service_->set_archived(running.object_id, true, t); });
        const auto started = std::chrono::steady_clock::now();
        auto unarchived = std::async(std::launch::async, [&] {
            return data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
                return service_->set_archived(running.object_id, false, t);
            });
        });
        service_->finalize_task(running, TaskState::ARCHIVED, std::nullopt, std::nullopt, false);
        const Task after = unarchived.get();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        EXPECT_EQ(after.outcome, TaskState::QUEUED);
        EXPECT_FALSE(after.is_archived);
        EXPECT_FALSE(after.is_archiving);
    });
}

TEST_P(TaskServiceTest, UnarchivingATaskStillArchivingFailsAfterTheLimit) {
    service_ = make_service({.unarchive_poll_interval = 10ms, .unarchive_wait_limit = 50ms});
    with_services([&] {
        Task running = a_task();
        running.outcome = TaskState::RUNNING;
        running = create(running);
        data_model_->run_task_transaction(
            [&](TaskAndDataModelTransaction& t) { service_->set_archived(running.object_id, true, t); });
        const std::exception_ptr failure = failure_of([&] {
            data_model_->run_task_transaction(
                [&](TaskAndDataModelTransaction& t) { service_->set_archived(running.object_id, false, t); });
        });
        EXPECT_EQ(
            exception_text(failure),
            "Task must be archived before unarchiving - task is still in the middle of archiving after 0.05 "
            "seconds");
        EXPECT_TRUE(stored(running.object_id)->is_archiving);
    });
}

// A new task gets its QUEUED status, then the spawner's hook, then its configuration; later changes
// of a project's configuration reach the project's tasks that are not archived, and changes of the
// user's credentials reach every task that is not deleted.
TEST_P(TaskServiceTest, ConfigurationMessagesFollowTaskCreationAndEveryChange) {
    config_->global.anthropic_credentials = AnthropicApiKey{.anthropic_api_key = Secret("sk-ant-key")};
    config_->global.claude_config = ClaudeGlobalConfiguration{.settings = json::Json{{"theme", "dark"}}};
    config_->is_claude_settings_synchronized = true;
    project_service_->configuration.gitlab_url = "https://gitlab.example/mirror.git";
    project_service_->configuration.claude_workspace_settings = json::Json{{"model", "opus"}};
    with_services([&] {
        const Task created = create(a_task());
        const std::vector<AnyMessage> messages = history(created.object_id);
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(statuses_of({messages[0]}), std::vector{TaskState::QUEUED});
        const auto* project_message = messages[1].get_if<SetProjectConfigurationDataUserMessage>();
        ASSERT_NE(project_message, nullptr);
        EXPECT_EQ(project_message->gitlab_token.unwrap(), "");
        EXPECT_EQ(project_message->gitlab_url, "https://gitlab.example/mirror.git");
        EXPECT_EQ(project_message->claude_workspace_settings, (json::Json{{"model", "opus"}}));
        const auto* user_message = messages[2].get_if<SetUserConfigurationDataUserMessage>();
        ASSERT_NE(user_message, nullptr);
        EXPECT_EQ(user_message->anthropic_credentials, config_->global.anthropic_credentials);
        EXPECT_EQ(user_message->claude_global_settings, (json::Json{{"theme", "dark"}}));
        EXPECT_EQ(service_->history_size_at_new_task_hook, std::vector<std::size_t>{1});
        EXPECT_TRUE(service_->task_ids_pending_creation().empty());

        // Without synchronised settings only the credentials and the mirror travel; a failing read
        // of the user's part is logged and the task is still created.
        config_->is_claude_settings_synchronized = false;
        const std::vector<AnyMessage> unsynchronized = history(create(a_task()).object_id);
        ASSERT_EQ(unsynchronized.size(), 3u);
        EXPECT_FALSE(
            unsynchronized[1].get_if<SetProjectConfigurationDataUserMessage>()->claude_workspace_settings);
        EXPECT_FALSE(unsynchronized[2].get_if<SetUserConfigurationDataUserMessage>()->claude_global_settings);
        config_->is_global_configuration_failing = true;
        test::LogCapture capture;
        EXPECT_EQ(history(create(a_task()).object_id).size(), 2u);
        EXPECT_TRUE(capture.wait_for_message(
            "Failed to send initial user configuration to task: the credentials file is unreadable", 1s));
        config_->is_global_configuration_failing = false;

        Task archived = a_task();
        archived.is_archived = true;
        archived.outcome = TaskState::ARCHIVED;
        archived = store(archived);
        Task failed = a_task();
        failed.outcome = TaskState::FAILED;
        failed = store(failed);
        Task deleted = a_task();
        deleted.is_deleted = true;
        deleted = store(deleted);
        Project other;
        other.organization_reference = kOrganization;
        other.name = "other";
        data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) { t.upsert_project(other); });
        Task elsewhere = a_task();
        elsewhere.project_id = other.object_id;
        elsewhere = store(elsewhere);

        ProjectConfiguration changed;
        changed.gitlab_token = Secret("glpat-new");
        project_service_->watcher(project_.object_id, changed);
        config_->watcher(GlobalAnthropicConfiguration{});

        for (const auto& [name, task, project_messages, user_messages] :
             std::vector<std::tuple<std::string, Task, std::size_t, std::size_t>>{
                 {"created", created, 1, 1},
                 {"archived", archived, 0, 1},
                 {"failed", failed, 1, 1},
                 {"other project", elsewhere, 0, 1}}) {
            SCOPED_TRACE(name);
            const std::vector<AnyMessage> later = history(task.object_id);
            const std::size_t skipped = task.object_id == created.object_id ? 3 : 0;
            const std::vector<AnyMessage> since(later.begin() + static_cast<long>(skipped), later.end());
            ASSERT_EQ(since.size(), project_messages + user_messages);
            if (project_messages == 1) {
                const auto* message = since[0].get_if<SetProjectConfigurationDataUserMessage>();
                ASSERT_NE(message, nullptr);
                EXPECT_EQ(message->gitlab_token.unwrap(), "glpat-new");
                EXPECT_EQ(message->gitlab_url, "");
                EXPECT_FALSE(message->claude_workspace_settings);
            }
            const auto* user_message = since.back().get_if<SetUserConfigurationDataUserMessage>();
            ASSERT_NE(user_message, nullptr);
            EXPECT_FALSE(user_message->anthropic_credentials);
        }
        EXPECT_TRUE(history(deleted.object_id).empty());
    });
}

INSTANTIATE_TEST_SUITE_P(Backends, TaskServiceTest, test::kAllDatabaseBackends, test::database_backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, ConcurrentTransactionsTaskServiceTest, test::kConcurrentDatabaseBackends,
                         test::database_backend_name);

}  // namespace drovanel::base_task_service_itest
