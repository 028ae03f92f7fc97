#pragma once

// The user's editable configuration in config.toml, the process-wide current configuration, the
// anonymous default used until the user is known, and the telemetry consent levels.

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "core/errors/errors.hpp"
#include "core/user_config/user_config.hpp"

namespace drovanel {

// 0 to 4: each level sets the six privacy flags together.
using TelemetryLevel = int;
inline constexpr TelemetryLevel MINIMUM_TELEMETRY_LEVEL = 2;

inline constexpr std::array<PrivacySettings, 5> TELEMETRY_LEVEL_TO_PRIVACY_SETTINGS = {{
    {},
    {.is_error_reporting_enabled = true},
    {.is_error_reporting_enabled = true, .is_product_analytics_enabled = true},
    {.is_error_reporting_enabled = true, .is_product_analytics_enabled = true, .is_llm_logs_enabled = true},
    {.is_error_reporting_enabled = true,
     .is_product_analytics_enabled = true,
     .is_llm_logs_enabled = true,
     .is_full_contribution = true},
}};

// config.toml holds something that is no valid configuration (or no TOML at all, or cannot be read).
class InvalidConfigError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// The current configuration, or the anonymous default while none is set.
UserConfig get_user_config_instance();
// The current configuration; absent while none is set.
std::optional<UserConfig> get_user_config_instance_if_set();
void set_user_config_instance(std::optional<UserConfig> config);

// 32 lower-case hexadecimal digits, made once per process.
const std::string& get_execution_instance_id();

// A copy with the six privacy flags of that level; ValueError for a level outside 0 to 4.
UserConfig update_user_consent_level(const UserConfig& user_config, TelemetryLevel telemetry_level);

// config.toml in the data folder.
std::filesystem::path get_config_path();

// Reads config.toml: missing fields take their defaults, unknown keys are ignored; a missing access
// token gets a fresh random one and a missing instance id the execution instance id (in memory only,
// until the next save). InvalidConfigError for content that is no valid configuration.
UserConfig load_config(const std::filesystem::path& config_path);

// Writes the configuration as TOML, one key per field in field order, absent fields left out; the
// file replaces the old one in one step and is readable by the owner only. The current configuration
// is not changed.
void save_config(const UserConfig& config, const std::filesystem::path& config_path);

// The configuration analytics start with before the user is known: made once per process.
const UserConfig& get_default_user_config_instance();

// Makes config.toml's configuration current; false when there is none or it cannot be used, which
// tells the entry point that the user must go through onboarding. Call once, before the services start.
bool initialize_from_file();

namespace config_detail {

// 32 lower-case hexadecimal digits: the MD5 digest of 64 random bytes.
std::string random_hex_id();
// The TOML text `save_config` writes.
std::string user_config_toml_text(const UserConfig& config);
// `initialize_from_file` for a configuration file at `config_path`.
bool initialize_from_file_at(const std::filesystem::path& config_path);

}  // namespace config_detail

}  // namespace drovanel
