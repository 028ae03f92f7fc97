// The run loop of an agent task driven by a scripted agent in a folder environment over the real
// data model and task service: how each way of ending becomes the task's outcome, runner message and
// notification; what reaches the agent and when; snapshots on settling and at a dirty stop; artifact
// files; the local-sync debounce on an injected clock.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/concurrency/concurrency_errors.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "database/database_urls.hpp"
#include "database/schema/rows.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "services/task/base_task_service.hpp"
#include "tasks/checks/check_data.hpp"
#include "tasks/run/run_agent_task.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/engine_runs.hpp"
#include "test_support/failures.hpp"
#include "test_support/fake_task_services.hpp"
#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/recording_posthog.hpp"
#include "test_support/scripted_agent.hpp"
#include "test_support/scripted_environment.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace drovanel::run_agent_task_itest {

using namespace std::chrono_literals;
using test::failure_text;

const OrganizationReference kOrganization("org-run");
const UserReference kUser("user-run");

class RunnerlessTaskService final : public BaseTaskService {
  public:
    using BaseTaskService::BaseTaskService;
    void on_restore_task(const Task&) override {}
};

std::vector<std::string> names(const std::vector<AnyMessage>& messages) {
    std::vector<std::string> result;
    for (const AnyMessage& message : messages) result.emplace_back(message.object_type());
    return result;
}

using test::all_of;

ChatInputUserMessage chat(const std::string& text) {
    ChatInputUserMessage message;
    message.text = text;
    return message;
}

// What ended a run: the handler's callback, or the error the task service would see.
struct Outcome {
    std::optional<TaskTransactionCallback> callback;
    std::exception_ptr error;
};

class RunLoopTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::use_temporary_data_folder(); }

    void SetUp() override {
        settings_.IS_CHECKS_ENABLED = false;
        engine_ = database::create_new_engine("sqlite:///" + (folder_.path() / "database.db").string());
        data_model_ =
            std::make_shared<SQLDataModelService>(engine_, std::make_shared<ConcurrencyGroup>("data_model"));
        task_service_ = std::make_shared<RunnerlessTaskService>(
            std::make_shared<ConcurrencyGroup>("task_service"), settings_, nullptr, data_model_, config_,
            nullptr, projects_, folder_.path() / "task_sync",
            [](const Task&, const ServiceCollectionForTask&, const std::optional<Timestamp>&,
               const DrovanelSettings&,
               ConcurrencyGroup&) -> std::optional<TaskTransactionCallback> { return std::nullopt; });
        services_ = ServiceCollectionForTask{.settings = settings_,
                                             .data_model_service = data_model_,
                                             .environment_service = nullptr,
                                             .config_service = config_,
                                             .git_repo_service = nullptr,
                                             .project_service = projects_,
                                             .task_service = task_service_};
    }

    void with_services(const std::function<void()>& body) {
        data_model_->run([&] { task_service_->run(body); });
    }

    Task store_task(AgentConfigTypes config = HelloAgentConfig{}) {
        Project project;
        project.organization_reference = kOrganization;
        project.name = "run";
        project = data_model_->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { return t.upsert_project(project); });
        AgentTaskInputsV1 inputs;
        inputs.agent_config = std::move(config);
        inputs.initial_branch = "main";
        Task task;
        task.organization_reference = kOrganization;
        task.user_reference = kUser;
        task.project_id = project.object_id;
        task.input_data = inputs;
        return data_model_->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { return task_service_->create_task(task, t); });
    }

    void send(const Task& task, const AnyMessage& message) {
        data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
            task_service_->create_message(message, task.object_id, t);
        });
    }

    // Starts the loop on its own thread, the way the handler runs it after the set-up, and maps its
    // end the way the handler does.
    std::future<Outcome> start(const Task& task, Environment& environment,
                               const std::shared_ptr<test::ScriptedAgentControl>& control,
                               std::vector<AnyMessage> requeued = {}, AgentFactory factory = {}) {
        subscription_.emplace(task_service_->subscribe_to_user_and_drovanel_system_messages(task.object_id));
        // The history the set-up would have dropped as processed.
        while (subscription_->queue().get_nowait()) {
        }
        options_.agent_factory = factory ? std::move(factory) : [control](const AgentBuildContext&) {
            return std::unique_ptr<Agent>(std::make_unique<test::ScriptedAgent>(control));
        };
        task_ = task;
        return std::async(std::launch::async, [this, &environment, requeued = std::move(requeued)]() mutable {
            Outcome outcome;
            try {
                try {
                    outcome.callback = _run_agent_in_environment(
                        RunLoopInput{.task_data = std::get<AgentTaskInputsV1>(task_.input_data),
                                     .task = task_,
                                     .services = services_,
                                     .settings = settings_,
                                     .environment = environment,
                                     .task_state = AgentTaskStateV1{},
                                     .input_queue = subscription_->queue(),
                                     .requeued_messages = std::move(requeued)},
                        options_);
                } catch (const EnvironmentRestartRequired&) {
                    throw;
                } catch (...) {
                    _on_exception(std::current_exception(), task_, services_);
                }
            } catch (...) {
                outcome.error = std::current_exception();
            }
            return outcome;
        });
    }

    // Waits for the run's end and records it as the task service would: the failure's callback or the
    // success's runs in a transaction.
    Outcome finish(std::future<Outcome>& running,
                   const std::shared_ptr<test::ScriptedAgentControl>& control) {
        if (running.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the loop did not end";
            control->is_ignoring_stop = false;
            control->exit(AGENT_EXIT_CODE_CLEAN_SHUTDOWN_ON_INTERRUPT);
        }
        Outcome outcome = running.get();
        std::optional<TaskTransactionCallback> callback = outcome.callback;
        if (const auto* failure = exception_cast<AgentTaskFailure>(outcome.error)) {
            callback = failure->transaction_callback();
        }
        if (callback && *callback) {
            data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) { (*callback)(t); });
        }
        return outcome;
    }

    std::vector<AnyMessage> stored(const Task& task) {
        return data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
            return task_service_->get_saved_messages_for_task(task.object_id, t);
        });
    }

    std::vector<Notification> notifications(const Task& task) {
        return engine_->transaction([&](sql::Transaction& t) {
            return schema::decode_rows<Notification>(
                "notification",
                t.execute("SELECT * FROM notification WHERE task_id = ?", {task.object_id.str()}).rows);
        });
    }

    AgentTaskStateV1 stored_state(const Task& task) {
        const std::optional<Task> current = data_model_->run_task_transaction(
            [&](TaskAndDataModelTransaction& t) { return t.get_task(task.object_id); });
        if (!current || !current->current_state) return {};
        return std::get<AgentTaskStateV1>(*current->current_state);
    }

    // Waits until the agent has answered `count` requests and the loop has stored the answers.
    bool wait_for_answers(const Task& task, std::size_t count) {
        return test::wait_until(
            [&] { return all_of<RequestSuccessAgentMessage>(stored(task)).size() >= count; });
    }

    void write_full_output(const Task& task) {
        task_service_->set_artifact_file_data(task.object_id, TMUX_OUTPUT_ARTIFACT_NAME, "the terminal");
    }

    test::TempDir folder_;
    DrovanelSettings settings_;
    std::shared_ptr<sql::Engine> engine_;
    std::shared_ptr<SQLDataModelService> data_model_;
    std::shared_ptr<test::FakeConfigService> config_ = std::make_shared<test::FakeConfigService>();
    std::shared_ptr<test::FakeProjectService> projects_ = std::make_shared<test::FakeProjectService>();
    std::shared_ptr<RunnerlessTaskService> task_service_;
    ServiceCollectionForTask services_;
    RunAgentTaskOptions options_{.limits = {.poll_seconds = 0.02}};
    std::optional<TaskSubscription> subscription_;
    Task task_;
    ConcurrencyGroup environment_group_{"environment"};
};

