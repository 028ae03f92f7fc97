#pragma once

// The agent inside an environment must not run tools while the task set-up is still copying the
// repository in. The set-up names what must finish first; once nothing is pending, an empty marker
// file appears in the environment, for which the agent's pre-tool hook waits.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/analytics/consent.hpp"
#include "core/ids/object_ids.hpp"
#include "core/models/model.hpp"
#include "interfaces/environments/environment.hpp"

namespace drovanel {

// Its existence alone lets tools run.
inline constexpr std::string_view kReadyFile = "/telvo_addons/.tools_ready";

enum class ToolReadinessBlocker {
    REPO_SYNCED,
    // For a build check; no caller adds it yet.
    BUILD_VERIFIED,
};

// "repo_synced", "build_verified".
std::string_view tool_readiness_blocker_value(ToolReadinessBlocker blocker);
// A readable description.
std::string_view tool_readiness_blocker_description(ToolReadinessBlocker blocker);

struct ToolReadinessCompletePayload {
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::with_consent("event_name", analytics::ConsentLevel::PRODUCT_ANALYTICS,
                                "The cleared blocker"),
        analytics::with_consent("event_description", analytics::ConsentLevel::PRODUCT_ANALYTICS,
                                "What the cleared blocker waited for"),
    };
    std::optional<std::string> event_name;
    std::optional<std::string> event_description;
    bool operator==(const ToolReadinessCompletePayload&) const = default;
};
BOOST_DESCRIBE_STRUCT(ToolReadinessCompletePayload, (), (event_name, event_description))
DROVANEL_POSTHOG_PAYLOAD(ToolReadinessCompletePayload);

// One per environment set-up, used from the thread that sets the task up.
class ToolReadinessManager {
  public:
    explicit ToolReadinessManager(Environment& environment, std::optional<TaskID> task_id = std::nullopt);

    void add_blockers(std::initializer_list<ToolReadinessBlocker> blockers);
    // Writes the marker once nothing is pending, also when `blocker` was not pending.
    void clear_blocker(ToolReadinessBlocker blocker);
    // Writes the marker unless it exists: for environments that need no set-up.
    void mark_ready();
    // So that a marker left in a restarted environment or in its image cannot let tools run early.
    void remove_ready_marker();
    bool is_ready() const;
    std::set<ToolReadinessBlocker> get_pending_blockers() const { return pending_; }

  private:
    void write_ready_file();

    Environment& environment_;
    std::optional<TaskID> task_id_;
    std::set<ToolReadinessBlocker> pending_;
};

}  // namespace drovanel
