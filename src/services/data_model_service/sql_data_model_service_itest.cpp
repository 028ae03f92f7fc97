#include <atomic>
#include <barrier>
#include <cstdlib>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "core/analytics/posthog.hpp"
#include "core/models/json.hpp"
#include "core/reporting/sentry_setup.hpp"
#include "core/utils/process_env.hpp"
#include "database/database_urls.hpp"
#include "database/sql/postgres_connection.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/failures.hpp"
#include "test_support/http_stand_in.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel {
namespace {

using namespace std::chrono_literals;
using test::failure_of;
using test::failure_text;

class RecordingQueue : public CompletedTransactionQueue {
  public:
    void put(CompletedTransaction completed_transaction) override {
        const std::lock_guard lock(mutex_);
        items_.push_back(std::move(completed_transaction));
    }
    std::vector<CompletedTransaction> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(items_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<CompletedTransaction> items_;
};

Timestamp at(std::int64_t seconds_since_epoch) {
    return Timestamp(std::chrono::seconds(seconds_since_epoch));
}

Project a_project(const std::string& organization = "org") {
    Project project;
    project.organization_reference = OrganizationReference(organization);
    project.name = "project";
    return project;
}

Task a_task(const Project& project, const std::string& user = "user") {
    Task task;
    task.organization_reference = project.organization_reference;
    task.user_reference = UserReference(user);
    task.project_id = project.object_id;
    task.input_data = MustBeShutDownTaskInputsV1{};
    return task;
}

Notification a_notification(const std::string& user, std::optional<TaskID> task_id = std::nullopt) {
    Notification notification;
    notification.user_reference = UserReference(user);
    notification.message = "done";
    notification.task_id = std::move(task_id);
    return notification;
}

SavedAgentMessage a_message(const TaskID& task_id, const std::string& text = "hello") {
    ChatInputUserMessage chat;
    chat.text = text;
    return SavedAgentMessage::build(chat, task_id);
}

std::size_t db_write_events(const test::LogCapture& capture) {
    std::size_t count = 0;
    for (const std::string& message : capture.messages())
        count += message == "Emitting PostHog event: db_write";
    return count;
}

class DataModelServiceTest : public test::DatabaseTest {
  protected:
    void SetUp() override {
        test::DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        engine_ = database::create_new_engine(url());
        service_ = std::make_shared<SQLDataModelService>(engine_, std::make_shared<ConcurrencyGroup>("test"));
    }

    // Runs `body` while the service is started.
    template <class Body>
    void with_service(Body&& body) {
        service_->run([&] { body(*service_); });
    }

    std::int64_t count(const std::string& query, std::initializer_list<sql::Value> values = {}) {
        return engine_->transaction(
            [&](sql::Transaction& t) { return t.execute(query, values).rows.at(0).integer(0); });
    }