// The agent's exit code decides the outcome; a crash names the code and links the full output only
// when that artifact exists.
TEST_F(RunLoopTest, ExitCodesEndTheRunByTheirMeaning) {
    struct Row {
        const char* name;
        int exit_code;
        bool has_full_output;
        // "success", "paused" or "failed".
        std::string outcome;
        std::string notification;
    };
    const Row rows[] = {
        {"clean exit", 0, false, "success", "Finished running agent"},
        {"clean exit with its terminal output", 0, true, "success",
         "Finished running agent\n\nSee full logs: file://"},
        {"stopped on request", 5, false, "paused", ""},
        {"interrupted", 130, false, "paused", ""},
        {"terminated", 143, false, "paused", ""},
        {"crashed", 7, false, "failed", "Agent died with exit code 7"},
        {"crashed with its terminal output", 7, true, "failed",
         "Agent died with exit code 7\n\nSee full logs: file://"},
    };
    with_services([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const Task task = store_task();
            test::ScriptedEnvironment environment(environment_group_);
            auto control = std::make_shared<test::ScriptedAgentControl>();
            auto running = start(task, environment, control);
            send(task, chat("hello"));
            ASSERT_TRUE(wait_for_answers(task, 1));
            if (row.has_full_output) write_full_output(task);
            control->exit(row.exit_code);
            const Outcome outcome = finish(running, control);

            const std::vector<Notification> sent = notifications(task);
            const std::vector<AnyMessage> messages = stored(task);
            if (row.outcome == "success") {
                EXPECT_FALSE(outcome.error) << failure_text(outcome.error);
                EXPECT_TRUE(outcome.callback);
            } else if (row.outcome == "paused") {
                EXPECT_TRUE(exception_cast<UserPausedTaskError>(outcome.error))
                    << failure_text(outcome.error);
            } else {
                const auto* failure = exception_cast<AgentTaskFailure>(outcome.error);
                ASSERT_TRUE(failure) << failure_text(outcome.error);
                EXPECT_TRUE(failure->is_user_notified());
                const auto crashes = all_of<AgentCrashedRunnerMessage>(messages);
                ASSERT_EQ(crashes.size(), 1u);
                EXPECT_EQ(crashes[0].exit_code, row.exit_code);
                EXPECT_EQ(crashes[0].full_output_url.has_value(), row.has_full_output);
            }
            if (row.notification.empty()) {
                EXPECT_TRUE(sent.empty());
            } else {
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_TRUE(sent[0].message.starts_with(row.notification)) << sent[0].message;
                EXPECT_EQ(sent[0].message.find("See full logs") != std::string::npos, row.has_full_output);
                EXPECT_EQ(sent[0].importance, row.outcome == "success"
                                                  ? NotificationImportance::ACTIVE
                                                  : NotificationImportance::TIME_SENSITIVE);
            }
        }
    });
}

// An agent that ignores the stop and the termination is given up after both limits: the user sees
// the killed message and gets no notification.
TEST_F(RunLoopTest, AnAgentIgnoringStopIsKilledWithoutNotification) {
    EXPECT_STREQ(AgentHardKilled(MAX_SOFT_SHUTDOWN_SECONDS, MAX_HARD_SHUTDOWN_SECONDS).what(),
                 "Agent took longer than 20.0 seconds to shut down");
    options_.limits.max_soft_shutdown_seconds = 0.05;
    options_.limits.max_hard_shutdown_seconds = 0.05;
    with_services([&] {
        const Task task = store_task();
        test::ScriptedEnvironment environment(environment_group_);
        auto control = std::make_shared<test::ScriptedAgentControl>();
        control->is_ignoring_stop = true;
        auto running = start(task, environment, control);
        send(task, StopAgentUserMessage{});
        const Outcome outcome = finish(running, control);
        const auto* failure = exception_cast<AgentTaskFailure>(outcome.error);
        ASSERT_TRUE(failure) << failure_text(outcome.error);
        EXPECT_EQ(std::string(failure->what()), "Agent took longer than 0.1 seconds to shut down");
        EXPECT_EQ(control->terminate_calls(), 1);
        EXPECT_EQ(all_of<KilledAgentRunnerMessage>(stored(task)).size(), 1u);
        EXPECT_TRUE(notifications(task).empty());
    });
}

