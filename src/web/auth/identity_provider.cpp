#include "web/auth/identity_provider.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "core/errors/errors.hpp"
#include "web/http_records.hpp"

namespace drovanel::web {
namespace {

std::string resolved(const DrovanelSettings& settings, std::string_view relative) {
    const auto base = boost::urls::parse_uri(settings.AUTHENTIK_BASE_URL);
    if (!base) throw ValueError("AUTHENTIK_BASE_URL is not a URL: " + settings.AUTHENTIK_BASE_URL);
    const auto reference = boost::urls::parse_relative_ref(relative);
    if (!reference) throw ValueError(fmt::format("Not a relative URL: {}", relative));
    boost::urls::url result;
    if (const auto outcome = boost::urls::resolve(*base, *reference, result); !outcome)
        throw ValueError(fmt::format("Cannot resolve {} against AUTHENTIK_BASE_URL", relative));
    return std::string(result.buffer());
}

}  // namespace

std::string get_authorization_url(const DrovanelSettings& settings) {
    return resolved(settings, "application/o/authorize/");
}

std::string get_token_url(const DrovanelSettings& settings) {
    return resolved(settings, "application/o/token/");
}

std::string get_jwks_url(const DrovanelSettings& settings) {
    return resolved(settings, fmt::format("application/o/{}/jwks/", settings.AUTHENTIK_APPLICATION_NAME));
}

std::string get_logout_url(const DrovanelSettings& settings, std::string_view next_url) {
    return resolved(settings,
                    fmt::format("application/o/{}/end-session/", settings.AUTHENTIK_APPLICATION_NAME)) +
           "?next=" + percent_encode(next_url, "/");
}

std::string get_redirect_url(const DrovanelSettings& settings) {
    return fmt::format("{}://{}:{}/api/v1/auth/callback", settings.PROTOCOL, settings.DOMAIN,
                       settings.BACKEND_PORT);
}

std::string get_frontend_origin(const DrovanelSettings& settings) {
    return fmt::format("{}://{}:{}", settings.PROTOCOL, settings.DOMAIN, settings.FRONTEND_PORT);
}

}  // namespace drovanel::web
