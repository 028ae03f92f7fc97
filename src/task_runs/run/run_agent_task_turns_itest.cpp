// What the agent task loop does within and between turns: what reaches the agent and when,
// snapshots on settling and at a dirty stop, artifact files, the local-sync debounce on an injected
// clock, the conversation rebuilt by a new run, and what wakes the loop between its polls.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/run_loop_test.hpp"

namespace drovanel::run_agent_task_turns_itest {

using namespace std::chrono_literals;
using test::all_of;
using test::chat;
using test::failure_text;
using test::names;
using test::Outcome;
using test::RunLoopTest;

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
            // Whether a whole pass of the loop began after this call: the poll after the next one.
            const auto passes_after_now = [&] {
                const int polls = control->poll_calls();
                return test::wait_until([&] { return control->poll_calls() >= polls + 2; });
            };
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
            ASSERT_TRUE(passes_after_now());
            EXPECT_EQ(environment.snapshots(), 1);
            clock->store(1000.0 + LOCAL_SYNC_CHANGE_DEBOUNCE_SECONDS + 1);
            ASSERT_TRUE(test::wait_until([&] { return environment.snapshots() == 2; }));
            clock->store(1000.0 + 3 * LOCAL_SYNC_CHANGE_DEBOUNCE_SECONDS);
            ASSERT_TRUE(passes_after_now());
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

// The loop sleeps until there is something to do, not until its poll (an hour here) runs out: the
// agent's output, the agent's end, a user message and a shutdown of the environment's group each
// wake it at once.
TEST_F(RunLoopTest, TheLoopWakesWhenThereIsSomethingToDo) {
    options_.limits.poll_seconds = 3600;
    struct Row {
        const char* name;
        // A chat is in flight, held by the agent, when the loop goes to sleep.
        bool is_request_held;
        std::function<void(const Task&, test::ScriptedAgentControl&, ConcurrencyGroup&)> wake;
        // "answered", "finished" or "paused".
        std::string outcome;
    };
    const Row rows[] = {
        {"the agent answers", true,
         [](const Task&, test::ScriptedAgentControl& control, ConcurrencyGroup&) { control.complete_held(); },
         "answered"},
        {"the agent ends", true,
         [](const Task&, test::ScriptedAgentControl& control, ConcurrencyGroup&) { control.exit(0); },
         "finished"},
        {"a user message comes", false,
         [this](const Task& task, test::ScriptedAgentControl&, ConcurrencyGroup&) {
             send(task, chat("hello"));
         },
         "answered"},
        {"the group shuts down", false,
         [](const Task&, test::ScriptedAgentControl&, ConcurrencyGroup& group) { group.shutdown(); },
         "paused"},
    };
    with_services([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const Task task = store_task();
            ConcurrencyGroup group("wake");
            test::ScriptedEnvironment environment(group);
            auto control = std::make_shared<test::ScriptedAgentControl>();
            control->is_holding_requests = row.is_request_held;
            // No assertion returns before the loop has ended: its future would wait for it.
            auto running = start(task, environment, control);
            if (row.is_request_held) {
                send(task, chat("first"));
                // Stored on the pass after the push: the loop has gone round and sleeps again.
                EXPECT_TRUE(test::wait_until(
                    [&] { return !all_of<RequestStartedAgentMessage>(stored(task)).empty(); }));
            } else {
                EXPECT_TRUE(test::wait_until([&] { return control->poll_calls() > 0; }));
            }
            row.wake(task, *control, group);
            if (row.outcome == "answered") {
                EXPECT_TRUE(wait_for_answers(task, 1));
                send(task, StopAgentUserMessage{});
            }
            // A loop that slept through the wake is ended here, so that the test fails instead of
            // hanging for the poll.
            if (running.wait_for(60s) != std::future_status::ready) {
                ADD_FAILURE() << "the loop slept through the wake";
                group.shutdown();
            }
            const Outcome outcome = finish(running, control);
            if (row.outcome == "finished") {
                EXPECT_FALSE(outcome.error) << failure_text(outcome.error);
            } else {
                EXPECT_TRUE(exception_cast<UserPausedTaskError>(outcome.error))
                    << failure_text(outcome.error);
            }
        }
    });
}

}  // namespace drovanel::run_agent_task_turns_itest