// A request stopped by SIGTERM or SIGINT pauses the task; another stopped request, or one whose
// stored error class cannot be rebuilt, is only part of the conversation and the run goes on.
TEST_F(RunLoopTest, ARequestKilledBySignalPausesTheTask) {
    struct Row {
        const char* name;
        std::optional<int> exit_code;
        std::string error_class;  // replaces the serialised class when set
        bool is_pausing;
    };
    const Row rows[] = {
        {"SIGTERM", 143, "", true},
        {"SIGINT", 130, "", true},
        {"another exit code", 1, "", false},
        {"an error class nobody knows", 143, "drovanel.NoSuchAgentError", false},
    };
    with_services([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const Task task = store_task();
            test::ScriptedEnvironment environment(environment_group_);
            auto control = std::make_shared<test::ScriptedAgentControl>();
            control->is_holding_requests = true;
            control->exit_code_on_wait = row.exit_code;
            test::LogCapture capture;
            auto running = start(task, environment, control);
            const ChatInputUserMessage request = chat("long job");
            send(task, request);
            ASSERT_TRUE(test::wait_until([&] { return control->held().size() == 1; }));
            RequestStoppedAgentMessage stopped;
            stopped.request_id = request.message_id;
            stopped.error = SerializedException::build(
                std::make_exception_ptr(AgentClientError("stopped", row.exit_code)));
            if (!row.error_class.empty()) stopped.error->exception = row.error_class;
            control->emit({stopped});
            if (!row.is_pausing) {
                ASSERT_TRUE(test::wait_until(
                    [&] { return all_of<RequestStoppedAgentMessage>(stored(task)).size() == 1; }));
                control->exit(0);
            }
            const Outcome outcome = finish(running, control);
            EXPECT_EQ(exception_cast<UserPausedTaskError>(outcome.error) != nullptr, row.is_pausing)
                << failure_text(outcome.error);
            EXPECT_EQ(outcome.callback.has_value(), !row.is_pausing);
            EXPECT_EQ(capture.wait_for_message("Agent seems like it exited, returning", 0ms), row.is_pausing);
        }
    });
}

// Stopped in the middle of its first request, the agent leaves an unsettled snapshot tied to that
// chat, and the image becomes the task's.
TEST_F(RunLoopTest, ADirtyStopRecordsAnUnsettledSnapshotOnAFirstRun) {
    with_services([&] {
        const Task task = store_task();
        test::ScriptedEnvironment environment(environment_group_);
        auto control = std::make_shared<test::ScriptedAgentControl>();
        control->is_holding_requests = true;
        auto running = start(task, environment, control);
        const ChatInputUserMessage request = chat("long job");
        send(task, request);
        ASSERT_TRUE(test::wait_until([&] { return control->held().size() == 1; }));
        send(task, StopAgentUserMessage{});
        const Outcome outcome = finish(running, control);
        EXPECT_TRUE(exception_cast<UserPausedTaskError>(outcome.error)) << failure_text(outcome.error);
        const auto snapshots = all_of<AgentSnapshotRunnerMessage>(stored(task));
        ASSERT_EQ(snapshots.size(), 1u);
        EXPECT_FALSE(snapshots[0].is_settled);
        EXPECT_EQ(snapshots[0].for_user_message_id, request.message_id);
        EXPECT_EQ(stored_state(task).image, snapshots[0].image);
    });
}

