// The first-message scan, the fork-record scan and what a restarted task takes back from its
// replayed queue.

#include "task_runs/setup/agent_task_setup.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/failures.hpp"

namespace drovanel {
namespace {

const TaskID kThisTask;
const TaskID kOtherChild;
const TaskID kParent;

AnyMessage chat(const std::string& text) {
    ChatInputUserMessage message;
    message.text = text;
    return message;
}
AnyMessage fork_of(const TaskID& child) {
    ForkAgentSystemMessage message;
    message.parent_task_id = kParent;
    message.child_task_id = child;
    return message;
}
AnyMessage command(const std::string& text) {
    CommandInputUserMessage message;
    message.text = text;
    return message;
}
AnyMessage stop() {
    return StopAgentUserMessage{};
}
AnyMessage feedback() {
    return MessageFeedbackUserMessage{};
}
AnyMessage interrupt() {
    return InterruptProcessUserMessage{};
}

// A message's text, or its kind.
std::string label(const AnyMessage& message) {
    if (const auto* c = message.get_if<ChatInputUserMessage>()) return "chat:" + c->text.value_or("");
    if (const auto* c = message.get_if<CommandInputUserMessage>()) return "command:" + c->text.value_or("");
    return std::string(message.object_type());
}

std::vector<std::string> labels(const std::vector<AnyMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages) out.push_back(label(message));
    return out;
}

TEST(InitialChatMessageScan, TheEarliestChatAfterThisTasksNewestForkRecord) {
    struct Case {
        std::string name;
        std::vector<AnyMessage> queue;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"empty", {}, std::nullopt},
        {"no chat yet", {interrupt(), stop()}, std::nullopt},
        {"the earliest of all without a fork record", {chat("one"), stop(), chat("two")}, "one"},
        {"older chats, another child's fork, this task's fork, then the new chat",
         {chat("old"), fork_of(kOtherChild), chat("older parent"), fork_of(kThisTask), chat("new"),
          chat("later")},
         "new"},
        {"this task's fork and nothing after it", {chat("old"), fork_of(kThisTask)}, std::nullopt},
        {"only the newest fork of this task counts",
         {fork_of(kThisTask), chat("first"), fork_of(kThisTask), chat("second")},
         "second"},
        {"another child's fork record alone is skipped", {chat("a"), fork_of(kOtherChild), chat("b")}, "a"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto found = find_initial_chat_message(row.queue, kThisTask);
        ASSERT_EQ(found.has_value(), row.expected.has_value());
        if (found) EXPECT_EQ(found->text, row.expected);
    }
}

TEST(ForkRecordScan, FindsTheRecordNamingTheParent) {
    ForkAgentSystemMessage foreign;
    foreign.parent_task_id = TaskID();
    foreign.child_task_id = kThisTask;
    EXPECT_FALSE(find_fork_record({chat("a"), foreign}, kParent));
    const auto found = find_fork_record({chat("a"), foreign, fork_of(kThisTask)}, kParent);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->parent_task_id, kParent);
}

TEST(RequeuedMessages, WhatCameBeforeTheNewestStopComesBackAndTheRestStaysQueued) {
    struct Case {
        std::string name;
        std::vector<AnyMessage> queue;
        // Index of the last processed message, if any.
        std::optional<std::size_t> last_processed;
        std::vector<std::string> requeued;
        std::vector<std::string> left;
    };
    const std::vector<Case> cases{
        {"nothing processed, no stop: everything stays",
         {chat("a"), interrupt(), command("c")},
         std::nullopt,
         {},
         {"chat:a", "InterruptProcessUserMessage", "command:c"}},
        {"the persistent user messages up to the newest stop, in order; ephemeral ones dropped",
         {chat("done"), command("c1"), interrupt(), stop(), feedback(), chat("x"), stop(), chat("after")},
         0,
         {"command:c1", "MessageFeedbackUserMessage", "chat:x"},
         {"chat:after"}},
        {"processed messages before the stop are not taken back", {chat("a"), chat("b"), stop()}, 1, {}, {}},
        {"no stop after the processed one", {chat("a"), stop(), chat("b"), chat("c")}, 2, {}, {"chat:c"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TaskMessageQueue queue;
        for (const auto& message : row.queue) queue.put(message);
        std::optional<AgentMessageID> last;
        if (row.last_processed) last = row.queue.at(*row.last_processed).base().message_id;
        EXPECT_EQ(labels(take_requeued_messages(queue, last)), row.requeued);
        EXPECT_EQ(labels(queue.contents()), row.left);
    }
}

TEST(RequeuedMessages, ALastProcessedMessageMissingFromTheHistoryFails) {
    TaskMessageQueue queue;
    queue.put(chat("a"));
    const AgentMessageID missing;
    EXPECT_EQ(test::failure_text(test::failure_of([&] { take_requeued_messages(queue, missing); })),
              "Unable to find last processed message in queue: " + missing.str());
}

TEST(SetupTexts, LimitsPrintAsTheWarningsWriteThem) {
    EXPECT_EQ(setup_detail::float_seconds_text(Seconds{300.0}), "300.0");
    EXPECT_EQ(setup_detail::float_seconds_text(Seconds{0.25}), "0.25");
    EXPECT_EQ(setup_detail::plain_seconds_text(Seconds{30.0}), "30");
    EXPECT_EQ(setup_detail::rsync_destination("u", "::1", "/code/.git/"), "u@[::1]:/code/.git/");
    EXPECT_EQ(setup_detail::rsync_destination("u", "127.0.0.1", "/code/.git/"), "u@127.0.0.1:/code/.git/");
    // A data folder with a blank stays one word of the ssh command.
    EXPECT_EQ(setup_detail::rsync_ssh_command("/tmp/drovanel data", 2222),
              "'/tmp/drovanel data/ssh/ssh' -p 2222");
}

}  // namespace
}  // namespace drovanel
