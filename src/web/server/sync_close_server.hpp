#pragma once

// The server as the program runs it: the application's chain over the transport, inside the
// lifespan of the services. `shutdown` (from a signal's watcher, say) prints the banner, sets the
// app's shutdown event so that waiting handlers end, stops accepting, lets requests finish and
// closes the rest; `serve` then leaves the lifespan, which stops the services in reverse.
//
//   SyncCloseServer server(APP, routes_in_match_order(), {.port = 5050});   // binds, or throws
//   std::thread watcher([&] { wait_for_signal(); server.shutdown(); });
//   server.serve();

#include <atomic>
#include <memory>
#include <vector>

#include "web/app/app.hpp"
#include "web/app/router.hpp"
#include "web/server/application.hpp"
#include "web/server/http_server.hpp"
#include "web/server/websocket.hpp"

namespace drovanel::web {

class SyncCloseServer {
  public:
    // Listens at once: the port is taken when this returns. Throws ServerStartError.
    SyncCloseServer(App& app, std::vector<Route> routes, HttpServerOptions options = {},
                    ApplicationOptions application_options = {}, WebsocketOptions websocket_options = {});

    int port() const { return server_->port(); }
    Application& application() { return *application_; }

    // Runs the lifespan around serving; prints "Listening on http://127.0.0.1:<port>" once requests
    // are taken. Returns after `shutdown` once the services have stopped. The websocket streams get
    // their close (1001) with the server; clients that do not answer it within the transport's stop
    // grace are dropped.
    void serve();
    // Whether serving began: a failure of `serve` after it is one of stopping, not of starting.
    bool is_started() const { return is_started_.load(); }
    // Any thread. A second call does nothing more.
    void shutdown();

  private:
    App& app_;
    std::unique_ptr<Application> application_;
    std::unique_ptr<HttpServer> server_;
    std::unique_ptr<WebsocketTransport> websockets_;
    std::atomic<bool> is_shutting_down_{false};
    std::atomic<bool> is_started_{false};
};

}  // namespace drovanel::web
