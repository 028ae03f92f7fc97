#include "core/models/json_traits.hpp"

#include <fmt/format.h>

namespace drovanel {
namespace {

std::string describe_issues(const std::string& type_name, const std::vector<ValidationIssue>& issues) {
    std::string text =
        fmt::format("{} validation error{} for {}", issues.size(), issues.size() == 1 ? "" : "s", type_name);
    for (const auto& issue : issues) {
        text += '\n';
        text += issue.location.empty() ? std::string("(value)") : issue.location;
        text += "\n  ";
        text += issue.message;
    }
    return text;
}

}  // namespace

ValidationError::ValidationError(std::string type_name, std::vector<ValidationIssue> issues)
    : ValueError(describe_issues(type_name, issues)),
      type_name_(std::move(type_name)),
      issues_(std::move(issues)) {}

namespace json {

std::string LoadContext::location() const {
    std::string text;
    for (const auto& segment : path_) {
        if (const auto* name = std::get_if<std::string_view>(&segment)) {
            if (!text.empty()) text += '.';
            text += *name;
        } else {
            text += fmt::format("[{}]", std::get<std::size_t>(segment));
        }
    }
    return text;
}

void LoadContext::fail(std::string message) const {
    throw ValidationError(type_name_, {{location(), std::move(message)}});
}

void LoadContext::expect(bool is_ok, std::string_view expected, const Json& json) const {
    if (!is_ok) fail(fmt::format("expected {}, got {}", expected, json.type_name()));
}

}  // namespace json
}  // namespace drovanel
