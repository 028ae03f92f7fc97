#pragma once

// The application object the program serves and every route of the API, as one ordered table: each
// row keeps its method, path, handler name, registration and operation id for the schema export.
//
//   SyncCloseServer server(APP, routes_in_match_order(), {.port = 5050});

#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "web/app/analytics_identity.hpp"
#include "web/app/app.hpp"
#include "web/app/router.hpp"
#include "web/http_records.hpp"

namespace drovanel::web {

// Where a route is registered: on the app itself (no logging context), on `router`, or on the
// gateway's router.
enum class Registration { APP, ROUTER, GATEWAY };

struct RouteRow {
    std::vector<std::string> methods;
    std::string path;
    std::string handler_name;
    Registration registration = Registration::ROUTER;
    std::string operation_id;
    Endpoint endpoint;
    bool is_waiting = false;
};

// "Drovanel V1 API", with the lifespan of the services.
extern App APP;
// Holds every route registered on the router, in table order; its decorator is
// `add_logging_context`.
extern DecoratedAPIRouter router;

// GET /api/v1/session-token: 204 with the session-token cookie.
HttpResponse set_session_token_cookie(const DrovanelSettings& settings);

// Every route, in table order.
const std::vector<RouteRow>& route_table();
// The app's own routes, then the router's, then the gateway's, each in table order; a catch-all
// path ("/{filename:path}") after all of them.
std::vector<Route> routes_in_match_order();

}  // namespace drovanel::web
