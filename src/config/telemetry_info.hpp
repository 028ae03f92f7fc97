#pragma once

// The analytics and error-reporting set-up values for the current user or the anonymous one.

#include "core/analytics/telemetry.hpp"
#include "core/user_config/user_config.hpp"

namespace drovanel {

// The analytics project keys come from these variables when the program is packaged; none is built
// in, and an empty key sends nothing.
inline constexpr std::string_view kPosthogProductionKeyVariable = "DROVANEL_PRODUCTION_POSTHOG_KEY";
inline constexpr std::string_view kPosthogDevelopmentKeyVariable = "DROVANEL_DEV_POSTHOG_KEY";
// The analytics ingest endpoint, the same for both projects.
inline constexpr std::string_view kPosthogApiHost = "https://us.i.posthog.com";

// For the current configuration (the anonymous default when none is set).
analytics::TelemetryInfo get_telemetry_info();
// For the anonymous default configuration.
analytics::TelemetryInfo get_onboarding_telemetry_info();

namespace config_detail {

// USE_PROD_POSTHOG picks the analytics project; the build metadata picks the error-reporting project.
analytics::TelemetryInfo build_telemetry_info(const UserConfig& config);

}  // namespace config_detail

}  // namespace drovanel
