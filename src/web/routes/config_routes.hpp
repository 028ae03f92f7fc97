#pragma once

// The configuration and onboarding routes: the first-run wizard and the settings page read and
// change the user's configuration (e-mail, privacy level, Anthropic credentials, dependency checks,
// provider statuses, telemetry set-up) and a project's default system prompt. The configuration
// service stores everything; these routes validate, assemble and report onboarding progress.
//
//   router.add_api_route("/api/v1/config/email", "save_user_email", &save_user_email, {.methods = {"POST"}});

#include <optional>
#include <string>
#include <string_view>

#include "core/analytics/posthog.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "core/user_config/user_config.hpp"
#include "interfaces/environments/environment_types.hpp"
#include "service_collections/complete_service_collection.hpp"
#include "web/auth/user_session.hpp"
#include "web/http_records.hpp"

namespace drovanel::web {

struct ProviderStatusInfo {
    static constexpr std::string_view required_fields[] = {"provider", "status"};
    ProviderTag provider = ProviderTag::DOCKER;
    ProviderStatusTypes status;
};
BOOST_DESCRIBE_STRUCT(ProviderStatusInfo, (), (provider, status))

struct ConfigStatusResponse {
    static constexpr std::string_view required_fields[] = {"has_email", "has_api_key", "has_privacy_consent",
                                                           "has_telemetry_level"};
    bool has_email = false;
    bool has_api_key = false;
    bool has_privacy_consent = false;
    bool has_telemetry_level = false;
};
BOOST_DESCRIBE_STRUCT(ConfigStatusResponse, (),
                      (has_email, has_api_key, has_privacy_consent, has_telemetry_level))

struct EmailConfigRequest {
    static constexpr std::string_view required_fields[] = {"user_email"};
    std::string user_email;
    std::optional<std::string> full_name;
    // ValueError for a text that is not an e-mail address.
    void validate() const;
    bool operator==(const EmailConfigRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(EmailConfigRequest, (), (user_email, full_name))

struct PrivacyConfigRequest {
    static constexpr std::string_view required_fields[] = {"telemetry_level"};
    int telemetry_level = 0;
    bool is_repo_backup_enabled = false;
};
BOOST_DESCRIBE_STRUCT(PrivacyConfigRequest, (), (telemetry_level, is_repo_backup_enabled))

struct UpdateUserConfigRequest {
    static constexpr std::string_view required_fields[] = {"user_config"};
    UserConfig user_config;
};
BOOST_DESCRIBE_STRUCT(UpdateUserConfigRequest, (), (user_config))

struct DependenciesStatus {
    static constexpr std::string_view required_fields[] = {"docker_installed", "docker_running",
                                                           "mutagen_installed", "git_installed"};
    bool docker_installed = false;
    bool docker_running = false;
    bool mutagen_installed = false;
    bool git_installed = false;
};
BOOST_DESCRIBE_STRUCT(DependenciesStatus, (),
                      (docker_installed, docker_running, mutagen_installed, git_installed))

struct DefaultSystemPromptRequest {
    static constexpr std::string_view required_fields[] = {"default_system_prompt"};
    std::string default_system_prompt;
};
BOOST_DESCRIBE_STRUCT(DefaultSystemPromptRequest, (), (default_system_prompt))

// Identifies the user to analytics if needed, then emits `event` with the current telemetry event
// data. Never fails.
void fire_posthog_event(analytics::DrovanelPosthogEvent event, analytics::ProductComponent component);

HttpResponse get_telemetry_info(const UserSession& session);
HttpResponse get_provider_statuses(const UserSession& session, const CompleteServiceCollection& services);
HttpResponse get_config_status(const UserSession& session, const CompleteServiceCollection& services);
HttpResponse save_user_email(const HttpRequest& request, const UserSession& session,
                             const CompleteServiceCollection& services, ConcurrencyGroup& root_group);
HttpResponse get_dependencies_status(const UserSession& session, ConcurrencyGroup& root_group);
HttpResponse save_api_key(const HttpRequest& request, const UserSession& session,
                          const CompleteServiceCollection& services);
HttpResponse save_bedrock_key(const HttpRequest& request, const UserSession& session,
                              const CompleteServiceCollection& services);
HttpResponse save_privacy_settings(const HttpRequest& request, const UserSession& session,
                                   const CompleteServiceCollection& services);
HttpResponse complete_onboarding(const UserSession& session, const CompleteServiceCollection& services);
HttpResponse get_user_config(const UserSession& session, const CompleteServiceCollection& services);
// A secret field that arrives as the mask keeps its stored value.
HttpResponse update_user_config(const HttpRequest& request, const UserSession& session,
                                const CompleteServiceCollection& services);
// Sets the stored credentials aside (a cancel brings them back unless new ones were stored meanwhile).
HttpResponse start_anthropic_oauth(const HttpRequest& request, const UserSession& session,
                                   const CompleteServiceCollection& services);
HttpResponse cancel_anthropic_oauth(const UserSession& session, const CompleteServiceCollection& services);
HttpResponse anthropic_credentials_exists(const UserSession& session,
                                          const CompleteServiceCollection& services);
HttpResponse update_default_system_prompt(const HttpRequest& request, const UserSession& session,
                                          const CompleteServiceCollection& services);

}  // namespace drovanel::web

DROVANEL_DECLARE_JSON(drovanel::web::ProviderStatusInfo);
DROVANEL_DECLARE_JSON(drovanel::web::ConfigStatusResponse);
DROVANEL_DECLARE_JSON(drovanel::web::EmailConfigRequest);
DROVANEL_DECLARE_JSON(drovanel::web::PrivacyConfigRequest);
DROVANEL_DECLARE_JSON(drovanel::web::UpdateUserConfigRequest);
DROVANEL_DECLARE_JSON(drovanel::web::DependenciesStatus);
DROVANEL_DECLARE_JSON(drovanel::web::DefaultSystemPromptRequest);
