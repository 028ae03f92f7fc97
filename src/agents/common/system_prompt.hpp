#pragma once

// The system prompt every agent runs with.

#include <string>
#include <string_view>

namespace drovanel {

// HIDDEN_SYSTEM_PROMPT, then the task's prompt wrapped in user-instruction tags when it has one.
std::string get_combined_system_prompt(std::string_view task_system_prompt);

}  // namespace drovanel
