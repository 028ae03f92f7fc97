#include "web/server/sync_close_server.hpp"

#include <algorithm>
#include <cstdio>

#include "core/concurrency/concurrency_group.hpp"
#include "core/log/log.hpp"

namespace drovanel::web {

SyncCloseServer::SyncCloseServer(App& app, std::vector<Route> routes, HttpServerOptions options,
                                 ApplicationOptions application_options, WebsocketOptions websocket_options)
    : app_(app), websockets_(std::make_unique<WebsocketTransport>(websocket_options)) {
    application_options.max_waiting_calls = std::max<std::size_t>(1, options.handler_threads / 2);
    application_ = std::make_unique<Application>(app, std::move(routes), application_options);
    server_ =
        std::make_unique<HttpServer>([application = application_.get()](
                                         const HttpRequest& request) { return application->handle(request); },
                                     options);
}

void SyncCloseServer::serve() {
    ConcurrencyGroup group("http_server");
    group.run([&](ConcurrencyGroup& handlers) {
        handlers.start_new_thread([&] { websockets_->run(); }, {.name = "websocket_transport"});
        app_.state.accept_websocket = [transport = websockets_.get()](const HttpRequest& request,
                                                                      int descriptor, std::string leftover) {
            return transport->accept(request, descriptor, std::move(leftover));
        };
        // After the lifespan: its groups wait for the streams, which close their connections here.
        struct StopWebsockets {
            App& app;
            WebsocketTransport& transport;
            ~StopWebsockets() {
                app.state.accept_websocket = nullptr;
                transport.stop();
            }
        } stop_websockets{app_, *websockets_};
        lifespan(app_, [&] {
            std::printf("Listening on http://127.0.0.1:%d\n", server_->port());
            std::fflush(stdout);
            is_started_.store(true);
            // The streams leave with the server, before the services they read stop.
            auto streams = app_.state.root_concurrency_group->make_concurrency_group("websocket_streams");
            streams->run([&](ConcurrencyGroup& stream_group) {
                app_.state.websocket_group = &stream_group;
                struct Forget {
                    App& app;
                    ~Forget() { app.state.websocket_group = nullptr; }
                } forget{app_};
                server_->run(handlers);
                // The streams' threads end within the group's deadline only once no close waits on
                // a silent client.
                websockets_->stop_after_closes();
            });
        });
    });
}

void SyncCloseServer::shutdown() {
    if (is_shutting_down_.exchange(true)) return;
    std::printf("\nAttempting shutdown and cleaning up. Please wait this can take a moment ...\n");
    std::fflush(stdout);
    log::info("Shutting down");
    // The lifespan installs the provider's event as the app's, so this is the one handlers wait on.
    const auto event = app_.providers.shutdown_event();
    if (event) event->set();
    server_->stop();
}

}  // namespace drovanel::web
