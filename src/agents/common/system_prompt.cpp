#include "agents/common/system_prompt.hpp"

#include <fmt/format.h>

#include "agents/common/agent_constants.hpp"

namespace drovanel {

std::string get_combined_system_prompt(std::string_view task_system_prompt) {
    std::string prompt(HIDDEN_SYSTEM_PROMPT);
    if (!task_system_prompt.empty()) {
        prompt += fmt::format("\n <User instructions>\n{}\n </User instructions>", task_system_prompt);
    }
    return prompt;
}

}  // namespace drovanel
