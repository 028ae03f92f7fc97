// How a stop shares its time between the message thread and the process, and the system text every
// Claude Code run gets.

#include "agents/claude_code/claude_process_manager.hpp"

#include <string>

#include <gtest/gtest.h>

#include "agents/common/agent_constants.hpp"

namespace drovanel {
namespace claude_process_manager_test_detail {

TEST(ClaudeStopBudget, ThreadGetsAllButFiveSecondsOrHalfWhicheverIsMore) {
    struct Case {
        double timeout;
        double thread_wait;
        double process_wait;
    };
    for (const Case& c :
         {Case{30.0, 25.0, 5.0}, Case{10.0, 5.0, 5.0}, Case{4.0, 2.0, 2.0}, Case{0.0, 0.0, 0.0}}) {
        const StopBudget budget = split_stop_timeout(c.timeout);
        EXPECT_DOUBLE_EQ(budget.thread_wait.count(), c.thread_wait) << c.timeout;
        EXPECT_DOUBLE_EQ(budget.process_wait.count(), c.process_wait) << c.timeout;
    }
}

TEST(ClaudeCombinedSystemPrompt, TaskPromptFollowsTheHiddenOneInsideUserInstructionTags) {
    EXPECT_EQ(get_combined_system_prompt(""), std::string(HIDDEN_SYSTEM_PROMPT));
    EXPECT_EQ(get_combined_system_prompt("Use tabs.\nNever push."),
              std::string(HIDDEN_SYSTEM_PROMPT) +
                  "\n <User instructions>\nUse tabs.\nNever push.\n </User instructions>");
}

}  // namespace claude_process_manager_test_detail
}  // namespace drovanel
