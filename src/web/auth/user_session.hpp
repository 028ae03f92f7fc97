#pragma once

// Who a request acts for. Every handler that touches stored data takes a UserSession and opens its
// transactions through it, so that each carries the request's id.
//
//   UserSession session = resolve_user_session(request, RequestKind::HTTP, settings, services);
//   session.contextualize([&] {
//       session.open_transaction(services, [&](DataModelTransaction& t) { ... });
//   });

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/settings.hpp"
#include "core/ids/external_ids.hpp"
#include "core/ids/object_ids.hpp"
#include "core/log/log.hpp"
#include "database/models/records.hpp"
#include "services/config_service/config_service.hpp"
#include "services/data_model_service/data_model_service.hpp"
#include "web/auth/tokens.hpp"
#include "web/http_records.hpp"

namespace drovanel::web {

// Reserved for anonymous sessions: the ".invalid" domain never receives mail.
inline constexpr std::string_view ANONYMOUS_USER_EMAIL = "anonymous@drovanel.invalid";

// The header a client may send to name its request.
inline constexpr std::string_view kRequestIdHeader = "Drovanel-Request-ID";

struct UserSession {
    UserReference user_reference;
    UserSettings user_settings;
    std::string user_email;
    OrganizationReference organization_reference;
    RequestID request_id;
    // The request's logging context: `request_id`, `user_reference` and `route`.
    std::map<std::string, std::string> logger_kwargs;

    // ValueError for an e-mail address that is not one.
    static UserSession build(UserReference user_reference, UserSettings user_settings, std::string user_email,
                             OrganizationReference organization_reference, RequestID request_id);

    bool is_anonymous() const;

    // A transaction of the services' data model, bound to this request.
    template <class Services, class Body>
    decltype(auto) open_transaction(const Services& services, Body&& body) const {
        return services.data_model_service->run_transaction(request_id, true, std::forward<Body>(body));
    }

    // Runs `body` with `logger_kwargs` in the logging context.
    template <class Body>
    decltype(auto) contextualize(Body&& body) const {
        const log::BindContext bound(log_fields());
        return std::forward<Body>(body)();
    }

    log::FieldList log_fields() const;
};

// Verifies the token and builds its user's session (their settings read, or stored first).
// InvalidTokenError for a token that is malformed, fails verification or lacks claims;
// PublicKeyUnavailableError when no key can be had; ValueError for claims of the wrong form.
UserSession authenticate(std::string_view json_web_token, DataModelService& data_model_service,
                         const RequestID& request_id, const DrovanelSettings& settings,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

UserSession authenticate_anonymous(DataModelService& data_model_service, const RequestID& request_id);

enum class RequestKind { HTTP, WEBSOCKET };

// The session of a request: its id from the request-id header (or a new one), its user from the
// bearer token (HTTP only) or the "jwt" query parameter, else anonymous when allowed. HttpException
// 401 for a missing (anonymous users off) or invalid token; 500 without detail for a request id that
// is not one. Names the error-reporting user, and fills `logger_kwargs`.
UserSession resolve_user_session(const HttpRequest& request, RequestKind kind,
                                 const DrovanelSettings& settings, DataModelService& data_model_service,
                                 const ConfigService* config_service);

}  // namespace drovanel::web
