#include "agents/common/system_prompt.hpp"

#include <string>

#include <gtest/gtest.h>

#include "agents/common/agent_constants.hpp"

namespace drovanel {
namespace system_prompt_test {

TEST(AgentCombinedSystemPrompt, TaskPromptFollowsTheHiddenOneInsideUserInstructionTags) {
    EXPECT_EQ(get_combined_system_prompt(""), std::string(HIDDEN_SYSTEM_PROMPT));
    EXPECT_EQ(get_combined_system_prompt("Use tabs.\nNever push."),
              std::string(HIDDEN_SYSTEM_PROMPT) +
                  "\n <User instructions>\nUse tabs.\nNever push.\n </User instructions>");
}

}  // namespace system_prompt_test
}  // namespace drovanel
