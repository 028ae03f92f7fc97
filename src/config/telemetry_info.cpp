#include "config/telemetry_info.hpp"

#include <string>

#include "config/build_settings.hpp"
#include "config/user_config_file.hpp"
#include "config/version.hpp"
#include "core/log/log.hpp"
#include "core/utils/environment.hpp"

namespace drovanel {
namespace config_detail {

analytics::TelemetryInfo build_telemetry_info(const UserConfig& config) {
    std::string posthog_token;
    if (parse_bool_environment_variable("USE_PROD_POSTHOG")) {
        log::info("Using production posthog instance.");
        posthog_token = kBuildPosthogProductionKey;
    } else {
        log::info("Using developer posthog instance.");
        posthog_token = kBuildPosthogDevelopmentKey;
    }
    // A production build is one that is no development release.
    const std::string_view sentry_dsn =
        is_dev_build() ? kBuildDevBackendSentryDsn : kBuildProductionBackendSentryDsn;
    return analytics::TelemetryInfo::build(config, std::string(get_version()),
                                           std::string(get_git_commit_sha()), std::move(posthog_token),
                                           std::string(kBuildPosthogApiHost), std::string(sentry_dsn));
}

}  // namespace config_detail

analytics::TelemetryInfo get_telemetry_info() {
    return config_detail::build_telemetry_info(get_user_config_instance());
}

analytics::TelemetryInfo get_onboarding_telemetry_info() {
    return config_detail::build_telemetry_info(get_default_user_config_instance());
}

}  // namespace drovanel
