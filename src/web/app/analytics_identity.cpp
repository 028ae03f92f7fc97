#include "web/app/analytics_identity.hpp"

#include "config/telemetry_info.hpp"
#include "config/user_config_file.hpp"
#include "core/analytics/posthog.hpp"
#include "core/log/log.hpp"

namespace drovanel::web {

analytics::TelemetryInfo ensure_posthog_user_identified() {
    const analytics::TelemetryInfo info = get_telemetry_info();
    log::info("Ensuring identification for user {}", info.user_config.user_id);
    if (analytics::is_posthog_identified()) {
        log::info("Identification was unchanged");
        return info;
    }
    log::info("Identification needs to be submitted");
    analytics::identify_posthog_user([] { return get_user_config_instance(); });
    analytics::TelemetryInfo identified = get_telemetry_info();
    log::info("We just identified {}", identified.user_config.user_id);
    return identified;
}

}  // namespace drovanel::web