// What a settled turn records, by how the snapshot goes.
TEST_F(RunLoopTest, ASettledTurnRecordsItsSnapshot) {
    struct Row {
        const char* name;
        bool is_snapshotting;
        std::function<void(int)> on_snapshot;
        // Stored after the turn, snapshot messages only.
        std::vector<std::string> snapshot_messages;
        bool has_failure_reason = false;
        bool is_restarting = false;
    };
    const auto fail = [](int) { throw EnvironmentFailure("the disk is full"); };
    const LocalImage restart_image{
        .image_id = LocalImageID(), .project_id = ProjectID(), .image_path = "/big"};
    const auto restart = [restart_image](int) { throw EnvironmentRestartRequired(restart_image); };
    const Row rows[] = {
        {"snapshot", true, {}, {"StartedAgentSnapshotRunnerMessage", "AgentSnapshotRunnerMessage"}},
        {"snapshotting off",
         false,
         {},
         {"StartedAgentSnapshotRunnerMessage", "AgentSnapshotFailureRunnerMessage"}},
        {"environment failure",
         true,
         fail,
         {"StartedAgentSnapshotRunnerMessage", "AgentSnapshotFailureRunnerMessage"},
         true},
        {"over the size limit",
         true,
         restart,
         {"StartedAgentSnapshotRunnerMessage", "AgentSnapshotRunnerMessage"},
         false,
         true},
    };
    with_services([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            settings_.IS_SNAPSHOTTING_ENABLED = row.is_snapshotting;
            const Task task = store_task();
            test::ScriptedEnvironment environment(environment_group_);
            environment.on_snapshot = row.on_snapshot;
            auto control = std::make_shared<test::ScriptedAgentControl>();
            test::LogCapture capture;
            auto running = start(task, environment, control);
            const ChatInputUserMessage first = chat("first");
            send(task, first);
            ASSERT_TRUE(wait_for_answers(task, 1));
            if (!row.is_restarting) {
                // The run goes on after whatever the snapshot did.
                send(task, chat("second"));
                ASSERT_TRUE(wait_for_answers(task, 2));
                send(task, StopAgentUserMessage{});
            }
            const Outcome outcome = finish(running, control);
            const std::vector<AnyMessage> messages = stored(task);
            std::vector<std::string> snapshot_messages;
            for (const std::string& name : names(messages)) {
                if (name.find("Snapshot") != std::string::npos) snapshot_messages.push_back(name);
            }
            snapshot_messages.resize(std::min(snapshot_messages.size(), row.snapshot_messages.size()));
            EXPECT_EQ(snapshot_messages, row.snapshot_messages);
            const auto failures = all_of<AgentSnapshotFailureRunnerMessage>(messages);
            if (!failures.empty()) {
                EXPECT_EQ(failures[0].failure_reason.has_value(), row.has_failure_reason);
                EXPECT_EQ(failures[0].for_user_message_id, first.message_id);
                EXPECT_TRUE(failures[0].is_settled);
            }
            EXPECT_EQ(capture.wait_for_message("Failed to snapshot image", 0ms), row.has_failure_reason);
            const AgentTaskStateV1 state = stored_state(task);
            EXPECT_EQ(state.last_processed_message_id.has_value(), true);
            if (row.is_restarting) {
                EXPECT_TRUE(exception_cast<EnvironmentRestartRequired>(outcome.error))
                    << failure_text(outcome.error);
                EXPECT_EQ(environment.destroys(), std::vector<bool>{true});
                EXPECT_EQ(state.image, ImageTypes(restart_image));
                EXPECT_FALSE(state.environment_id);
            } else {
                EXPECT_TRUE(exception_cast<UserPausedTaskError>(outcome.error))
                    << failure_text(outcome.error);
                EXPECT_TRUE(environment.destroys().empty());
                EXPECT_EQ(state.environment_id, environment.environment_id());
                EXPECT_EQ(state.image.has_value(), row.is_snapshotting && !row.has_failure_reason);
            }
        }
    });
    settings_.IS_SNAPSHOTTING_ENABLED = true;
}

// Feedback joins the conversation but never reaches the agent, also when it comes back re-queued;
// interrupts and git commands reach the agent during a turn, and a second chat only after the
// first's completion and snapshot.
TEST_F(RunLoopTest, WhatReachesTheAgentAndWhen) {
    with_services([&] {
        const Task task = store_task();
        test::ScriptedEnvironment environment(environment_group_);
        auto control = std::make_shared<test::ScriptedAgentControl>();
        control->is_holding_requests = true;
        MessageFeedbackUserMessage requeued_feedback;
        requeued_feedback.feedback_message_id = AgentMessageID();
        const ChatInputUserMessage first = chat("first");
        auto running = start(task, environment, control, {requeued_feedback, first});
        ASSERT_TRUE(test::wait_until([&] { return control->held().size() == 1; }));

        MessageFeedbackUserMessage feedback;
        feedback.feedback_message_id = first.message_id;
        send(task, feedback);
        send(task, InterruptProcessUserMessage{});
        send(task, GitPullUserMessage{});
        const ChatInputUserMessage second = chat("second");
        send(task, second);
        ASSERT_TRUE(test::wait_until([&] {
            const auto pushed = names(control->pushed());
            return std::count(pushed.begin(), pushed.end(), "GitPullUserMessage") == 1;
        }));
        EXPECT_EQ(names(control->pushed()),
                  (std::vector<std::string>{"ChatInputUserMessage", "InterruptProcessUserMessage",
                                            "GitPullUserMessage"}));

        control->complete_held();
        ASSERT_TRUE(test::wait_until([&] { return control->pushed().size() == 4; }));
        // Seen when the second chat was pushed: the first's snapshot is stored already.
        const auto snapshots = all_of<AgentSnapshotRunnerMessage>(stored(task));
        ASSERT_EQ(snapshots.size(), 1u);
        EXPECT_EQ(snapshots[0].for_user_message_id, first.message_id);
        EXPECT_EQ(control->pushed()[3].base().message_id, second.message_id);

        control->complete_held();
        send(task, StopAgentUserMessage{});
        finish(running, control);
        for (const AnyMessage& pushed : control->pushed()) {
            EXPECT_FALSE(pushed.holds<MessageFeedbackUserMessage>());
        }
    });
}

