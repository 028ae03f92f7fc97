#pragma once

// The gateway proxy: the frontend sends plain requests under "/gateway/" and the backend relays
// each to the maker's gateway and its answer back, so that the gateway's address lives in the
// backend's settings only. Redirects into the gateway are rewritten to pass through the proxy again.
//
//   router.add_api_route("/gateway/{path:path}", "gateway_proxy", &gateway_proxy, {.methods = kAll});
//
// The session token never leaves: its header, cookie and query parameter are dropped, as are the
// hop-by-hop headers both ways. A target that leaves the base URL is refused before anything is sent.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "core/http/http_client.hpp"
#include "web/http_records.hpp"

namespace drovanel::web {

// Connecting, sending, waiting for and reading one relayed answer alike.
inline constexpr std::chrono::seconds kGatewayTimeout{16};
// A longer answer is refused with 502.
inline constexpr std::size_t kMaxGatewayAnswerBytes = 16 * 1024 * 1024;

// Sends one request; throws http::HttpError when no answer came.
using GatewayHttpClient = std::function<http::Response(const http::Request&)>;
// Makes a fresh client for each relayed request.
using GatewayHttpClientFactory = std::function<GatewayHttpClient()>;

// The factory the route uses; by default one whose clients call `http::send`.
GatewayHttpClientFactory get_gateway_http_client_factory();
// Replaces it (none: the default again), for tests to inject a client of their own.
void set_gateway_http_client_factory(GatewayHttpClientFactory factory);

// The URL `path` (decoded, as the route received it) names below `base_url`, without a query; none
// when it would leave the base (another scheme or host, an absolute path, ".." above the base path,
// a backslash). HttpException 500 "Gateway unavailable" when the base URL is empty or no URL.
std::optional<std::string> resolve_gateway_target(std::string_view base_url, std::string_view path);

// The answer's headers, `location` rewritten to the proxy on the request's own origin when the
// answer is a redirect into the gateway's base path.
HttpHeaders maybe_rewrite_location_header(const HttpRequest& request, const http::Response& response,
                                          std::string_view base_url);

HttpResponse gateway_proxy(const HttpRequest& request, const DrovanelSettings& settings);

}  // namespace drovanel::web
