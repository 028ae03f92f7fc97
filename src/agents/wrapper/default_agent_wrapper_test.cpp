// The request lifecycle, the stop request and the analytics of pushed messages, on an agent whose
// chat requests run a block the test chooses. None of these touch the environment.

#include "agents/wrapper/default_agent_wrapper.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/analytics/posthog.hpp"
#include "core/errors/errors.hpp"
#include "interfaces/agents/agent_errors.hpp"
#include "interfaces/messages/message_types.hpp"
#include "test_support/host_folder_environment.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/recording_posthog.hpp"

namespace drovanel {
namespace default_agent_wrapper_test_detail {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs `block` for each chat request; everything else goes to the base.
class BlockAgent : public DefaultAgentWrapper {
  public:
    using DefaultAgentWrapper::DefaultAgentWrapper;

    int wait(double /*timeout_seconds*/) override { return poll().value_or(-1); }

    std::function<void()> block = [] {};
    std::function<void(double)> on_terminate = [](double) {};

  protected:
    bool do_push_message(const AnyMessage& message) override {
        if (!message.holds<ChatInputUserMessage>()) return false;
        handle_user_message(message, block);
        return true;
    }
    void do_terminate(double force_kill_seconds) override { on_terminate(force_kill_seconds); }
};

class WrapperTest : public ::testing::Test {
  protected:
    WrapperTest()
        : environment_(test::make_host_folder_environment(group_)),
          agent_({.environment = *environment_, .task_id = TaskID(), .task_branch = "drovanel/task"}) {}

    // The object types of what the agent queued.
    static std::vector<std::string> kinds(const std::vector<AnyMessage>& messages) {
        std::vector<std::string> result;
        for (const auto& message : messages) result.emplace_back(message.object_type());
        return result;
    }

