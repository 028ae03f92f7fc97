#pragma once

// The user's own, editable configuration (kept in config.toml by the configuration service):
// who the user is, the consent flags analytics and error reporting obey, stored keys, interface
// preferences, beta switches and two resource limits. Written with snake_case keys to the file
// and camelCase keys on the wire; read from either.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/enum.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "core/secrets/secret.hpp"
#include "core/user_config/privacy_settings.hpp"

namespace drovanel {

enum class UpdateChannel { STABLE, ALPHA };
BOOST_DESCRIBE_ENUM(UpdateChannel, STABLE, ALPHA)

// Addresses under this domain belong to the maker's own people.
inline constexpr std::string_view kTelvoEmailDomain = "drovanel.dev";

struct UserConfig {
    static constexpr std::string_view required_fields[] = {
        "user_email",      "user_git_username", "user_id", "anonymous_access_token",
        "organization_id", "instance_id",
    };

    std::string user_email;
    std::optional<std::string> user_full_name;
    std::string user_git_username;
    std::string user_id;  // the analytics person id
    // Identifies this installation to the maker's gateway.
    Secret anonymous_access_token;
    std::string organization_id;
    std::string instance_id;  // sent with every analytics event
    bool is_error_reporting_enabled = false;
    bool is_product_analytics_enabled = false;
    bool is_llm_logs_enabled = false;
    bool is_session_recording_enabled = false;
    bool is_repo_backup_enabled = false;
    bool is_full_contribution = false;
    bool is_claude_settings_synchronized = false;
    // Older place of the Anthropic key: used only when the credentials file is missing or unreadable.
    std::optional<Secret> anthropic_api_key;
    std::optional<Secret> gemini_api_key;  // stored, not used by the server
    bool is_privacy_policy_consented = false;
    bool is_telemetry_level_set = false;
    std::string app_theme = "system";  // "light", "dark" or "system"
    std::string new_agent_shortcut = "Cmd+N";
    std::string search_agents_shortcut = "Cmd+K";
    std::string toggle_sidebar_shortcut = "Cmd+S";
    std::string global_hotkey;
    std::string default_model = "CLAUDE-4-SONNET";
    bool has_seen_pairing_mode_modal = false;
    bool is_suggestion_beta_feature_on = false;
    std::string verifier_run_frequency = "manual";  // "auto" or "manual"
    bool is_forking_beta_feature_on = false;
    bool is_dev_suggestions_on = false;
    UpdateChannel update_channel = UpdateChannel::STABLE;
    // A larger snapshot makes the environment ask to be restarted.
    std::int64_t max_snapshot_size_bytes = 52428800;
    // Below this many free GB, new tasks and messages are refused.
    double min_free_disk_gb = 2.0;

    PrivacySettings privacy_settings() const;
    // Free GB below which the health check warns.
    double free_disk_gb_warn_limit() const { return min_free_disk_gb * 3.0; }
    bool is_telvo_user() const;

