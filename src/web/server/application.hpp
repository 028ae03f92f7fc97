#pragma once

// The HTTP application around the routes: the layers every request passes, outermost first,
//   1. the irrecoverable-failure handler (a disk I/O failure of the database ends the process), with
//      the Host and Origin checks first inside it,
//   2. the session-token check,
//   3. gzip compression,
//   4. cross-origin handling,
//   5. the error layer (HttpException and invalid input as JSON answers),
//   6. the routes, in match order, then the mounted static files.
// So a refusal by the session-token check carries neither compression nor cross-origin headers.
//
//   Application application(APP, routes_in_match_order());
//   HttpServer server([&](const HttpRequest& request) { return application.handle(request); });

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "core/ids/object_ids.hpp"
#include "web/app/app.hpp"
#include "web/app/router.hpp"
#include "web/http_records.hpp"

namespace drovanel::web {

inline constexpr int DEFAULT_CORS_FRONTEND_PORT = 5173;
// Answers at least this long are compressed for clients that accept gzip.
inline constexpr std::size_t kMinimumCompressedSize = 1000;

// DROVANEL_FRONTEND_PORT as the process started with it, else 5173.
int cors_frontend_port();
// The cross-origin origins in their order; "null" (pages opened from disk) only while a session
// token is configured, as any site's sandboxed frame sends it too.
std::vector<std::string> allowed_cors_origins(int frontend_port, bool has_session_token);

// The request's target as an access line shows it: query values that carry credentials masked.
std::string masked_target(const HttpRequest& request);

// The file under `root` that `relative` names (a folder's index.html), with its media type and
// length; nothing when there is none or the path leaves `root` (also through a link).
std::optional<HttpResponse> respond_with_file(const std::filesystem::path& root, std::string_view relative);

// For every failure that escapes the routes: ends the process with exit code 3 when it is
// irrecoverable; else logs it (its text never reaches the client) and answers 500.
HttpResponse irrecoverable_exception_handler(const HttpRequest& request, const std::exception_ptr& failure);

struct ApplicationOptions {
    // Calls of waiting routes at once; the next gets 503 before its handler runs. Half the
    // server's handler threads, so that waits never starve the other routes.
    std::size_t max_waiting_calls = 32;
    // None: `cors_frontend_port()`.
    std::optional<int> cors_frontend_port;
};

class Application {
  public:
    // `routes` in match order. Fills the app's `mount_static_files` slot.
    Application(App& app, std::vector<Route> routes, ApplicationOptions options = {});
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The whole chain; never throws.
    HttpResponse handle(const HttpRequest& request);

    // Serves the files of `folder` at "/" after every route.
    void mount_static_files(const std::filesystem::path& folder);

  private:
    HttpResponse handle_checked(const HttpRequest& request, const DrovanelSettings& settings);
    HttpResponse handle_cors(const HttpRequest& request, const DrovanelSettings& settings);
    HttpResponse handle_routes(const HttpRequest& request);
    bool is_allowed_origin(std::string_view origin, const DrovanelSettings& settings) const;

    App& app_;
    std::vector<Route> routes_;
    ApplicationOptions options_;
    int frontend_port_;
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> static_root_;
    std::size_t waiting_calls_ = 0;
};

}  // namespace drovanel::web
