#pragma once

// The analytics identity of the configured user, shared by the start-up and the routes that report
// onboarding progress.

#include "core/analytics/telemetry.hpp"

namespace drovanel::web {

// Identifies the configured user to analytics once: at start-up and when onboarding completes.
// Returns the telemetry info the identification went with (read again after a new identification).
analytics::TelemetryInfo ensure_posthog_user_identified();

}  // namespace drovanel::web
