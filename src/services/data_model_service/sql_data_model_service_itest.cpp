#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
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
            // Read by their type, the same rows come back whole.
            std::vector<SavedAgentMessage> chats;
            for (const SavedAgentMessage& message : stored) {
                if (message.message.object_type() == ChatInputUserMessage::object_type)
                    chats.push_back(message);
            }
            ASSERT_GT(chats.size(), 1u);
            ASSERT_LT(chats.size(), stored.size());
            EXPECT_EQ(t.get_messages_of_type(ChatInputUserMessage::object_type), chats);
        });
    });
}

// More tasks than one statement reads, their messages stored interleaved: each task gets its own
// messages in their order, and a task without any (or unknown) gets no entry.
TEST_P(DataModelServiceTest, ManyTasksMessagesAreReadTogetherEachInItsOwnOrder) {
    constexpr int kTasks = 501;
    const Project project = a_project();
    std::vector<Task> tasks;
    for (int index = 0; index < kTasks; ++index) tasks.push_back(a_task(project));
    const auto count_of = [](int task_index) { return task_index % 3; };
    const auto text_of = [](int task_index, int message_index) {
        return fmt::format("task {} message {}", task_index, message_index);
    };
    with_service([&](SQLDataModelService& service) {
        service.run_task_transaction([&](TaskAndDataModelTransaction& t) {
            t.upsert_project(project);
            for (const Task& task : tasks) t.upsert_task(task);
            for (int round = 0; round < 2; ++round) {
                for (int index = kTasks - 1; index >= 0; --index) {
                    if (round < count_of(index)) {
                        t.insert_message(a_message(tasks[index].object_id, text_of(index, round)));
                    }
                }
            }
        });
        std::vector<TaskID> asked;
        for (const Task& task : tasks) asked.push_back(task.object_id);
        asked.push_back(TaskID());
        service.run_sql_transaction(RequestID(), false, [&](SQLTransaction& t) {
            const auto read = t.get_messages_for_tasks(asked);
            EXPECT_FALSE(read.contains(asked.back()));
            for (int index = 0; index < kTasks; ++index) {
                SCOPED_TRACE(index);
                const auto found = read.find(tasks[index].object_id);
                if (count_of(index) == 0) {
                    EXPECT_EQ(found, read.end());
                    continue;
                }
                ASSERT_NE(found, read.end());
                std::vector<std::string> texts;
                for (const SavedAgentMessage& saved : found->second)
                    texts.push_back(saved.message.get_if<ChatInputUserMessage>()->text.value_or(""));
                std::vector<std::string> expected;
                for (int round = 0; round < count_of(index); ++round)
                    expected.push_back(text_of(index, round));
                EXPECT_EQ(texts, expected);
            }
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
            EXPECT_EQ(t.count_tasks_for_project(project.object_id, false), 4u);
            EXPECT_EQ(t.count_tasks_for_project(project.object_id, true), 1u);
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

// The task list walks the outline index in the list's order. On SQLite it reads every column and
// document member from the index: a statement whose expressions drift from the index's would parse
// each task's documents again.
TEST_P(DataModelServiceTest, TheTaskListIsReadInItsOrderFromTheOutlineIndex) {
    with_service([&](SQLDataModelService& service) {
        const Project project = a_project();
        service.run_task_transaction([&](TaskAndDataModelTransaction& t) {
            t.upsert_project(project);
            t.upsert_task(a_task(project));
        });
        const bool is_postgresql = service.engine().dialect() == sql::Dialect::POSTGRESQL;
        const std::string statement = task_outline_statement(service.engine().dialect());
        const sql::Value values[] = {sql::Value(project.object_id.str()), sql::Value(std::int64_t{0})};
        // Every row's text, each column of it.
        const auto explained = [&](std::string_view how) {
            return service.engine().transaction([&](sql::Transaction& t) {
                // A table this small is otherwise scanned whole: ask how the index would serve.
                if (is_postgresql)
                    t.execute_script("SET LOCAL enable_seqscan = off; SET LOCAL enable_bitmapscan = off;");
                std::string text;
                for (const sql::Row& row : t.execute(fmt::format("{} {}", how, statement), values).rows) {
                    for (std::size_t column = 0; column < row.size(); ++column)
                        if (row.is_text(column)) text += row.text(column) + " ";
                    text += "\n";
                }
                return text;
            });
        };
        const std::string plan = explained(is_postgresql ? "EXPLAIN" : "EXPLAIN QUERY PLAN");
        EXPECT_NE(plan.find("ix_task_latest_outline"), std::string::npos) << plan;
        EXPECT_EQ(plan.find(is_postgresql ? "Sort" : "TEMP B-TREE"), std::string::npos) << plan;
        if (!is_postgresql) {
            const std::string program = explained("EXPLAIN");
            EXPECT_EQ(program.find("json_extract"), std::string::npos) << program;
        }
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

// The settings the service keeps per user are read again after every committed write of them,
// whatever transaction wrote them, already in that transaction's callbacks; a write rolled back or
// another user's leaves them as they were.
TEST_P(DataModelServiceTest, KeptUserSettingsFollowEveryCommittedWriteOfThem) {
    with_service([&](SQLDataModelService& service) {
        const UserReference user("kept");
        const UserReference other("other");
        service.get_or_create_user_settings(other);
        UserSettings expected = service.get_or_create_user_settings(user);
        std::optional<UserSettings> read_in_callback;
        struct Case {
            std::string name;
            std::function<void(const UserSettings&)> write;
            bool is_seen;
        };
        const std::vector<Case> cases = {
            {"a request's transaction",
             [&](const UserSettings& changed) {
                 service.run_transaction(RequestID(), [&](DataModelTransaction& t) {
                     t.upsert_user_settings(changed);
                     t.add_callback([&] { read_in_callback = service.get_or_create_user_settings(user); });
                 });
             },
             true},
            {"a task transaction",
             [&](const UserSettings& changed) {
                 service.run_task_transaction(
                     [&](TaskAndDataModelTransaction& t) { t.upsert_user_settings(changed); });
             },
             true},
            {"a transaction of no request",
             [&](const UserSettings& changed) {
                 service.run_sql_transaction(std::nullopt, false,
                                             [&](SQLTransaction& t) { t.upsert_user_settings(changed); });
             },
             true},
            {"a transaction whose callback fails",
             [&](const UserSettings& changed) {
                 EXPECT_NE(exception_cast<PostCommitCallbacksError>(failure_of([&] {
                               service.run_transaction(RequestID(), [&](DataModelTransaction& t) {
                                   t.upsert_user_settings(changed);
                                   t.add_callback([] { throw ValueError("late"); });
                               });
                           })),
                           nullptr);
             },
             true},
            {"a rolled-back transaction",
             [&](const UserSettings& changed) {
                 EXPECT_NE(failure_of([&] {
                               service.run_transaction(RequestID(), [&](DataModelTransaction& t) {
                                   t.upsert_user_settings(changed);
                                   throw ValueError("rolled back");
                               });
                           }),
                           nullptr);
             },
             false},
            {"another user's",
             [&](const UserSettings& changed) {
                 service.run_transaction(RequestID(), [&](DataModelTransaction& t) {
                     UserSettings others = *t.get_user_settings(other);
                     others.allowed_product_logging = changed.allowed_product_logging;
                     others.is_usage_data_enabled = changed.is_usage_data_enabled;
                     t.upsert_user_settings(others);
                 });
             },
             false},
        };
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            UserSettings changed = expected;
            changed.is_usage_data_enabled = !expected.is_usage_data_enabled;
            changed.allowed_product_logging =
                expected.allowed_product_logging == ProductLoggingPermissionLevel::NONE
                    ? ProductLoggingPermissionLevel::ALL
                    : ProductLoggingPermissionLevel::NONE;
            read_in_callback.reset();
            row.write(changed);
            if (row.is_seen) expected = changed;
            EXPECT_EQ(service.get_or_create_user_settings(user), expected);
            EXPECT_EQ(read_in_callback.has_value(), row.name == "a request's transaction");
            if (read_in_callback) EXPECT_EQ(*read_in_callback, changed);
        }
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

// Bodies that read a count and store it plus one, side by side: each takes the write lock before its
// read, so that none writes over another's update.
TEST_P(DataModelServiceTest, ReadThenWriteBodiesThatLockFirstLoseNoUpdate) {
    constexpr int kThreads = 4;
    constexpr int kIncrements = 10;
    with_service([&](SQLDataModelService& service) {
        const Project project = service.run_task_transaction([&](TaskAndDataModelTransaction& t) {
            return t.upsert_project(with(a_project(), &Project::name, "0"));
        });
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                for (int n = 0; n < kIncrements; ++n) {
                    try {
                        service.run_task_transaction([&](TaskAndDataModelTransaction& t) {
                            t.lock_for_writing();
                            Project stored = *t.get_project(project.object_id);
                            // Room for another body to read the same count.
                            std::this_thread::sleep_for(std::chrono::milliseconds(2));
                            stored.name = std::to_string(std::stoi(stored.name) + 1);
                            t.upsert_project(stored);
                        });
                    } catch (const std::exception&) {
                        ++failures;
                    }
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(failures.load(), 0);
        const Project counted = *service.run_task_transaction(
            [&](TaskAndDataModelTransaction& t) { return t.get_project(project.object_id); });
        EXPECT_EQ(counted.name, std::to_string(kThreads * kIncrements));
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