    ConcurrencyGroup group_{"wrapper_test"};
    std::unique_ptr<LocalEnvironment> environment_;
    BlockAgent agent_;
};

TEST_F(WrapperTest, EveryRequestEndsInOneCompletionChosenByHowItsBlockEnded) {
    enum class Propagates { NOTHING, THE_ERROR };
    struct Case {
        std::string name;
        std::function<void()> block;
        std::string completion;
        std::optional<int> exit_code;
        std::size_t transient_events;
        Propagates propagates;
    };
    const std::vector<Case> cases{
        {"SIGTERM", [] { throw AgentClientError("ended by TERM", 143); }, "RequestStoppedAgentMessage", 143,
         0, Propagates::NOTHING},
        {"SIGINT", [] { throw AgentClientError("ended by INT", 130); }, "RequestStoppedAgentMessage", 130, 0,
         Propagates::NOTHING},
        {"another client error", [] { throw AgentClientError("exited with 1", 1); },
         "RequestFailureAgentMessage", std::nullopt, 0, Propagates::NOTHING},
        {"a client error without exit code", [] { throw AgentClientError("no code", std::nullopt); },
         "RequestFailureAgentMessage", std::nullopt, 0, Propagates::NOTHING},
        {"transient", [] { throw AgentTransientError("overloaded", 1); }, "RequestFailureAgentMessage",
         std::nullopt, 1, Propagates::NOTHING},
        {"transient that ended by TERM", [] { throw AgentTransientError("overloaded, then TERM", 143); },
         "RequestStoppedAgentMessage", 143, 0, Propagates::NOTHING},
        {"another exception", [] { throw std::runtime_error("broken block"); }, "RequestFailureAgentMessage",
         std::nullopt, 0, Propagates::THE_ERROR},
        {"normal end", [] {}, "RequestSuccessAgentMessage", std::nullopt, 0, Propagates::NOTHING},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const test::RecordingPosthog posthog;
        BlockAgent agent({.environment = *environment_, .task_id = TaskID()});
        agent.block = row.block;
        ChatInputUserMessage chat;
        chat.text = "do it";
        bool has_propagated = false;
        try {
            agent.push_message(chat);
        } catch (const std::runtime_error& error) {
            has_propagated = true;
            EXPECT_STREQ(error.what(), "broken block");
        }
        EXPECT_EQ(has_propagated, row.propagates == Propagates::THE_ERROR);

        // The completion wakes a waiter; once taken, only an exit code keeps it awake.
        EXPECT_TRUE(agent.wait_for_messages(0.0));
        const auto messages = agent.pop_messages();
        EXPECT_EQ(agent.output_ready().is_set(), row.exit_code.has_value());
        ASSERT_THAT(kinds(messages), ElementsAre("RequestStartedAgentMessage", row.completion));
        EXPECT_EQ(messages[0].get_if<RequestStartedAgentMessage>()->request_id, chat.message_id);
        const auto& completion =
            static_cast<const PersistentRequestCompleteAgentMessage&>(messages[1].base());
        EXPECT_EQ(completion.request_id, chat.message_id);
        EXPECT_EQ(completion.error.has_value(), row.completion != "RequestSuccessAgentMessage");
        EXPECT_EQ(agent.poll(), row.exit_code);
        EXPECT_EQ(posthog.events_named("claude_transient_error").size(), row.transient_events);
        EXPECT_EQ(posthog.events_named("user_chat_input").size(), 1u);
        EXPECT_TRUE(agent.pop_messages().empty());
    }
}

TEST_F(WrapperTest, ATerminationRequestLeavesTheRequestUnanswered) {
    agent_.block = [] { throw KeyboardInterrupt("interrupted"); };
    ChatInputUserMessage chat;
    EXPECT_THROW(agent_.push_message(chat), KeyboardInterrupt);
    EXPECT_THAT(kinds(agent_.pop_messages()), ElementsAre("RequestStartedAgentMessage"));
    EXPECT_EQ(agent_.poll(), std::nullopt);
}

TEST_F(WrapperTest, AStopEndsTheAgentWithFiveAndFailsWhenTheAgentCannotBeEnded) {
    // A signal's exit code first, then the stop overwrites it.
    agent_.block = [] { throw AgentClientError("ended by TERM", 143); };
    agent_.push_message(ChatInputUserMessage{});
    ASSERT_EQ(agent_.poll(), 143);
    agent_.pop_messages();

    std::vector<double> budgets;
    agent_.on_terminate = [&](double seconds) { budgets.push_back(seconds); };
    const StopAgentUserMessage stop;
    agent_.push_message(stop);
    const auto messages = agent_.pop_messages();
    ASSERT_THAT(kinds(messages), ElementsAre("RequestStartedAgentMessage", "RequestSuccessAgentMessage"));
    EXPECT_EQ(messages[1].get_if<RequestSuccessAgentMessage>()->request_id, stop.message_id);
    EXPECT_EQ(agent_.poll(), 5);
    EXPECT_THAT(budgets, ElementsAre(30.0));

    BlockAgent stuck({.environment = *environment_, .task_id = TaskID()});
    stuck.on_terminate = [](double) { throw UncleanTerminationAgentError("the worker did not end"); };
    EXPECT_THROW(stuck.push_message(StopAgentUserMessage{}), UncleanTerminationAgentError);
    EXPECT_THAT(kinds(stuck.pop_messages()),
                ElementsAre("RequestStartedAgentMessage", "RequestFailureAgentMessage"));
    EXPECT_EQ(stuck.poll(), std::nullopt);
}

TEST_F(WrapperTest, OnlyUserMessagesEmitTheirEventAndFeedbackIsOnlyLogged) {
    MessageFeedbackUserMessage feedback;
    feedback.feedback_message_id = AgentMessageID();
    feedback.feedback_type = "positive";
    StopCheckUserMessage stop_check;
    stop_check.check_name = "tests";
    ResumeAgentResponseRunnerMessage resume;
    struct Case {
        std::string name;
        AnyMessage message;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases{
        {"chat", ChatInputUserMessage{}, {"user_chat_input"}},
        {"feedback", feedback, {"task_user_feedback"}},
        {"check control, otherwise ignored", stop_check, {"user_stop_check_message"}},
        {"runner", resume, {}},
        {"system", ForkAgentSystemMessage{}, {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const test::RecordingPosthog posthog;
        const test::LogCapture capture;
        BlockAgent agent({.environment = *environment_, .task_id = TaskID()});
        agent.push_message(row.message);
        std::vector<std::string> events;
        for (const auto& event : posthog.events()) events.push_back(event.event);
        EXPECT_EQ(events, row.events);
        if (row.name == "feedback") {
            EXPECT_TRUE(agent.pop_messages().empty());
            EXPECT_TRUE(capture.wait_for_message(
                "Message feedback received for message " + feedback.feedback_message_id->str(),
                std::chrono::milliseconds(0)));
        }
        if (row.name == "chat") {
            EXPECT_EQ(posthog.events().at(0).properties["payload"]["object_type"], "ChatInputUserMessage");
        }
    }
}

}  // namespace default_agent_wrapper_test_detail
}  // namespace drovanel