    std::shared_ptr<sql::Engine> engine_;
    std::shared_ptr<SQLDataModelService> service_;
};

TEST_P(DataModelServiceTest, OpeningATransactionBeforeTheStartFails) {
    std::exception_ptr failure =
        failure_of([&] { service_->run_transaction(RequestID(), [](DataModelTransaction&) {}); });
    ASSERT_NE(exception_cast<AttemptedOperationBeforeStartError>(failure), nullptr) << failure_text(failure);
    EXPECT_STREQ(exception_cast<AttemptedOperationBeforeStartError>(failure)->what(),
                 "SQLDataModelService must be started before opening transactions.");
}

// The performance transactions the error-reporting client sent, in order.
std::vector<json::Json> sent_transactions(const test::HttpStandIn& ingest) {
    std::vector<json::Json> transactions;
    for (const auto& request : ingest.requests()) {
        // An envelope: its header line, then an item header line and the payload.
        const std::size_t item = request.body.find('\n') + 1;
        const std::size_t payload = request.body.find('\n', item) + 1;
        const json::Json headers = json::Json::parse(request.body.substr(item, payload - 1 - item));
        if (headers["type"] != "transaction") continue;
        transactions.push_back(
            json::Json::parse(request.body.substr(payload, headers["length"].get<std::size_t>())));
    }
    return transactions;
}

TEST_P(DataModelServiceTest, EveryTransactionIsMeasuredUnderItsRequestOrItsOwnId) {
    test::HttpStandIn ingest;
    reporting::setup_sentry({
        .dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(ingest.port()) + "/42",
        .release_id = "1.0.0",
        .is_error_reporting_enabled = [] { return true; },
    });
    // A route's request, a task transaction (a request id of its own) and one without a request.
    struct ResetReporting {
        ~ResetReporting() { reporting::reset_sentry_for_testing(); }
    } reset_reporting;
    const RequestID request_id;
    std::vector<std::string> trace_ids = {request_id.str()};
    with_service([&](SQLDataModelService& service) {
        service.run_transaction(request_id, [](DataModelTransaction& t) { t.get_projects(); });
        service.run_task_transaction(
            [&](TaskAndDataModelTransaction& t) { trace_ids.push_back(t.request_id()->str()); });
        service.run_sql_transaction(
            std::nullopt, false, [&](SQLTransaction& t) { trace_ids.push_back(t.transaction_id().str()); });
    });
    ASSERT_TRUE(reporting::get_sentry_client()->flush(10s));
    const std::vector<json::Json> transactions = sent_transactions(ingest);

    ASSERT_EQ(transactions.size(), trace_ids.size());
    for (std::size_t index = 0; index < trace_ids.size(); ++index) {
        SCOPED_TRACE(trace_ids[index]);
        EXPECT_EQ(transactions[index]["transaction"], "SQL Transaction");
        EXPECT_EQ(transactions[index]["contexts"]["trace"]["op"], "db.sql.transaction");
        EXPECT_EQ(transactions[index]["contexts"]["trace"]["trace_id"], trace_ids[index]);
        EXPECT_EQ(transactions[index]["contexts"]["trace"]["status"], "ok");
    }
}

TEST_P(DataModelServiceTest, StoredMessagesReadBackExactlyAsStored) {
    ChatInputUserMessage with_everything;
    with_everything.text = "see the files";
    with_everything.model_name = LLMModel::CLAUDE_4_SONNET;
    with_everything.files = {"/tmp/a b.png", "/tmp/\u00e9.pdf"};
    CommandInputUserMessage command;
    command.text = "ls -la";
    ResponseBlockAgentMessage response;
    response.assistant_message_id = AssistantMessageID("msg_01");
    TextBlock said;
    said.text = "Done \u2713 \U0001F680";
    ToolUseBlock tool;
    tool.id = ToolUseID("toolu_01");
    tool.name = "Bash";
    tool.input = json::Json::parse(
        R"({"command": "echo \"\u00e9\"", "limits": [9223372036854775807, -9223372036854775808,)"
        R"( 18446744073709551615, 1e-300, 0.1, -2.5], "nested": {"list": [[], {}, null, true, false]}})");
    ToolUseBlock negative_zero = tool;
    negative_zero.id = ToolUseID("toolu_02");
    negative_zero.input = json::Json::parse(R"({"value": -0.0})");
    response.content = {said, tool, negative_zero};
    const std::vector<std::pair<std::string, StoredMessage>> messages = {
        {"plain", a_message(TaskID(), "hello").message},
        {"unicode and escapes",
         a_message(TaskID(), "h\u00e9llo \u2713 \U0001F680 \"q\" \\ \n\t \x01").message},
        {"number-like text", a_message(TaskID(), "x: -0, [-0, 0]").message},
        {"long", a_message(TaskID(), std::string(100000, 'a')).message},
        {"optional fields and a list", with_everything},
        {"another member of the union", command},
        {"a union of blocks, free-form input and a negative zero", response},
    };
    const Project project = a_project();
    const Task task = a_task(project);
    std::vector<SavedAgentMessage> stored;
    with_service([&](SQLDataModelService& service) {
        service.run_task_transaction([&](TaskAndDataModelTransaction& t) {
            t.upsert_project(project);
            t.upsert_task(task);
            for (const auto& [name, message] : messages)
                stored.push_back(t.insert_message(SavedAgentMessage::build(message, task.object_id)));
        });
        service.run_sql_transaction(RequestID(), false, [&](SQLTransaction& t) {
            const std::vector<SavedAgentMessage> read = t.get_messages_for_task(task.object_id);
            ASSERT_EQ(read.size(), stored.size());
            for (std::size_t index = 0; index < read.size(); ++index) {
                SCOPED_TRACE(messages[index].first);
                EXPECT_EQ(read[index], stored[index]);
                EXPECT_EQ(model_dump_json(read[index]), model_dump_json(stored[index]));
            }
        });
    });
}

TEST_P(DataModelServiceTest, WhatATransactionDeliversToObservers) {
    with_service([&](SQLDataModelService& service) {
        service.run_transaction(RequestID(), [](DataModelTransaction& t) {
            t.get_or_create_user_settings(UserReference("user"));
        });
        auto queue = std::make_shared<RecordingQueue>();
        service.observe_user_changes(UserReference("user"), OrganizationReference("org"), queue, [&](auto&) {
            ASSERT_EQ(queue->take().size(), 1u);  // the initial state

            // A user request that only reads still tells the client it finished.
            const RequestID read_request;
            service.run_transaction(read_request, [](DataModelTransaction& t) { t.get_projects(); });
            EXPECT_EQ(queue->take(), (std::vector<CompletedTransaction>{{read_request, {}}}));

            // A task transaction with a task and a message delivers nothing.
            const Project project = a_project();
            service.run_transaction(RequestID(), [&](DataModelTransaction& t) { t.upsert_project(project); });
            queue->take();
            const Task task = a_task(project);
            service.run_task_transaction([&](TaskAndDataModelTransaction& t) {
                t.upsert_task(task);
                t.insert_message(a_message(task.object_id));
            });
            EXPECT_EQ(queue->take(), std::vector<CompletedTransaction>{});

            // With a notification as well, exactly the notification arrives.
            const Notification notification = a_notification("user", task.object_id);
            service.run_task_transaction([&](TaskAndDataModelTransaction& t) {
                t.upsert_task(with(task, &Task::outcome, TaskState::RUNNING));
                t.insert_message(a_message(task.object_id, "again"));
                t.insert_notification(notification);
            });
            const auto delivered = queue->take();
            ASSERT_EQ(delivered.size(), 1u);
            EXPECT_TRUE(delivered[0].request_id.has_value());
            EXPECT_EQ(delivered[0].updated_models, std::vector<ObservableModel>{notification});
        });
    });
}

TEST_P(DataModelServiceTest, ObserversReceiveOnlyTheirUsersAndOrganisationsRecords) {
    with_service([&](SQLDataModelService& service) {
        const Project first_org_project = a_project("org-a");
        service.run_transaction(RequestID(), [&](DataModelTransaction& t) {
            t.get_or_create_user_settings(UserReference("alice"));
            t.get_or_create_user_settings(UserReference("bob"));
            t.upsert_project(first_org_project);
        });
        auto alice = std::make_shared<RecordingQueue>();
        auto bob = std::make_shared<RecordingQueue>();
        service.observe_user_changes(
            UserReference("alice"), OrganizationReference("org-a"), alice, [&](auto&) {
                service.observe_user_changes(
                    UserReference("bob"), OrganizationReference("org-b"), bob, [&](auto&) {
                        const auto alice_initial = alice->take();
                        ASSERT_EQ(alice_initial.size(), 1u);
                        EXPECT_EQ(alice_initial[0].request_id, std::nullopt);
                        ASSERT_EQ(alice_initial[0].updated_models.size(),
                                  2u);  // settings first, then projects
                        EXPECT_EQ(std::get<UserSettings>(alice_initial[0].updated_models[0]).user_reference,
                                  UserReference("alice"));
                        EXPECT_EQ(std::get<Project>(alice_initial[0].updated_models[1]), first_org_project);
                        const auto bob_initial = bob->take();
                        ASSERT_EQ(bob_initial.size(), 1u);
                        EXPECT_EQ(bob_initial[0].updated_models.size(), 1u);  // no project of org-b yet

                        const RequestID request;
                        UserSettings alice_settings;
                        const Project a = a_project("org-a");
                        const Project b = a_project("org-b");
                        const Notification for_alice = a_notification("alice");
                        const Notification for_bob = a_notification("bob");
                        service.run_transaction(request, [&](DataModelTransaction& t) {
                            alice_settings =
                                t.upsert_user_settings(with(*t.get_user_settings(UserReference("alice")),
                                                            &UserSettings::is_usage_data_enabled, true));
                            t.upsert_project(a);
                            t.upsert_project(b);
                            t.insert_notification(for_alice);
                            t.insert_notification(for_bob);
                        });
                        EXPECT_EQ(
                            alice->take(),
                            (std::vector<CompletedTransaction>{{request, {alice_settings, a, for_alice}}}));
                        EXPECT_EQ(bob->take(), (std::vector<CompletedTransaction>{{request, {b, for_bob}}}));
                    });
                // Bob's queue is gone: only Alice still hears.
                service.run_transaction(RequestID(), [](DataModelTransaction&) {});
                EXPECT_EQ(alice->take().size(), 1u);
                EXPECT_EQ(bob->take().size(), 0u);
            });
    });
}

// A write's analytics event carries the record as far as the consent of the moment allows.
TEST_P(DataModelServiceTest, AWriteEventCarriesTheRecordOnlyWithSessionRecordingConsent) {
    test::HttpStandIn ingest;
    // Events leave only outside a test tree.
    const std::string test_variable(kCurrentTestVariable);
    const char* test_value = std::getenv(test_variable.c_str());
    struct Restore {
        std::string name;
        std::optional<std::string> value;
        ~Restore() {
            analytics::reset_posthog_for_testing();
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
        }
    } restore{test_variable, test_value ? std::optional<std::string>(test_value) : std::nullopt};
    ::unsetenv(test_variable.c_str());
    UserConfig config = model_load<UserConfig>(json::Json{{"user_email", "ada@example.com"},
                                                          {"user_git_username", "ada"},
                                                          {"user_id", "user-1"},
                                                          {"anonymous_access_token", "access-token-1"},
                                                          {"organization_id", "org-1"},
                                                          {"instance_id", "instance-1"}});
    config.is_product_analytics_enabled = true;
    std::atomic<bool> is_session_recording_enabled = false;
    analytics::init_posthog(
        analytics::TelemetryInfo::build(config, "1.2.3", "abc123", "phc_project_key", ingest.base_url(), ""),
        "drovanel", [&] {
            UserConfig current = config;
            current.is_session_recording_enabled = is_session_recording_enabled;
            return current;
        });
    with_service([&](SQLDataModelService& service) {
        const Project project = a_project();
        const Task task = a_task(project);
        service.run_task_transaction([&](TaskAndDataModelTransaction& t) {
            t.upsert_project(project);
            t.upsert_task(task);
        });
        for (bool is_consented : {true, false}) {
            SCOPED_TRACE(is_consented ? "with session recording" : "without");
            is_session_recording_enabled = is_consented;
            const SavedAgentMessage message = a_message(task.object_id, is_consented ? "kept" : "not kept");
            service.run_task_transaction([&](TaskAndDataModelTransaction& t) { t.insert_message(message); });
            auto client = std::dynamic_pointer_cast<analytics::PosthogClient>(
                analytics::get_user_posthog_instance()->posthog_instance);
            ASSERT_TRUE(client && client->flush());
            std::optional<json::Json> payload;
            for (const auto& request : ingest.requests()) {
                const json::Json body = json::Json::parse(request.body);
                for (const auto& sent : body["batch"]) {
                    const json::Json& properties = sent["properties"];
                    if (sent["event"] == "db_write" && properties["task_id"] == task.object_id.str() &&
                        properties["payload"]["table_name"] == "saved_agent_message")
                        payload = properties["payload"];
                }
            }
            ASSERT_TRUE(payload.has_value());
            EXPECT_EQ((*payload)["model_data"], is_consented ? model_dump(message) : json::Json(nullptr));
            if (is_consented) {
                EXPECT_EQ((*payload)["model_data"]["message"]["text"], "kept");
            }
        }
    });
}

TEST_P(DataModelServiceTest, AnUnchangedUpsertWritesNothingAndEmitsNoEvent) {
    with_service([&](SQLDataModelService& service) {
        Project project = a_project();
        project.created_at = at(1000000000);
        Project later = project;
        later.created_at = at(1000000500);
        test::LogCapture capture;
        service.run_transaction(
            RequestID(), [&](DataModelTransaction& t) { EXPECT_EQ(t.upsert_project(project), project); });
        EXPECT_EQ(db_write_events(capture), 1u);
        service.run_sql_transaction(RequestID(), true, [&](SQLTransaction& t) {
            EXPECT_EQ(t.upsert_project(later), project);  // the stored version
            EXPECT_TRUE(t.get_updated_models().empty());
        });
        EXPECT_EQ(count("SELECT count(*) FROM project WHERE object_id = ?", {project.object_id.str()}), 1);

        const Task task = a_task(project);
        service.run_task_transaction([&](TaskAndDataModelTransaction& t) { t.upsert_task(task); });
        const std::size_t events = db_write_events(capture);
        service.run_sql_transaction(RequestID(), false, [&](SQLTransaction& t) {
            Task earlier = task;
            earlier.created_at = at(1);
            EXPECT_EQ(t.upsert_task(earlier), task);
            EXPECT_TRUE(t.get_updated_models().empty());
        });
        EXPECT_EQ(db_write_events(capture), events);
        // A changed task is an update.
        service.run_sql_transaction(RequestID(), false, [&](SQLTransaction& t) {
            t.upsert_task(with(task, &Task::outcome, TaskState::RUNNING));
            ASSERT_EQ(t.get_updated_models().size(), 1u);
            EXPECT_EQ(t.get_updated_models()[0].operation, "UPDATE");
        });
    });
}

TEST_P(DataModelServiceTest, ACallbackOfABodyThatRaisesNeverRuns) {
    with_service([&](SQLDataModelService& service) {
        auto queue = std::make_shared<RecordingQueue>();
        service.run_transaction(RequestID(), [](DataModelTransaction& t) {
            t.get_or_create_user_settings(UserReference("user"));
        });
        service.observe_user_changes(UserReference("user"), OrganizationReference("org"), queue, [&](auto&) {
            queue->take();
            bool has_run = false;
            const Project project = a_project();
            std::exception_ptr failure = failure_of([&] {
                service.run_transaction(RequestID(), [&](DataModelTransaction& t) {
                    t.add_callback([&] { has_run = true; });
                    t.upsert_project(project);
                    throw ValueError("the body failed");
                });
            });
            ASSERT_NE(exception_cast<ValueError>(failure), nullptr) << failure_text(failure);
            EXPECT_FALSE(has_run);
            EXPECT_TRUE(queue->take().empty());
            EXPECT_EQ(count("SELECT count(*) FROM project"), 0);
        });
    });
}

TEST_P(DataModelServiceTest, AFailingCallbackLeavesTheTransactionCommittedAndDelivered) {
    with_service([&](SQLDataModelService& service) {
        auto queue = std::make_shared<RecordingQueue>();
        service.run_transaction(RequestID(), [](DataModelTransaction& t) {
            t.get_or_create_user_settings(UserReference("user"));
        });
        service.observe_user_changes(UserReference("user"), OrganizationReference("org"), queue, [&](auto&) {
            queue->take();
            std::vector<std::string> ran;
            const Project project = a_project();
            const RequestID request;
            std::exception_ptr failure = failure_of([&] {
                service.run_transaction(request, [&](DataModelTransaction& t) {
                    t.add_callback([&] {
                        ran.push_back("first");
                        throw ValueError("first callback failed");
                    });
                    t.add_callback([&] { ran.push_back("second"); });
                    t.upsert_project(project);
                });
            });
            const auto* error = exception_cast<PostCommitCallbacksError>(failure);
            ASSERT_NE(error, nullptr) << failure_text(failure);
            EXPECT_NE(std::string(error->what()).find("committed"), std::string::npos) << error->what();
            ASSERT_EQ(error->failures().size(), 1u);
            EXPECT_NE(exception_cast<ValueError>(error->failures()[0]), nullptr);
            EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
            EXPECT_EQ(queue->take(), (std::vector<CompletedTransaction>{{request, {project}}}));
            EXPECT_EQ(count("SELECT count(*) FROM project_latest"), 1);
        });
    });
}

// An observer may end with something that is no std::exception (a termination request of its
// thread): the transaction stays committed and the observers after it still hear of it.
TEST_P(DataModelServiceTest, AnObserverThrowingATerminationRequestLeavesTheOthersServed) {
    class ThrowingQueue : public CompletedTransactionQueue {
      public:
        void put(CompletedTransaction) override {
            if (is_armed) throw Cancellation("observer cancelled");
        }
        bool is_armed = false;
    };
    with_service([&](SQLDataModelService& service) {
        service.run_transaction(RequestID(), [](DataModelTransaction& t) {
            t.get_or_create_user_settings(UserReference("user"));
        });
        auto throwing = std::make_shared<ThrowingQueue>();
        auto recording = std::make_shared<RecordingQueue>();
        const UserReference user("user");
        const OrganizationReference organization("org");
        service.observe_user_changes(user, organization, throwing, [&](auto&) {
            service.observe_user_changes(user, organization, recording, [&](auto&) {
                recording->take();
                throwing->is_armed = true;
                const Project project = a_project();
                const RequestID request;
                test::LogCapture capture;
                std::exception_ptr failure = failure_of([&] {
                    service.run_transaction(request,
                                            [&](DataModelTransaction& t) { t.upsert_project(project); });
                });
                EXPECT_EQ(failure, nullptr) << failure_text(failure);
                EXPECT_EQ(recording->take(), (std::vector<CompletedTransaction>{{request, {project}}}));
                EXPECT_EQ(count("SELECT count(*) FROM project_latest"), 1);
                const auto messages = capture.messages();
                EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
                    return message.starts_with("Failed to deliver a completed transaction to an observer");
                }));
            });
        });
    });
}

