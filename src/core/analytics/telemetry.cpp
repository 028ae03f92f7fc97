#include "core/analytics/telemetry.hpp"

namespace drovanel::analytics {

TelemetryInfo TelemetryInfo::build(UserConfig user_config, std::string drovanel_version,
                                   std::string drovanel_git_sha, std::string posthog_token,
                                   std::string posthog_api_host, std::string sentry_dsn) {
    user_config.anonymous_access_token = Secret();
    user_config.anthropic_api_key.reset();
    user_config.gemini_api_key.reset();
    return {std::move(user_config),   std::move(drovanel_version), std::move(drovanel_git_sha),
            std::move(posthog_token), std::move(posthog_api_host), std::move(sentry_dsn)};
}

TelemetryInfoEventData make_telemetry_event_data(const TelemetryInfo& info) {
    const UserConfig& config = info.user_config;
    return {
        .user_id = config.user_id,
        .user_email = config.user_email,
        .name = config.user_full_name,
        .organization_id = config.organization_id,
        .instance_id = config.instance_id,
        .is_error_reporting_enabled = config.is_error_reporting_enabled,
        .is_product_analytics_enabled = config.is_product_analytics_enabled,
        .is_llm_logs_enabled = config.is_llm_logs_enabled,
        .is_session_recording_enabled = config.is_session_recording_enabled,
        .is_repo_backup_enabled = config.is_repo_backup_enabled,
        .drovanel_version = info.drovanel_version,
        .is_privacy_policy_consented = config.is_privacy_policy_consented,
    };
}

}  // namespace drovanel::analytics
