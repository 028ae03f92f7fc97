#include "web/auth/user_session.hpp"

#include <cctype>

#include "core/models/json.hpp"
#include "core/utils/constants.hpp"
#include "startup/error_reporting_setup.hpp"
#include "startup/startup_checks.hpp"

namespace drovanel::web {
namespace {

UserSettings user_settings_of(DataModelService& data_model_service, const UserReference& user_reference) {
    // Kept by the service between writes, read in a transaction of its own otherwise, not the
    // request's: reading the settings is no part of what the client asked for.
    return data_model_service.get_or_create_user_settings(user_reference);
}

// The credentials of "Authorization: Bearer <token>" (the scheme in any case), when not empty.
std::optional<std::string> bearer_token(const HttpRequest& request) {
    const std::optional<std::string> authorization = request.headers.get("authorization");
    if (!authorization) return std::nullopt;
    const std::string_view value(*authorization);
    const std::size_t blank = value.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = value.substr(0, blank);
    std::string lowered;
    for (const char c : scheme) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered != "bearer") return std::nullopt;
    std::string_view credentials = value.substr(blank + 1);
    while (!credentials.empty() && credentials.front() == ' ') credentials.remove_prefix(1);
    if (credentials.empty()) return std::nullopt;
    return std::string(credentials);
}

HttpException unauthorized(std::string detail) {
    return HttpException(401, std::move(detail), HttpHeaders{{"WWW-Authenticate", "Bearer"}});
}

RequestID request_id_of(const HttpRequest& request) {
    const std::optional<std::string> header = request.headers.get(kRequestIdHeader);
    if (!header) return RequestID();
    try {
        return RequestID(*header);
    } catch (const std::exception&) {
        // A server error, as a failed parse always was; the answer says nothing of the parser.
        log::debug("Refused a request whose {} header is not a request id", kRequestIdHeader);
        throw HttpException(500, "Internal Server Error");
    }
}

}  // namespace

UserSession UserSession::build(UserReference user_reference, UserSettings user_settings,
                               std::string user_email, OrganizationReference organization_reference,
                               RequestID request_id) {
    if (!is_valid_email_address(user_email))
        throw ValueError("The session's user e-mail is not an e-mail address");
    return UserSession{.user_reference = std::move(user_reference),
                       .user_settings = std::move(user_settings),
                       .user_email = std::move(user_email),
                       .organization_reference = std::move(organization_reference),
                       .request_id = std::move(request_id),
                       .logger_kwargs = {}};
}

bool UserSession::is_anonymous() const {
    return user_reference == ANONYMOUS_USER_REFERENCE;
}

log::FieldList UserSession::log_fields() const {
    log::FieldList fields;
    for (const auto& [name, value] : logger_kwargs) fields.emplace_back(name, value);
    return fields;
}

UserSession authenticate(std::string_view json_web_token, DataModelService& data_model_service,
                         const RequestID& request_id, const DrovanelSettings& settings,
                         std::chrono::system_clock::time_point now) {
    const json::Json header = read_token_header(json_web_token);
    std::optional<std::string> key_id;
    if (header.contains("kid")) key_id = header["kid"].get<std::string>();
    const PublicKey key = get_public_key(settings, key_id);
    const json::Json claims = verify_token(json_web_token, key, settings.AUTHENTIK_CLIENT_ID, now);

    const auto org = claims.find("org");
    if (!claims.contains("sub") || !claims.contains("usr") || org == claims.end() ||
        (org->is_array() && org->empty()))
        throw InvalidTokenError("Missing required claims in token payload.");
    // Claims of the wrong form come from the provider, not the client: a server error.
    if (!claims["sub"].is_string() || !claims["usr"].is_string() || !org->is_array() ||
        !org->front().is_string())
        throw ValueError("The token's claims are not of the expected types");

    UserReference user_reference(claims["usr"].get<std::string>());
    OrganizationReference organization_reference(org->front().get<std::string>());
    std::string user_email = claims["sub"].get<std::string>();
    if (!is_valid_email_address(user_email)) throw ValueError("The token's subject is not an e-mail address");
    UserSettings user_settings = user_settings_of(data_model_service, user_reference);
    return UserSession::build(std::move(user_reference), std::move(user_settings), std::move(user_email),
                              std::move(organization_reference), request_id);
}

UserSession authenticate_anonymous(DataModelService& data_model_service, const RequestID& request_id) {
    return UserSession::build(
        ANONYMOUS_USER_REFERENCE, user_settings_of(data_model_service, ANONYMOUS_USER_REFERENCE),
        std::string(ANONYMOUS_USER_EMAIL), ANONYMOUS_ORGANIZATION_REFERENCE, request_id);
}

UserSession resolve_user_session(const HttpRequest& request, RequestKind kind,
                                 const DrovanelSettings& settings, DataModelService& data_model_service,
                                 const ConfigService* config_service) {
    const RequestID request_id = request_id_of(request);
    std::optional<std::string> token;
    if (kind == RequestKind::HTTP) token = bearer_token(request);
    if (!token) token = request.query_parameter("jwt");

    std::optional<UserSession> session;
    if (token) {
        try {
            session = authenticate(*token, data_model_service, request_id, settings);
        } catch (const InvalidTokenError&) {
            throw unauthorized("Invalid token");
        }
    } else if (!settings.ALLOW_ANONYMOUS_USERS) {
        throw unauthorized("Missing credentials.");
    } else {
        session = authenticate_anonymous(data_model_service, request_id);
    }

    std::string reported_email = session->user_email;
    if (config_service != nullptr) {
        if (std::string configured = config_service->get_user_config().user_email; !configured.empty())
            reported_email = std::move(configured);
    }
    set_sentry_user_for_current_scope(reported_email);

    session->logger_kwargs = {{"request_id", session->request_id.str()},
                              {"user_reference", session->user_reference.str()},
                              {"route", request.path}};
    return std::move(*session);
}

}  // namespace drovanel::web