TEST_P(DataModelServiceTest, TaskQueriesFilterAndOrderAsPromised) {
    with_service([&](SQLDataModelService& service) {
        const Project project = a_project();
        const Project other_project = a_project();
        auto task_at = [&](std::int64_t seconds, auto edit) {
            Task task = a_task(project);
            task.created_at = at(seconds);
            edit(task);
            return task;
        };
        const Task oldest_queued = task_at(100, [](Task&) {});
        const Task newer_queued = task_at(200, [](Task&) {});
        const Task running = task_at(50, [](Task& t) { t.outcome = TaskState::RUNNING; });
        const Task archived = task_at(10, [](Task& t) { t.is_archived = true; });
        const Task deleted = task_at(20, [](Task& t) { t.is_deleted = true; });
        const Task of_other_user = task_at(300, [](Task& t) { t.user_reference = UserReference("other"); });
        Task elsewhere = task_at(5, [](Task&) {});
        elsewhere.project_id = other_project.object_id;
        service.run_task_transaction([&](TaskAndDataModelTransaction& t) {
            t.upsert_project(project);
            t.upsert_project(other_project);
            for (const Task* task :
                 std::vector<const Task*>{&newer_queued, &oldest_queued, &running, &archived, &deleted,
                                          &of_other_user, &elsewhere}) {
                t.upsert_task(*task);
            }
        });
        auto ids = [](const std::vector<Task>& tasks) {
            std::vector<TaskID> result;
            for (const Task& task : tasks) result.push_back(task.object_id);
            return result;
        };
        auto sorted = [](std::vector<TaskID> tasks) {
            std::sort(tasks.begin(), tasks.end());
            return tasks;
        };
        service.run_sql_transaction(RequestID(), false, [&](SQLTransaction& t) {
            EXPECT_EQ(
                ids(t.get_tasks_for_project(project.object_id, false, std::vector{TaskState::QUEUED}, 1)),
                std::vector{oldest_queued.object_id});
            EXPECT_EQ(ids(t.get_tasks_for_project(project.object_id, false)),
                      (std::vector{running.object_id, oldest_queued.object_id, newer_queued.object_id,
                                   of_other_user.object_id}));
            EXPECT_EQ(ids(t.get_tasks_for_project(project.object_id, true)), std::vector{archived.object_id});
            EXPECT_EQ(ids(t.get_tasks_for_project(project.object_id, false, std::vector<TaskState>{})),
                      std::vector<TaskID>{});
            EXPECT_EQ(ids(t.get_tasks_for_user(UserReference("user"))),
                      (std::vector{newer_queued.object_id, oldest_queued.object_id, running.object_id,
                                   archived.object_id, elsewhere.object_id}));
            EXPECT_EQ(
                ids(t.get_all_tasks()),
                (std::vector{elsewhere.object_id, archived.object_id, deleted.object_id, running.object_id,
                             oldest_queued.object_id, newer_queued.object_id, of_other_user.object_id}));
            EXPECT_EQ(sorted(ids(t.get_active_tasks())),
                      sorted({elsewhere.object_id, archived.object_id, running.object_id,
                              oldest_queued.object_id, newer_queued.object_id, of_other_user.object_id}));
            EXPECT_EQ(t.get_task(deleted.object_id), std::nullopt);
            EXPECT_EQ(t.get_task(running.object_id), running);
            // A deleted task counts as none: storing it again is an insert.
            t.upsert_task(deleted);
            ASSERT_EQ(t.get_updated_models().size(), 1u);
            EXPECT_EQ(t.get_updated_models()[0].operation, "INSERT");
            // Projects: deleted ones only by id.
            t.upsert_project(with(other_project, &Project::is_deleted, true));
            EXPECT_EQ(t.get_projects().size(), 1u);
            EXPECT_EQ(t.get_projects(OrganizationReference("nobody")).size(), 0u);
            EXPECT_TRUE(t.get_project(other_project.object_id)->is_deleted);
        });
    });
}

