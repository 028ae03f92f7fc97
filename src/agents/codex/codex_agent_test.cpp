// The Codex agent before its start (or after a start that failed before its process manager): the
// runner may still poll it, terminate it and hand it messages.

#include "agents/codex/codex_agent.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "core/errors/errors.hpp"
#include "interfaces/messages/message_types.hpp"
#include "test_support/host_folder_environment.hpp"

namespace drovanel {
namespace codex_agent_test_detail {

TEST(CodexAgentBeforeStart, PollsAndTerminatesQuietlyAndRefusesCodexRequests) {
    ConcurrencyGroup group("codex_agent_test");
    const std::unique_ptr<LocalEnvironment> environment = test::make_host_folder_environment(group);
    CodexAgent agent({.environment = *environment, .task_id = TaskID(), .task_branch = "task"},
                     CodexAgentConfig{});
    EXPECT_EQ(agent.poll(), std::nullopt);
    EXPECT_NO_THROW(agent.terminate(1.0));
    EXPECT_THROW(agent.wait(1.0), IllegalOperationError);
    for (const AnyMessage& request :
         {AnyMessage(ChatInputUserMessage{}), AnyMessage(CompactTaskUserMessage{}),
          AnyMessage(InterruptProcessUserMessage{})}) {
        EXPECT_THROW(agent.push_message(request), IllegalOperationError) << request.object_type();
    }
    // Not Codex's: the base logs it.
    EXPECT_NO_THROW(agent.push_message(MessageFeedbackUserMessage{}));
    EXPECT_TRUE(agent.pop_messages().empty());
}

}  // namespace codex_agent_test_detail
}  // namespace drovanel