// A local-sync update is passed on and persisted at once and runs the file-change checks; with no
// request in flight the loop settles once, after the quiet time of the injected clock, without running
// any check again.
TEST_F(RunLoopTest, ALocalSyncUpdateSettlesOnceAfterTheQuietTime) {
    auto clock = std::make_shared<std::atomic<double>>(1000.0);
    options_.limits.clock = [clock] { return clock->load(); };
    settings_.IS_CHECKS_ENABLED = true;
    services_.settings.IS_CHECKS_ENABLED = true;
    // The checks start their threads in the environment's group.
    with_services([&] {
        environment_group_.run([&] {
            const Task task = store_task();
            test::ScriptedEnvironment environment(environment_group_);
            environment.write_file(environment.get_workspace_path() + "/.drovanel/checks.toml",
                                   "[on_files]\ncommand = \"true\"\ntrigger = \"FILE_CHANGE\"\n"
                                   "[on_answer]\ncommand = \"true\"\ntrigger = \"AGENT_MESSAGE\"\n");
            const test::RecordingPosthog posthog;
            // The user checks started so far, by name.
            const auto started_checks = [&] {
                std::vector<std::string> started;
                for (const auto& event : posthog.events_named("check_started")) {
                    const std::string name = event.properties["payload"].value("check_name", "");
                    if (name == "on_files" || name == "on_answer") started.push_back(name);
                }
                return started;
            };
            auto control = std::make_shared<test::ScriptedAgentControl>();
            auto running = start(task, environment, control);
            send(task, chat("first"));
            ASSERT_TRUE(wait_for_answers(task, 1));
            ASSERT_TRUE(test::wait_until([&] { return environment.snapshots() == 1; }));
            ASSERT_TRUE(test::wait_until([&] { return started_checks().size() == 2; }));
            EXPECT_EQ(started_checks(), (std::vector<std::string>{"on_files", "on_answer"}));

            send(task, LocalSyncUpdateCompletedMessage{});
            ASSERT_TRUE(test::wait_until([&] { return environment.persists() == 1; }));
            EXPECT_EQ(names(control->pushed()).back(), "LocalSyncUpdateCompletedMessage");
            ASSERT_TRUE(test::wait_until([&] { return started_checks().size() == 3; }));
            EXPECT_EQ(started_checks().back(), "on_files");
            clock->store(1000.0 + LOCAL_SYNC_CHANGE_DEBOUNCE_SECONDS - 1);
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(environment.snapshots(), 1);
            clock->store(1000.0 + LOCAL_SYNC_CHANGE_DEBOUNCE_SECONDS + 1);
            ASSERT_TRUE(test::wait_until([&] { return environment.snapshots() == 2; }));
            clock->store(1000.0 + 3 * LOCAL_SYNC_CHANGE_DEBOUNCE_SECONDS);
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(environment.snapshots(), 2);
            EXPECT_EQ(started_checks().size(), 3u);
            const auto snapshots = all_of<AgentSnapshotRunnerMessage>(stored(task));
            ASSERT_EQ(snapshots.size(), 2u);
            EXPECT_FALSE(snapshots[1].is_settled);

            send(task, StopAgentUserMessage{});
            finish(running, control);
        });
    });
}

// A run over a task's stored conversation (an unarchive, a restart) rebuilds its history from the
// stored messages: the conversation the checks get for the next turn begins with the whole
// conversation of the earlier run's turn.
TEST_F(RunLoopTest, ANewRunRebuildsTheConversationFromStoredMessages) {
    settings_.IS_CHECKS_ENABLED = true;
    services_.settings.IS_CHECKS_ENABLED = true;
    with_services([&] {
        environment_group_.run([&] {
            const Task task = store_task();
            test::ScriptedEnvironment environment(environment_group_);
            // The message ids of the conversation written for the checks of `chat`'s turn.
            const auto conversation_ids = [&](const ChatInputUserMessage& message) {
                const std::string text = environment.read_file(
                    fmt::format("{}/{}/checks/{}/{}", AGENT_DATA_PATH, task.object_id.str(),
                                message.message_id.str(), kConversationFile));
                std::vector<std::string> ids;
                std::istringstream lines(text);
                for (std::string line; std::getline(lines, line);)
                    ids.push_back(json::Json::parse(line).at("message_id").get<std::string>());
                return ids;
            };
            const ChatInputUserMessage first = chat("first");
            const ChatInputUserMessage second = chat("second");
            for (const ChatInputUserMessage& message : {first, second}) {
                auto control = std::make_shared<test::ScriptedAgentControl>();
                auto running = start(task, environment, control);
                send(task, message);
                ASSERT_TRUE(test::wait_until([&] {
                    return all_of<AgentSnapshotRunnerMessage>(stored(task)).size() ==
                           (message == first ? 1u : 2u);
                }));
                send(task, StopAgentUserMessage{});
                finish(running, control);
            }
            const std::vector<std::string> earlier = conversation_ids(first);
            const std::vector<std::string> later = conversation_ids(second);
            ASSERT_GE(earlier.size(), 2u);
            ASSERT_GT(later.size(), earlier.size());
            EXPECT_EQ(std::vector<std::string>(later.begin(), later.begin() + earlier.size()), earlier);
            EXPECT_EQ(earlier.front(), first.message_id.str());
            EXPECT_NE(std::find(later.begin(), later.end(), second.message_id.str()), later.end());
        });
    });
}

