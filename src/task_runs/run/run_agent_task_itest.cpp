// How each way a run of the agent task loop ends becomes the task's outcome, runner message and
// notification: exit codes, stops, pauses, killed requests, failures, an unhealthy environment.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/run_loop_test.hpp"

namespace drovanel::run_agent_task_itest {

using namespace std::chrono_literals;
using test::all_of;
using test::chat;
using test::failure_text;
using test::names;
using test::Outcome;
using test::RunLoopTest;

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

}  // namespace drovanel::run_agent_task_itest
