#pragma once

// The identity provider's URLs, built from the settings, and the scope the sign-in asks for.
// Relative parts are resolved against AUTHENTIK_BASE_URL, which is expected to end in "/".

#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace drovanel::web {

inline constexpr std::string_view AUTHENTIK_SCOPE = "openid email profile offline_access organizations";

std::string get_authorization_url(const DrovanelSettings& settings);
std::string get_token_url(const DrovanelSettings& settings);
std::string get_jwks_url(const DrovanelSettings& settings);
// The end-session page, then "?next=" and `next_url` percent-encoded ("/" kept).
std::string get_logout_url(const DrovanelSettings& settings, std::string_view next_url);
// Our own callback on the backend: not resolved against the base.
std::string get_redirect_url(const DrovanelSettings& settings);
// The frontend's origin, "http://localhost:5174".
std::string get_frontend_origin(const DrovanelSettings& settings);

}  // namespace drovanel::web