TEST_P(DataModelServiceTest, GetOrCreateUserSettingsTwiceInOneTransactionCreatesOneRow) {
    with_service([&](SQLDataModelService& service) {
        service.run_sql_transaction(RequestID(), true, [&](SQLTransaction& t) {
            const UserSettings first = t.get_or_create_user_settings(UserReference("new"));
            EXPECT_EQ(t.get_or_create_user_settings(UserReference("new")), first);
            EXPECT_TRUE(t.get_updated_models().empty());  // not recorded as a write
            EXPECT_EQ(t.get_user_settings_by_id(first.object_id), first);
        });
        EXPECT_EQ(count("SELECT count(*) FROM user_settings"), 1);
    });
}

// Both transactions miss the settings, both insert: the second meets the unique constraint, which
// must neither fail it nor (PostgreSQL) abort the rest of its transaction.
TEST_P(DataModelServiceTest, ConcurrentCreationsOfOneUsersSettingsReturnTheSameSettings) {
    with_service([&](SQLDataModelService& service) {
        const UserReference user("racing");
        std::latch first_has_inserted(1);
        std::atomic<bool> second_is_waiting = false;
        UserSettings first_result;
        UserSettings second_result;
        std::thread first([&] {
            service.run_transaction(RequestID(), [&](DataModelTransaction& t) {
                first_result = t.get_or_create_user_settings(user);
                first_has_inserted.count_down();
                if (is_postgres()) {
                    // Hold the uncommitted row until the second insert waits on it. One observing
                    // connection: a fresh one per look would storm the server with connections
                    // while the second transaction is trying to open its own. Only this test's
                    // database counts: other programs share the cluster.
                    sql::PostgresConnection observer(url());
                    for (int i = 0; i < 2000 && !second_is_waiting; ++i) {
                        second_is_waiting = observer
                                                .execute(
                                                    "SELECT count(*) FROM pg_locks JOIN pg_stat_activity "
                                                    "USING (pid) WHERE NOT granted "
                                                    "AND datname = current_database()")
                                                .rows.at(0)
                                                .integer(0) > 0;
                        if (!second_is_waiting) std::this_thread::sleep_for(5ms);
                    }
                }
            });
        });
        first_has_inserted.wait();
        std::exception_ptr failure = failure_of([&] {
            service.run_transaction(RequestID(), [&](DataModelTransaction& t) {
                second_result = t.get_or_create_user_settings(user);
                t.upsert_project(a_project());  // the transaction is still usable
            });
        });
        first.join();
        ASSERT_EQ(failure, nullptr) << failure_text(failure);
        if (is_postgres()) {
            EXPECT_TRUE(second_is_waiting);
        }
        EXPECT_EQ(second_result, first_result);
        EXPECT_EQ(count("SELECT count(*) FROM user_settings_latest WHERE user_reference = ?", {user.str()}),
                  1);
        EXPECT_EQ(count("SELECT count(*) FROM project_latest"), 1);
    });
}

