#include "interfaces/checks/check.hpp"

#include <vector>

#include "core/models/json.hpp"

namespace drovanel {

void Check::validate() const {
    std::vector<ValidationIssue> issues;
    if (command) {
        if (command->empty()) {
            issues.push_back({"command", "String should have at least 1 character"});
        } else if (command->find_first_of("\r\n") != std::string::npos) {
            issues.push_back({"command", "Command must be a single line"});
        } else if (command->back() == '&') {
            issues.push_back({"command", "Command must not end with '&'"});
        }
    }
    if (name.empty()) {
        issues.push_back({"name", "String should have at least 1 character"});
    } else if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") !=
               std::string::npos) {
        issues.push_back({"name", "Name may hold only letters, digits, '_' and '-'"});
    }
    if (!(timeout_seconds > 0.0)) {
        issues.push_back({"timeout_seconds", "Input should be greater than 0"});
    }
    if (!(failure_severity >= 0.0 && failure_severity <= 1.0)) {
        issues.push_back({"failure_severity", "Input should be between 0.0 and 1.0"});
    }
    if (!issues.empty()) throw ValidationError("Check", std::move(issues));
}

}  // namespace drovanel

DROVANEL_DEFINE_JSON(drovanel::Check);