    bool operator==(const UserConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(UserConfig, (),
                      (user_email, user_full_name, user_git_username, user_id, anonymous_access_token,
                       organization_id, instance_id, is_error_reporting_enabled, is_product_analytics_enabled,
                       is_llm_logs_enabled, is_session_recording_enabled, is_repo_backup_enabled,
                       is_full_contribution, is_claude_settings_synchronized, anthropic_api_key,
                       gemini_api_key, is_privacy_policy_consented, is_telemetry_level_set, app_theme,
                       new_agent_shortcut, search_agents_shortcut, toggle_sidebar_shortcut, global_hotkey,
                       default_model, has_seen_pairing_mode_modal, is_suggestion_beta_feature_on,
                       verifier_run_frequency, is_forking_beta_feature_on, is_dev_suggestions_on,
                       update_channel, max_snapshot_size_bytes, min_free_disk_gb))

// One member per UserConfig field, in field order: the name is the field's in upper case, the
// value its camelCase key ("minFreeDiskGb"), so that the frontend names configuration keys alike.
enum class UserConfigField {
    USER_EMAIL,
    USER_FULL_NAME,
    USER_GIT_USERNAME,
    USER_ID,
    ANONYMOUS_ACCESS_TOKEN,
    ORGANIZATION_ID,
    INSTANCE_ID,
    IS_ERROR_REPORTING_ENABLED,
    IS_PRODUCT_ANALYTICS_ENABLED,
    IS_LLM_LOGS_ENABLED,
    IS_SESSION_RECORDING_ENABLED,
    IS_REPO_BACKUP_ENABLED,
    IS_FULL_CONTRIBUTION,
    IS_CLAUDE_SETTINGS_SYNCHRONIZED,
    ANTHROPIC_API_KEY,
    GEMINI_API_KEY,
    IS_PRIVACY_POLICY_CONSENTED,
    IS_TELEMETRY_LEVEL_SET,
    APP_THEME,
    NEW_AGENT_SHORTCUT,
    SEARCH_AGENTS_SHORTCUT,
    TOGGLE_SIDEBAR_SHORTCUT,
    GLOBAL_HOTKEY,
    DEFAULT_MODEL,
    HAS_SEEN_PAIRING_MODE_MODAL,
    IS_SUGGESTION_BETA_FEATURE_ON,
    VERIFIER_RUN_FREQUENCY,
    IS_FORKING_BETA_FEATURE_ON,
    IS_DEV_SUGGESTIONS_ON,
    UPDATE_CHANNEL,
    MAX_SNAPSHOT_SIZE_BYTES,
    MIN_FREE_DISK_GB,
};
BOOST_DESCRIBE_ENUM(UserConfigField, USER_EMAIL, USER_FULL_NAME, USER_GIT_USERNAME, USER_ID,
                    ANONYMOUS_ACCESS_TOKEN, ORGANIZATION_ID, INSTANCE_ID, IS_ERROR_REPORTING_ENABLED,
                    IS_PRODUCT_ANALYTICS_ENABLED, IS_LLM_LOGS_ENABLED, IS_SESSION_RECORDING_ENABLED,
                    IS_REPO_BACKUP_ENABLED, IS_FULL_CONTRIBUTION, IS_CLAUDE_SETTINGS_SYNCHRONIZED,
                    ANTHROPIC_API_KEY, GEMINI_API_KEY, IS_PRIVACY_POLICY_CONSENTED, IS_TELEMETRY_LEVEL_SET,
                    APP_THEME, NEW_AGENT_SHORTCUT, SEARCH_AGENTS_SHORTCUT, TOGGLE_SIDEBAR_SHORTCUT,
                    GLOBAL_HOTKEY, DEFAULT_MODEL, HAS_SEEN_PAIRING_MODE_MODAL, IS_SUGGESTION_BETA_FEATURE_ON,
                    VERIFIER_RUN_FREQUENCY, IS_FORKING_BETA_FEATURE_ON, IS_DEV_SUGGESTIONS_ON, UPDATE_CHANNEL,
                    MAX_SNAPSHOT_SIZE_BYTES, MIN_FREE_DISK_GB)

// "minFreeDiskGb"
std::string user_config_field_value(UserConfigField field);

namespace user_config_detail {

constexpr char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool is_upper_case_of(std::string_view upper_name, std::string_view name) {
    if (upper_name.size() != name.size()) return false;
    for (std::size_t index = 0; index < name.size(); ++index) {
        if (upper_name[index] != upper(name[index])) return false;
    }
    return true;
}

template <class T>
consteval bool has_field(std::string_view name) {
    bool is_found = false;
    boost::mp11::mp_for_each<record_members<T>>(
        [&](auto member) { is_found = is_found || name == member.name; });
    return is_found;
}

consteval bool is_privacy_settings_part_of_user_config() {
    bool is_complete = true;
    boost::mp11::mp_for_each<record_members<PrivacySettings>>(
        [&](auto member) { is_complete = is_complete && has_field<UserConfig>(member.name); });
    return is_complete;
}

consteval bool does_field_enum_match_user_config() {
    using Fields = record_members<UserConfig>;
    using Members = boost::describe::describe_enumerators<UserConfigField>;
    if (boost::mp11::mp_size<Fields>::value != boost::mp11::mp_size<Members>::value) return false;
    bool is_match = true;
    boost::mp11::mp_for_each<boost::mp11::mp_iota<boost::mp11::mp_size<Fields>>>([&](auto index) {
        using Field = boost::mp11::mp_at_c<Fields, decltype(index)::value>;
        using Member = boost::mp11::mp_at_c<Members, decltype(index)::value>;
        is_match = is_match && is_upper_case_of(Member::name, Field::name);
    });
    return is_match;
}

}  // namespace user_config_detail

static_assert(
    user_config_detail::is_privacy_settings_part_of_user_config(),
    "PrivacySettings field is missing from UserConfig: every PrivacySettings field must also exist in "
    "UserConfig under the same name");
static_assert(user_config_detail::does_field_enum_match_user_config(),
              "UserConfigField must hold one member per UserConfig field, in field order");

DROVANEL_DECLARE_JSON(UserConfig);

namespace json {

template <>
struct Traits<UserConfigField> {
    static Json dump(const UserConfigField& value, const DumpOptions& options);
    static UserConfigField load(const Json& json, LoadContext& context);
};

}  // namespace json
}  // namespace drovanel
