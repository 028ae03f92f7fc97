#include "providers/common/tool_readiness.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/analytics/posthog.hpp"
#include "core/log/log.hpp"

namespace drovanel {

std::string_view tool_readiness_blocker_value(ToolReadinessBlocker blocker) {
    switch (blocker) {
        case ToolReadinessBlocker::REPO_SYNCED:
            return "repo_synced";
        case ToolReadinessBlocker::BUILD_VERIFIED:
            return "build_verified";
    }
    return "unknown";
}

std::string_view tool_readiness_blocker_description(ToolReadinessBlocker blocker) {
    switch (blocker) {
        case ToolReadinessBlocker::REPO_SYNCED:
            return "Repository synchronization";
        case ToolReadinessBlocker::BUILD_VERIFIED:
            return "Build verification";
    }
    return tool_readiness_blocker_value(blocker);
}

ToolReadinessManager::ToolReadinessManager(Environment& environment, std::optional<TaskID> task_id)
    : environment_(environment), task_id_(std::move(task_id)) {}

void ToolReadinessManager::add_blockers(std::initializer_list<ToolReadinessBlocker> blockers) {
    std::vector<std::string_view> values;
    for (const ToolReadinessBlocker blocker : blockers) {
        pending_.insert(blocker);
        values.push_back(tool_readiness_blocker_value(blocker));
    }
    log::info("Added tool readiness blockers: {}", fmt::format("{}", values));
}

void ToolReadinessManager::clear_blocker(ToolReadinessBlocker blocker) {
    pending_.erase(blocker);
    const std::string value(tool_readiness_blocker_value(blocker));
    const std::string description(tool_readiness_blocker_description(blocker));
    log::info("Cleared tool readiness blocker: {} ({})", value, description);
    if (task_id_) {
        analytics::emit_posthog_event(analytics::PosthogEventModel<ToolReadinessCompletePayload>{
            .name = analytics::DrovanelPosthogEvent::TOOL_READINESS_EVENT_COMPLETED,
            .component = analytics::ProductComponent::ENVIRONMENT_SETUP,
            .task_id = task_id_->str(),
            .payload = ToolReadinessCompletePayload{.event_name = value, .event_description = description}});
    }
    if (pending_.empty()) write_ready_file();
}

void ToolReadinessManager::mark_ready() {
    if (!is_ready()) write_ready_file();
}

void ToolReadinessManager::remove_ready_marker() {
    environment_.run_process_to_completion({"rm", "-f", std::string(kReadyFile)}, {.is_checked = true});
    log::debug("Removed tool readiness marker");
}

bool ToolReadinessManager::is_ready() const {
    return environment_.exists(std::string(kReadyFile));
}

void ToolReadinessManager::write_ready_file() {
    environment_.write_file(std::string(kReadyFile), "", FileWriteMode::REPLACE);
    log::info("All tool readiness blockers cleared, tools are now ready");
}

}  // namespace drovanel
