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
#include "service_collections/complete_service_collection.hpp"
#include "web/auth/user_session.hpp"
#include "web/http_records.hpp"
#include "web/routes/project_routes.hpp"

namespace drovanel::web {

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
