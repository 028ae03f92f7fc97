#pragma once

// Whether the host has the tools the system drives and the user's configuration is complete: small
// predicates without side effects, answering true or false (never throwing for an ordinary
// failure), and the command-line presentation of failed checks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analytics/consent.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "core/user_config/user_config.hpp"

namespace drovanel {

// The exit code of a configuration the user must fix first (EX_CONFIG).
inline constexpr int kStartupChecksFailedExitCode = 78;
inline constexpr std::string_view kOnboardingGuideUrl = "https://drovanel.dev/docs/onboarding";
// How long "docker ps" may take before the daemon counts as not running.
inline constexpr Seconds kDockerRunningCheckTimeout{30.0};
// Every Anthropic API key begins so.
inline constexpr std::string_view kAnthropicApiKeyPrefix = "sk-ant-";

struct CheckResult {
    static constexpr std::string_view required_fields[] = {"name", "passed", "error_message"};
    std::string name;
    bool passed = false;
    // What the user should do.
    std::string error_message;
    bool operator==(const CheckResult&) const = default;
};
BOOST_DESCRIBE_STRUCT(CheckResult, (), (name, passed, error_message))

struct CheckResultPayload {
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::without_consent("results", "which start-up checks passed"),
    };
    std::optional<std::vector<CheckResult>> results;
    bool operator==(const CheckResultPayload&) const = default;
};
BOOST_DESCRIBE_STRUCT(CheckResultPayload, (), (results))
DROVANEL_POSTHOG_PAYLOAD(CheckResultPayload);

bool check_docker_installed();
// "docker ps" run in `group` exits with 0 within `timeout`.
bool check_docker_running(ConcurrencyGroup& group, Seconds timeout = kDockerRunningCheckTimeout);
bool check_git_installed();
// The file-tree sync's tools: unison 2.52 (its "-version" run in `group`) and rsync on the path.
bool check_is_mutagen_installed(ConcurrencyGroup& group);
bool check_is_privacy_policy_consented(const UserConfig& user_config);
// One or more characters other than "@", one "@", then one or more characters other than "@" with
// a dot that has at least one character before it and one after it.
bool check_is_user_email_field_valid(const UserConfig& user_config);
bool is_valid_email_address(std::string_view email);
// ASCII only, and beginning with the Anthropic API key prefix.
bool is_valid_anthropic_api_key(const std::optional<std::string>& key = std::nullopt);
// `is_valid_anthropic_api_key` of ANTHROPIC_API_KEY.
bool check_anthropic_api_key();

// Returns when every result passed. Otherwise logs each failure's message at error level and where
// the onboarding guide is, and ends the process with exit code 78.
void handle_check_results_cli(const std::vector<CheckResult>& results);

}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::CheckResult);
DROVANEL_DECLARE_JSON(drovanel::CheckResultPayload);
