#include "task_runs/spawner/runner_name.hpp"

#include <string_view>

namespace drovanel {

std::string get_runner_name(const Task& task) {
    std::string kind(
        std::visit([](const auto& input) { return std::string_view(input.object_type); }, task.input_data));
    for (const std::string_view part : {std::string_view("Inputs"), std::string_view("V1")}) {
        for (auto at = kind.find(part); at != std::string::npos; at = kind.find(part))
            kind.erase(at, part.size());
    }
    return "TaskRunner-" + kind + "-" + task.object_id.str();
}

}  // namespace drovanel