// An unhealthy environment fails the task, unless it is shutting down: then the task pauses.
TEST_F(RunLoopTest, AnUnhealthyEnvironmentFailsTheTaskExceptDuringShutdown) {
    options_.limits.unhealthy_pause_seconds = 0.01;
    struct Row {
        const char* name;
        bool is_shutting_down;
    };
    const Row rows[] = {{"running", false}, {"shutting down", true}};
    with_services([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const Task task = store_task();
            ConcurrencyGroup group("unhealthy");
            test::ScriptedEnvironment environment(group);
            environment.register_healthcheck([] { return std::optional<std::string>("the daemon is gone"); });
            if (row.is_shutting_down) group.shutdown();
            auto control = std::make_shared<test::ScriptedAgentControl>();
            auto running = start(task, environment, control);
            const Outcome outcome = finish(running, control);
            if (row.is_shutting_down) {
                EXPECT_TRUE(exception_cast<UserPausedTaskError>(outcome.error))
                    << failure_text(outcome.error);
                EXPECT_TRUE(notifications(task).empty());
            } else {
                ASSERT_TRUE(exception_cast<AgentTaskFailure>(outcome.error)) << failure_text(outcome.error);
                EXPECT_EQ(all_of<UnexpectedErrorRunnerMessage>(stored(task)).size(), 1u);
                const auto sent = notifications(task);
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_NE(sent[0].message.find("the daemon is gone"), std::string::npos) << sent[0].message;
            }
        }
    });
}

// A stop or a pause ends the task by its flags, with no message: the agent's, and the set-up's own
// (a task stopped before its first message), also from inside a group.
TEST_F(RunLoopTest, StopsAndPausesPassWithoutAMessage) {
    struct Row {
        const char* name;
        std::exception_ptr error;
        bool is_paused;
    };
    const Row rows[] = {
        {"agent paused", std::make_exception_ptr(AgentPaused("stopped")), true},
        {"agent stopped on request", std::make_exception_ptr(AgentShutdownCleanly("stopped")), false},
        {"set-up paused", std::make_exception_ptr(UserPausedTaskError("before the first message")), true},
        {"set-up paused inside a group",
         std::make_exception_ptr(ConcurrencyExceptionGroup(
             "run", {std::make_exception_ptr(UserPausedTaskError("before the first message"))})),
         true},
    };
    with_services([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const Task task = store_task();
            const std::exception_ptr thrown =
                test::failure_of([&] { _on_exception(row.error, task, services_); });
            EXPECT_TRUE(exception_cast<UserStoppedTaskError>(thrown)) << failure_text(thrown);
            EXPECT_EQ(exception_cast<UserPausedTaskError>(thrown) != nullptr, row.is_paused);
            EXPECT_FALSE(exception_cast<AgentTaskFailure>(thrown));
            EXPECT_TRUE(notifications(task).empty());
        }
    });
}

