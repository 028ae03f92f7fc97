#pragma once

// The session token: a secret shared with the program that started the server. When one is
// configured, every request to an API or gateway path must carry it (header, query parameter or
// cookie), so that pages of other origins cannot drive the local API. The same check guards the
// websocket handshake.
//
//   if (auto refusal = check_session_token(request, settings)) return *refusal;   // 403

#include <array>
#include <optional>
#include <string_view>

#include "config/settings.hpp"
#include "web/http_records.hpp"

namespace drovanel::web {

// The header name, and also the query parameter's and the cookie's.
inline constexpr std::string_view SESSION_TOKEN_HEADER_NAME = "x-session-token";
inline constexpr std::array<std::string_view, 2> SESSION_TOKEN_PROTECTED_API_PREFIXES = {"/api/",
                                                                                         "/gateway/"};
// Exact paths.
inline constexpr std::array<std::string_view, 2> SESSION_TOKEN_EXEMPT_PATHS = {"/api/v1/health",
                                                                               "/api/v1/session-token"};

// Absent when the request may go on; else the 403 answer it gets. Every candidate is compared in
// constant time, and none is ever logged.
std::optional<HttpResponse> check_session_token(const HttpRequest& request, const DrovanelSettings& settings);

// GET /api/v1/session-token: 204 with the cookie that carries the configured token (empty when none
// is), for pages served from the backend's own origin. Exempt from the check.
HttpResponse session_token_cookie(const DrovanelSettings& settings);

// The start-up check of the configured token: refuses one with characters a cookie cannot carry
// (blanks, control characters, ";", ",", '"', "\"), which the browser could never send back; warns
// that an empty one guards nothing.
void check_session_token_setting(const DrovanelSettings& settings);

// The token's value is refused at start-up; the text names the offending character's position only.
class InvalidSessionTokenSettingError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

}  // namespace drovanel::web
