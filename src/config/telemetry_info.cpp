#include "config/telemetry_info.hpp"

#include <string>

#include "config/build_metadata.hpp"
#include "config/settings_source.hpp"
#include "config/user_config_file.hpp"
#include "core/log/log.hpp"
#include "core/utils/process_env.hpp"

namespace drovanel {
namespace config_detail {

analytics::TelemetryInfo build_telemetry_info(const UserConfig& config) {
    std::string_view key_variable;
    if (parse_bool_env_variable("USE_PROD_POSTHOG")) {
        log::info("Using production posthog instance.");
        key_variable = kPosthogProductionKeyVariable;
    } else {
        log::info("Using developer posthog instance.");
        key_variable = kPosthogDevelopmentKeyVariable;
    }
    std::string posthog_token = SettingsSource::of_process().get(key_variable).value_or("");
    // Outside testing the metadata holds the production backend's DSN for a production build and the
    // development backend's otherwise.
    const BuildMetadata& metadata = get_build_metadata();
    return analytics::TelemetryInfo::build(config, metadata.version, metadata.git_commit_sha,
                                           std::move(posthog_token), std::string(kPosthogApiHost),
                                           metadata.sentry_dsn);
}

}  // namespace config_detail

analytics::TelemetryInfo get_telemetry_info() {
    return config_detail::build_telemetry_info(get_user_config_instance());
}

analytics::TelemetryInfo get_onboarding_telemetry_info() {
    return config_detail::build_telemetry_info(get_default_user_config_instance());
}

}  // namespace drovanel
