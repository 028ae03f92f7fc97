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
#include "test_support/data_model_service_test.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/failures.hpp"
#include "test_support/http_stand_in.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel {
namespace {

using namespace std::chrono_literals;
using namespace data_model_service_test;
using test::failure_of;
using test::failure_text;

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

// Whatever a callback throws (a std::exception, anything else, a termination request of its
// thread), the callbacks after it run, the transaction stays committed and is delivered; then a
// termination request leaves as itself, anything else in the group of the callbacks' failures.
TEST_P(DataModelServiceTest, AFailingCallbackLeavesTheTransactionCommittedAndDelivered) {
    struct Case {
        std::string name;
        std::function<void()> fail;
        std::function<bool(const std::exception_ptr&)> is_expected;
    };
    const auto grouped = [](const std::function<bool(const std::exception_ptr&)>& is_inner) {
        return [is_inner](const std::exception_ptr& failure) {
            const auto* error = exception_cast<PostCommitCallbacksError>(failure);
            return error != nullptr && std::string(error->what()).find("committed") != std::string::npos &&
                   error->failures().size() == 1 && is_inner(error->failures()[0]);
        };
    };
    const std::vector<Case> cases{
        {"a std::exception", [] { throw ValueError("first callback failed"); },
         grouped(
             [](const std::exception_ptr& inner) { return exception_cast<ValueError>(inner) != nullptr; })},
        {"no std::exception", [] { throw 42; }, grouped([](const std::exception_ptr& inner) {
             try {
                 std::rethrow_exception(inner);
             } catch (int value) {
                 return value == 42;
             } catch (...) {
                 return false;
             }
         })},
        {"a termination request", [] { throw Cancellation("callback cancelled"); },
         [](const std::exception_ptr& failure) { return exception_cast<Cancellation>(failure) != nullptr; }},
    };
    with_service([&](SQLDataModelService& service) {
        auto queue = std::make_shared<RecordingQueue>();
        service.run_transaction(RequestID(), [](DataModelTransaction& t) {
            t.get_or_create_user_settings(UserReference("user"));
        });
        service.observe_user_changes(UserReference("user"), OrganizationReference("org"), queue, [&](auto&) {
            queue->take();
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                std::vector<std::string> ran;
                const Project project = a_project();
                const RequestID request;
                std::exception_ptr failure = failure_of([&] {
                    service.run_transaction(request, [&](DataModelTransaction& t) {
                        t.add_callback([&] {
                            ran.push_back("first");
                            c.fail();
                        });
                        t.add_callback([&] { ran.push_back("second"); });
                        t.upsert_project(project);
                    });
                });
                EXPECT_TRUE(c.is_expected(failure)) << failure_text(failure);
                EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
                EXPECT_EQ(queue->take(), (std::vector<CompletedTransaction>{{request, {project}}}));
                EXPECT_EQ(count("SELECT count(*) FROM project_latest WHERE object_id = ?",
                                {project.object_id.str()}),
                          1);
            }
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

}  // namespace
}  // namespace drovanel
