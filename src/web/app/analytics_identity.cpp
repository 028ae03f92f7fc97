#include "web/app/analytics_identity.hpp"

#include "config/user_config_file.hpp"
#include "core/analytics/posthog.hpp"

namespace drovanel::web {

void ensure_posthog_user_identified() {
    if (analytics::is_posthog_identified()) return;
    analytics::identify_posthog_user([] { return get_user_config_instance(); });
}

}  // namespace drovanel::web