TEST_P(DataModelServiceTest, ConcurrentWritersAndReadersMeetNoLockedDatabase) {
    constexpr int kWriters = 8;
    constexpr int kReaders = 4;
    constexpr int kRounds = 15;
    with_service([&](SQLDataModelService& service) {
        const Project project = a_project();
        std::vector<Task> tasks;
        for (int i = 0; i < kWriters; ++i) tasks.push_back(a_task(project));
        service.run_task_transaction([&](TaskAndDataModelTransaction& t) {
            t.upsert_project(project);
            for (const Task& task : tasks) t.upsert_task(task);
        });
        std::mutex failures_mutex;
        std::vector<std::string> failures;
        auto guarded = [&](auto body) {
            return [&, body] {
                try {
                    body();
                } catch (const std::exception& error) {
                    const std::lock_guard lock(failures_mutex);
                    failures.push_back(error.what());
                }
            };
        };
        std::vector<std::thread> threads;
        for (int w = 0; w < kWriters; ++w) {
            threads.emplace_back(guarded([&, w] {
                for (int round = 0; round < kRounds; ++round) {
                    service.run_task_transaction([&](TaskAndDataModelTransaction& t) {
                        // Reads before the first write, then writes: the pattern that fails a deferred
                        // SQLite transaction when another writer commits in between.
                        t.get_task(tasks[w].object_id);
                        t.insert_message(a_message(tasks[w].object_id, std::to_string(round)));
                        t.upsert_task(with(tasks[w], &Task::max_seconds, std::optional<double>(round)));
                    });
                }
            }));
        }
        for (int r = 0; r < kReaders; ++r) {
            threads.emplace_back(guarded([&, r] {
                for (int round = 0; round < kRounds; ++round) {
                    service.run_sql_transaction(RequestID(), false, [&](SQLTransaction& t) {
                        t.get_messages_for_task(tasks[(r + round) % kWriters].object_id);
                        t.get_active_tasks();
                    });
                }
            }));
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(failures, std::vector<std::string>{});
        service.run_sql_transaction(RequestID(), false, [&](SQLTransaction& t) {
            for (const Task& task : tasks) {
                const auto messages = t.get_messages_for_task(task.object_id);
                ASSERT_EQ(messages.size(), static_cast<std::size_t>(kRounds));
                for (int round = 0; round < kRounds; ++round) {
                    EXPECT_EQ(messages[round].message.get_if<ChatInputUserMessage>()->text,
                              std::to_string(round));
                }
            }
        });
    });
}

TEST_P(DataModelServiceTest, AMissingTableIsNamed) {
    with_service([&](SQLDataModelService& service) {
        engine_->transaction([&](sql::Transaction& t) {
            t.execute_script(is_postgres() ? "DROP TABLE task_latest CASCADE" : "DROP TABLE task_latest");
        });
        std::exception_ptr failure = failure_of([&] {
            service.run_task_transaction([](TaskAndDataModelTransaction& t) { t.get_task(TaskID()); });
        });
        const auto* error = exception_cast<MissingSQLTableError>(failure);
        ASSERT_NE(error, nullptr) << failure_text(failure);
        EXPECT_EQ(error->table(), "task_latest");
        EXPECT_STREQ(error->what(), "task_latest");
    });
}

INSTANTIATE_TEST_SUITE_P(Backends, DataModelServiceTest, test::kAllDatabaseBackends,
                         test::database_backend_name);

}  // namespace
}  // namespace drovanel
