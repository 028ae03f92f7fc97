#pragma once

// The whole chain (transport, handler pool, checks, session token, gzip, cross-origin, routes) on a
// server of its own on 127.0.0.1, for the whole run of a benchmark.
//
//   static ChainServer server("static_file_bench", {.handler_threads = 8}, [] { return resources(); });
//   test::HttpClient client(server.server.port());

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "core/concurrency/concurrency_group.hpp"
#include "web/server/application.hpp"
#include "web/server/http_server.hpp"
#include "web/server/routes.hpp"

namespace drovanel::bench {

struct ChainServer {
    web::App app{"bench"};
    web::Application application{app, web::routes_in_match_order(), {.cors_frontend_port = 5173}};
    web::HttpServer server;
    ConcurrencyGroup group;

    // Without a resource root the app serves no files.
    ChainServer(const std::string& name, web::HttpServerOptions options,
                std::function<std::filesystem::path()> resource_root = nullptr)
        : server([this](const web::HttpRequest& request) { return application.handle(request); }, options),
          group(name) {
        app.providers.get_settings = [] { return DrovanelSettings(); };
        if (resource_root) app.providers.get_resource_root = std::move(resource_root);
        group.enter();
        group.start_new_thread([this] { server.run(group); }, {.name = "bench_server"});
    }
    ~ChainServer() {
        server.stop();
        group.exit();
    }
};

}  // namespace drovanel::bench
