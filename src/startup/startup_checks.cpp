#include "startup/startup_checks.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <paths.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "core/processes/process_errors.hpp"
#include "core/utils/process_env.hpp"

namespace drovanel {

bool check_docker_installed() {
    return is_executable_on_path("docker");
}

bool check_docker_running(ConcurrencyGroup& group, Seconds timeout) {
    try {
        group.run_process_to_completion({"docker", "ps"}, {.timeout = timeout});
        return true;
    } catch (const ProcessError& e) {
        log::debug("docker ps failed: {}", e.what());
        return false;
    }
}

bool check_git_installed() {
    return is_executable_on_path("git");
}

bool check_is_mutagen_installed(ConcurrencyGroup& group) {
    if (!is_executable_on_path("unison") || !is_executable_on_path("rsync")) return false;
    // Unison talks only to its own release: the container carries 2.52.
    try {
        const auto version =
            group.run_process_to_completion({"unison", "-version"}, {.timeout = Seconds(5.0)});
        return version.stdout.rfind("unison version 2.52", 0) == 0;
    } catch (const ProcessError& e) {
        log::debug("unison -version failed: {}", e.what());
        return false;
    }
}

bool check_is_privacy_policy_consented(const UserConfig& user_config) {
    return user_config.is_privacy_policy_consented;
}

bool is_valid_email_address(std::string_view email) {
    // Control characters would end up in commit authors and configuration files.
    if (std::any_of(email.begin(), email.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7f;
        }))
        return false;
    const std::size_t at = email.find('@');
    if (at == std::string_view::npos || at == 0 || email.find('@', at + 1) != std::string_view::npos)
        return false;
    const std::string_view domain = email.substr(at + 1);
    if (domain.size() < 3) return false;
    // A dot with a character on either side, inside the domain.
    return domain.substr(1, domain.size() - 2).find('.') != std::string_view::npos;
}

bool check_is_user_email_field_valid(const UserConfig& user_config) {
    return is_valid_email_address(user_config.user_email);
}

bool is_valid_anthropic_api_key(const std::optional<std::string>& key) {
    if (!key) return false;
    if (std::any_of(key->begin(), key->end(), [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
        return false;
    }
    return key->starts_with(kAnthropicApiKeyPrefix);
}

bool check_anthropic_api_key() {
    const char* key = std::getenv("ANTHROPIC_API_KEY");
    return is_valid_anthropic_api_key(key != nullptr ? std::optional<std::string>(key) : std::nullopt);
}

void handle_check_results_cli(const std::vector<CheckResult>& results) {
    const bool is_all_passed =
        std::all_of(results.begin(), results.end(), [](const CheckResult& result) { return result.passed; });
    if (is_all_passed) return;
    for (const auto& result : results) {
        if (!result.passed) log::error(log::Message(result.error_message));
    }
    log::error("For help with setting up Drovanel, please see the onboarding guidelines: {}",
               kOnboardingGuideUrl);
    std::exit(kStartupChecksFailedExitCode);
}

}  // namespace drovanel

DROVANEL_DEFINE_JSON(drovanel::CheckResult);
DROVANEL_DEFINE_JSON(drovanel::CheckResultPayload);
