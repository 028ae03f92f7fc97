#include "web/routes/config_routes.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/telemetry_info.hpp"
#include "config/user_config_file.hpp"
#include "core/analytics/posthog.hpp"
#include "core/ids/deterministic_ids.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "core/reporting/sentry_client.hpp"
#include "core/utils/process_env.hpp"
#include "services/config_service/anthropic_oauth.hpp"
#include "services/environment/environment_service.hpp"
#include "services/git_repo/local_git_repos.hpp"
#include "startup/startup_checks.hpp"
#include "web/app/analytics_identity.hpp"
#include "web/route_answers.hpp"

namespace drovanel::web {
namespace {

using analytics::DrovanelPosthogEvent;
using analytics::ProductComponent;

// The secret fields of the configuration, which GET writes as the mask.
constexpr Secret UserConfig::*kSecretFields[] = {&UserConfig::anonymous_access_token};
constexpr std::optional<Secret> UserConfig::*kOptionalSecretFields[] = {&UserConfig::anthropic_api_key,
                                                                        &UserConfig::gemini_api_key};

bool is_mask(const Secret& secret) {
    return secret.unwrap() == kSecretMask;
}

// The credentials a sign-in start set aside, for a cancel to bring back.
struct SetAsideCredentials {
    std::mutex mutex;
    std::optional<AnthropicCredentials> credentials;
};

SetAsideCredentials& set_aside_credentials() {
    static SetAsideCredentials held;
    return held;
}

void fire_onboarding_event(DrovanelPosthogEvent event) {
    fire_posthog_event(event, ProductComponent::ONBOARDING);
}

}  // namespace

void fire_posthog_event(DrovanelPosthogEvent event, ProductComponent component) {
    try {
        const analytics::TelemetryInfo info = ensure_posthog_user_identified();
        analytics::emit_posthog_event(analytics::PosthogEventModel<analytics::TelemetryInfoEventData>{
            .name = event, .component = component, .payload = analytics::make_telemetry_event_data(info)});
    } catch (const std::exception& error) {
        log::warning("Could not identify the user to analytics: {}", error.what());
    }
}

HttpResponse get_telemetry_info(const UserSession&) {
    return json_answer(::drovanel::get_telemetry_info());
}

HttpResponse get_provider_statuses(const UserSession&, const CompleteServiceCollection& services) {
    std::vector<ProviderStatusInfo> statuses;
    for (auto& [provider, status] : services.environment_service->get_provider_statuses()) {
        statuses.push_back(ProviderStatusInfo{.provider = provider, .status = std::move(status)});
    }
    return json_answer(statuses);
}

HttpResponse get_config_status(const UserSession&, const CompleteServiceCollection& services) {
    const UserConfig config = services.config_service->get_user_config();
    const ConfigStatusResponse status{
        .has_email = check_is_user_email_field_valid(config),
        .has_api_key = services.config_service->get_anthropic_credentials().has_value(),
        .has_privacy_consent = config.is_privacy_policy_consented,
        .has_telemetry_level = config.is_telemetry_level_set,
    };
    return json_answer(status);
}

HttpResponse save_user_email(const HttpRequest& request, const UserSession&,
                             const CompleteServiceCollection& services, ConcurrencyGroup& root_group) {
    const auto body = load_body<EmailConfigRequest>(request);
    UserConfig config = services.config_service->get_user_config();
    std::optional<std::string> git_name;
    root_group.make_concurrency_group("save_user_email")->run([&](ConcurrencyGroup& group) {
        git_name = get_global_git_config("user.name", group);
    });
    if (!git_name || git_name->empty()) git_name = body.user_email.substr(0, body.user_email.find('@'));
    config.user_email = body.user_email;
    config.user_git_username = *git_name;
    config.user_id = create_user_id(body.user_email);
    config.user_full_name = body.full_name;
    config.organization_id = create_organization_id(body.user_email);
    config.is_privacy_policy_consented = true;
    log::info("Saved your name {}", body.full_name.value_or(""));
    services.config_service->set_user_config(config);

    fire_onboarding_event(DrovanelPosthogEvent::ONBOARDING_EMAIL_CONFIRMATION);
    if (const auto client = reporting::get_sentry_client()) client->set_user({{"username", body.user_email}});
    return json_answer(::drovanel::get_telemetry_info());
}

HttpResponse get_dependencies_status(const UserSession&, ConcurrencyGroup& root_group) {
    DependenciesStatus status;
    root_group.make_concurrency_group("check_dependencies")->run([&](ConcurrencyGroup& group) {
        status.docker_installed = check_docker_installed();
        status.docker_running = check_docker_running(group);
        status.mutagen_installed = check_is_mutagen_installed(group);
        status.git_installed = check_git_installed();
    });
    fire_onboarding_event(DrovanelPosthogEvent::ONBOARDING_STARTUP_CHECKS);
    if (status.docker_installed) fire_onboarding_event(DrovanelPosthogEvent::ONBOARDING_DOCKER_INSTALLED);
    if (status.docker_running) fire_onboarding_event(DrovanelPosthogEvent::ONBOARDING_DOCKER_STARTED);
    if (status.git_installed) fire_onboarding_event(DrovanelPosthogEvent::ONBOARDING_GIT_INSTALLED);
    return json_answer(status);
}

HttpResponse save_api_key(const HttpRequest& request, const UserSession&,
                          const CompleteServiceCollection& services) {
    const auto key = load_body<std::string>(request);
    if (key.empty() || !is_valid_anthropic_api_key(key)) {
        throw HttpException(400,
                            fmt::format("Invalid Anthropic API key. Must start with '{}' and contain only "
                                        "ASCII characters.",
                                        kAnthropicApiKeyPrefix));
    }
    services.config_service->set_anthropic_credentials(
        AnthropicApiKey{.anthropic_api_key = Secret(key), .generated_from_oauth = false});
    fire_onboarding_event(DrovanelPosthogEvent::ONBOARDING_ANTHROPIC_API_KEY_SET);
    fire_onboarding_event(DrovanelPosthogEvent::ONBOARDING_ANTHROPIC_AUTHORIZED);
    return null_answer();
}

HttpResponse save_bedrock_key(const HttpRequest& request, const UserSession&,
                              const CompleteServiceCollection& services) {
    const auto key = load_body<std::string>(request);
    bool is_ascii = true;
    for (const char c : key) is_ascii = is_ascii && static_cast<unsigned char>(c) < 0x80;
    if (key.empty() || !is_ascii) {
        throw HttpException(400,
                            "Invalid AWS Bedrock key. Must be non-empty and contain only ASCII characters.");
    }
    services.config_service->set_anthropic_credentials(AWSBedrockApiKey{.bedrock_api_key = Secret(key)});
    fire_onboarding_event(DrovanelPosthogEvent::ONBOARDING_ANTHROPIC_API_KEY_SET);
    fire_onboarding_event(DrovanelPosthogEvent::ONBOARDING_ANTHROPIC_AUTHORIZED);
    return null_answer();
}

HttpResponse save_privacy_settings(const HttpRequest& request, const UserSession&,
                                   const CompleteServiceCollection& services) {
    const auto body = load_body<PrivacyConfigRequest>(request);
    if (body.telemetry_level < 2 || body.telemetry_level > 4) {
        throw HttpException(400, "Telemetry level must be an integer between 2 and 4");
    }
    UserConfig config =
        update_user_consent_level(services.config_service->get_user_config(), body.telemetry_level);
    config.is_privacy_policy_consented = true;
    config.is_repo_backup_enabled = body.is_repo_backup_enabled;
    config.is_telemetry_level_set = true;
    services.config_service->set_user_config(config);
    return null_answer();
}

HttpResponse complete_onboarding(const UserSession&, const CompleteServiceCollection& services) {
    const UserConfig config = services.config_service->get_user_config();
    if (!check_is_user_email_field_valid(config)) throw HttpException(400, "Invalid email address");
    if (!config.is_privacy_policy_consented) throw HttpException(400, "Privacy policy not consented");
    fire_onboarding_event(DrovanelPosthogEvent::ONBOARDING_USER_CONFIG_SETTINGS);
    fire_onboarding_event(DrovanelPosthogEvent::ONBOARDING_COMPLETED);
    fire_posthog_event(DrovanelPosthogEvent::USER_CONFIG_SETTINGS_EDITED, ProductComponent::CONFIGURATION);
    log::info("Onboarding completed successfully");
    return null_answer();
}

HttpResponse get_user_config(const UserSession&, const CompleteServiceCollection& services) {
    return json_answer(services.config_service->get_user_config());
}

HttpResponse update_user_config(const HttpRequest& request, const UserSession&,
                                const CompleteServiceCollection& services) {
    UserConfig config = load_body<UpdateUserConfigRequest>(request).user_config;
    const UserConfig stored = services.config_service->get_user_config();
    for (const auto field : kSecretFields) {
        if (is_mask(config.*field)) config.*field = stored.*field;
    }
    for (const auto field : kOptionalSecretFields) {
        if ((config.*field).has_value() && is_mask(*(config.*field))) config.*field = stored.*field;
    }
    services.config_service->set_user_config(config);
    return json_answer(config);
}

HttpResponse start_anthropic_oauth(const HttpRequest& request, const UserSession&,
                                   const CompleteServiceCollection& services) {
    const std::optional<std::string> account_type_text = request.query_parameter("account_type");
    if (!account_type_text) throw HttpException(422, "Missing query parameter: account_type");
    AnthropicAccountType account_type = AnthropicAccountType::CLAUDE;
    if (*account_type_text == "ANTHROPIC_CONSOLE") {
        account_type = AnthropicAccountType::ANTHROPIC_CONSOLE;
    } else if (*account_type_text != "CLAUDE") {
        throw HttpException(422, "account_type must be CLAUDE or ANTHROPIC_CONSOLE");
    }
    ConfigService& config_service = *services.config_service;
    {
        SetAsideCredentials& held = set_aside_credentials();
        const std::lock_guard lock(held.mutex);
        // A second start keeps what the first set aside: the credentials are already gone by then.
        if (auto current = config_service.get_anthropic_credentials()) held.credentials = std::move(current);
        config_service.remove_anthropic_credentials();
    }
    const auto started = ::drovanel::start_anthropic_oauth(config_service, account_type);
    fire_onboarding_event(DrovanelPosthogEvent::ONBOARDING_ANTHROPIC_OAUTH_STARTED);
    return HttpResponse::json(200, json::Json(started.authorization_url).dump());
}

HttpResponse cancel_anthropic_oauth(const UserSession&, const CompleteServiceCollection& services) {
    ::drovanel::cancel_anthropic_oauth();
    {
        SetAsideCredentials& held = set_aside_credentials();
        const std::lock_guard lock(held.mutex);
        ConfigService& config_service = *services.config_service;
        // Credentials stored since the start (a completed sign-in, a typed key) win.
        if (held.credentials && !config_service.get_anthropic_credentials()) {
            config_service.set_anthropic_credentials(*held.credentials);
        }
        held.credentials.reset();
    }
    fire_onboarding_event(DrovanelPosthogEvent::ONBOARDING_ANTHROPIC_OAUTH_CANCELLED);
    return null_answer();
}

HttpResponse anthropic_credentials_exists(const UserSession&, const CompleteServiceCollection& services) {
    const bool is_stored = services.config_service->get_anthropic_credentials().has_value();
    if (is_stored) {
        fire_onboarding_event(DrovanelPosthogEvent::ONBOARDING_ANTHROPIC_CREDENTIALS_EXIST);
        fire_onboarding_event(DrovanelPosthogEvent::ONBOARDING_ANTHROPIC_AUTHORIZED);
    }
    return HttpResponse::json(200, is_stored ? "true" : "false");
}

HttpResponse update_default_system_prompt(const HttpRequest& request, const UserSession& session,
                                          const CompleteServiceCollection& services) {
    const ProjectID project_id = validate_project_id(request.path_parameters.at("project_id"));
    const auto body = load_body<DefaultSystemPromptRequest>(request);
    log::info("Updating default system prompt");
    const Project stored = session.open_transaction(services, [&](DataModelTransaction& transaction) {
        std::optional<Project> project = transaction.get_project(project_id);
        if (!project) throw HttpException(404, "Project not found");
        project->default_system_prompt = body.default_system_prompt;
        return transaction.upsert_project(*project);
    });
    return HttpResponse::json(200, json::Json(stored.default_system_prompt.value_or("")).dump());
}

}  // namespace drovanel::web
