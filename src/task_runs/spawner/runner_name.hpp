#pragma once

// The name of a task's runner: "TaskRunner-<kind>-<task id>", the kind being the class name of the
// task's input without "Inputs" and then "V1" ("AgentTask", "CleanupImages", ...).

#include <string>

#include "database/models/records.hpp"

namespace drovanel {

std::string get_runner_name(const Task& task);

}  // namespace drovanel
