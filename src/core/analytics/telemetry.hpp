#pragma once

// What the frontend and the task containers are told about analytics and error reporting, and
// the analytics payload that describes the user's telemetry choices.

#include <optional>
#include <string>
#include <string_view>

#include "core/analytics/consent.hpp"
#include "core/ids/object_ids.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "core/user_config/user_config.hpp"

namespace drovanel::analytics {

// Inside a task container: the task's telemetry, written by the task set-up.
inline constexpr std::string_view TELEMETRY_TASK_INFO_JSON_STATE_FILE =
    "/telvo_addons/state/telemetry_task_info.json";

struct TelemetryInfo {
    static constexpr std::string_view required_fields[] = {
        "user_config",   "drovanel_version", "drovanel_git_sha",
        "posthog_token", "posthog_api_host", "sentry_dsn",
    };
    // Without the user's keys and access token: see build().
    UserConfig user_config;
    std::string drovanel_version;
    std::string drovanel_git_sha;
    std::string posthog_token;     // the analytics project key (a setting)
    std::string posthog_api_host;  // the analytics endpoint
    std::string sentry_dsn;        // the error-reporting DSN (a setting)

    // The info with the configuration's Anthropic and Gemini keys and its access token left out:
    // it travels to the frontend and into containers, where none of them belongs.
    static TelemetryInfo build(UserConfig user_config, std::string drovanel_version,
                               std::string drovanel_git_sha, std::string posthog_token,
                               std::string posthog_api_host, std::string sentry_dsn);

    bool operator==(const TelemetryInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(TelemetryInfo, (),
                      (user_config, drovanel_version, drovanel_git_sha, posthog_token, posthog_api_host,
                       sentry_dsn))

struct TelemetryProjectInfo {
    static constexpr std::string_view required_fields[] = {"telemetry_info", "project_id"};
    TelemetryInfo telemetry_info;
    std::string project_id;
    std::optional<std::string> gitlab_mirror_repo_url;
    std::optional<std::string> original_git_repo_url;
    bool operator==(const TelemetryProjectInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(TelemetryProjectInfo, (),
                      (telemetry_info, project_id, gitlab_mirror_repo_url, original_git_repo_url))

struct TelemetryTaskInfo {
    static constexpr std::string_view required_fields[] = {"telemetry_project_info", "task_id"};
    TelemetryProjectInfo telemetry_project_info;
    TaskID task_id;
    bool operator==(const TelemetryTaskInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(TelemetryTaskInfo, (), (telemetry_project_info, task_id))

struct TelemetryInfoEventData {
    static constexpr FieldConsent consent_fields[] = {
        without_consent("user_id"),
        without_consent("user_email"),
        without_consent("name", "the user's full name"),
        without_consent("organization_id"),
        without_consent("instance_id"),
        without_consent("is_error_reporting_enabled"),
        without_consent("is_product_analytics_enabled"),
        without_consent("is_llm_logs_enabled"),
        without_consent("is_session_recording_enabled"),
        without_consent("is_repo_backup_enabled"),
        without_consent("drovanel_version"),
        without_consent("is_privacy_policy_consented"),
    };
    std::optional<std::string> user_id;
    std::optional<std::string> user_email;
    std::optional<std::string> name;
    std::optional<std::string> organization_id;
    std::optional<std::string> instance_id;
    std::optional<bool> is_error_reporting_enabled;
    std::optional<bool> is_product_analytics_enabled;
    std::optional<bool> is_llm_logs_enabled;
    std::optional<bool> is_session_recording_enabled;
    std::optional<bool> is_repo_backup_enabled;
    std::optional<std::string> drovanel_version;
    std::optional<bool> is_privacy_policy_consented;
    bool operator==(const TelemetryInfoEventData&) const = default;
};
BOOST_DESCRIBE_STRUCT(TelemetryInfoEventData, (),
                      (user_id, user_email, name, organization_id, instance_id, is_error_reporting_enabled,
                       is_product_analytics_enabled, is_llm_logs_enabled, is_session_recording_enabled,
                       is_repo_backup_enabled, drovanel_version, is_privacy_policy_consented))
DROVANEL_POSTHOG_PAYLOAD(TelemetryInfoEventData);

TelemetryInfoEventData make_telemetry_event_data(const TelemetryInfo& info);

}  // namespace drovanel::analytics