// How a failure becomes the runner message and the notification the user sees.
TEST_F(RunLoopTest, FailuresBecomeTheirRunnerMessageAndNotification) {
    struct Row {
        const char* name;
        std::exception_ptr error;
        bool has_full_output;
        std::string message_type;
        // Absent: no notification.
        std::optional<std::string> notification;
    };
    const std::string long_output(50000, 'x');
    const Row rows[] = {
        {"hard kill", std::make_exception_ptr(AgentHardKilled(10, 10)), true, "KilledAgentRunnerMessage",
         std::nullopt},
        {"client error with the program's whole output",
         std::make_exception_ptr(AgentClientError("Claude failed: " + long_output, 1)), false,
         "AgentCrashedRunnerMessage", "Claude failed: "},
        {"environment failure", std::make_exception_ptr(EnvironmentFailure("container gone")), false,
         "EnvironmentCrashedRunnerMessage", "container gone"},
        {"unknown configuration",
         std::make_exception_ptr(UnknownAgentConfigError("Unknown agent config: {}")), false,
         "UnexpectedErrorRunnerMessage", "Unknown agent config: {}"},
        {"unexpected error", test::failure_of([] { throw std::runtime_error("bug"); }), false,
         "UnexpectedErrorRunnerMessage", "Agent failed unexpectedly"},
        {"unexpected error with its terminal output",
         test::failure_of([] { throw std::runtime_error("bug"); }), true, "UnexpectedErrorRunnerMessage",
         "Agent failed unexpectedly\n\nSee full logs: file://"},
        {"one error in a group",
         std::make_exception_ptr(
             ConcurrencyExceptionGroup("run", {std::make_exception_ptr(EnvironmentFailure("gone"))})),
         false, "EnvironmentCrashedRunnerMessage", "gone"},
    };
    with_services([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const Task task = store_task();
            if (row.has_full_output) write_full_output(task);
            const std::exception_ptr thrown =
                test::failure_of([&] { _on_exception(row.error, task, services_); });
            const auto* failure = exception_cast<AgentTaskFailure>(thrown);
            ASSERT_TRUE(failure) << failure_text(thrown);
            ASSERT_TRUE(failure->transaction_callback());
            data_model_->run_task_transaction(
                [&](TaskAndDataModelTransaction& t) { (*failure->transaction_callback())(t); });
            const std::vector<AnyMessage> messages = stored(task);
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages.back().object_type(), row.message_type);
            const auto sent = notifications(task);
            if (!row.notification) {
                EXPECT_TRUE(sent.empty());
                continue;
            }
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_TRUE(sent[0].message.starts_with(*row.notification)) << sent[0].message.substr(0, 200);
            EXPECT_LT(sent[0].message.size(), kRunnerErrorTextLength + 200);
            EXPECT_EQ(sent[0].message.find("See full logs") != std::string::npos, row.has_full_output);
            messages.back().visit([]<class T>(const T& message) {
                if constexpr (std::derived_from<T, ErrorMessage> &&
                              std::derived_from<T, PersistentRunnerMessage>) {
                    for (const SerializedArg& arg : message.error.args) {
                        if (arg.value().is_string()) {
                            EXPECT_LE(arg.value().template get<std::string>().size(), kRunnerErrorTextLength);
                        }
                    }
                }
            });
        }
    });
}

// Of two artifact messages for one name only the newer file is stored; a name that is not a plain
// file name, an artifact without a URL and a missing file are skipped.
TEST_F(RunLoopTest, ArtifactsStoreTheNewestFileOfEachName) {
    with_services([&] {
        const Task task = store_task();
        test::ScriptedEnvironment environment(environment_group_);
        const std::string folder = environment.get_artifacts_path();
        environment.write_file(folder + "/old", "old content");
        environment.write_file(folder + "/new", "new content");
        environment.write_file(folder + "/escape", "outside");
        const auto artifact = [&](const std::string& name, const std::string& file) {
            UpdatedArtifactAgentMessage message;
            message.artifact.name = name;
            message.artifact.url = file.empty() ? "" : "file://" + folder + "/" + file;
            return AnyMessage(message);
        };
        test::LogCapture capture;
        const auto callbacks =
            sync_artifacts({artifact("DIFF", "old"), artifact("DIFF", "new"), artifact("../DIFF", "escape"),
                            artifact("PLAN", ""), artifact("USAGE", "missing")},
                           task, environment, *task_service_);
        ASSERT_EQ(callbacks.size(), 1u);
        for (const auto& callback : callbacks) callback();
        const std::string url = task_service_->get_artifact_file_url(task.object_id, "DIFF");
        EXPECT_EQ(test::read_file(url.substr(std::string_view("file://").size())), "new content");
        EXPECT_TRUE(capture.wait_for_message("Artifact does not exist", 0ms));
    });
}

}  // namespace drovanel::run_agent_task_itest
