#pragma once

// The real application with its real services, served on a loopback port by a test: the settings
// are the test's, the project named at start is active (the spawner runs its queued tasks).
//
//   test::ServedApp served([this] { return settings(); });
//   served.start(repo);                  // returns once the API answers
//   test::HttpClient(served.port()).send({...});
//   served.stop();                       // the services stop in turn, runners included

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/concurrency/concurrency_group.hpp"
#include "core/threads/events.hpp"
#include "test_support/http_client.hpp"
#include "test_support/wait.hpp"
#include "web/server/routes.hpp"
#include "web/server/sync_close_server.hpp"

namespace drovanel::test {

class ServedApp {
  public:
    explicit ServedApp(std::function<DrovanelSettings()> settings) {
        app.providers.get_settings = std::move(settings);
        app.providers.shutdown_event = [event = shutdown] { return event; };
    }
    ServedApp(const ServedApp&) = delete;
    ServedApp& operator=(const ServedApp&) = delete;

    void start(std::optional<std::filesystem::path> initial_project = std::nullopt) {
        using namespace std::chrono_literals;
        app.state.initial_project = std::move(initial_project);
        server_.emplace(app, web::routes_in_match_order(), web::HttpServerOptions{.handler_threads = 8},
                        web::ApplicationOptions{.cors_frontend_port = 5173});
        group_.enter();
        is_serving_ = true;
        group_.start_new_thread([this] { server_->serve(); }, {.name = "served_app"});
        // A configured session token guards the probe too.
        HttpCall probe{.target = "/api/v1/auth/me"};
        if (const auto token = app.providers.get_settings().SESSION_TOKEN)
            probe.headers.emplace_back("x-session-token", token->unwrap());
        const bool is_up = wait_until(
            [&] {
                try {
                    return HttpClient(server_->port()).send(probe).status == 200;
                } catch (const std::exception&) {
                    return false;
                }
            },
            60s);
        if (!is_up) throw std::runtime_error("the server did not start");
    }

    // What a signal does: waiting handlers end, the server stops taking requests; `stop` still ends it.
    void begin_shutdown() { server_->shutdown(); }

    // Nothing when it was never started.
    void stop() {
        if (!is_serving_) return;
        is_serving_ = false;
        server_->shutdown();
        group_.exit();
    }

    int port() const { return server_->port(); }
    const CompleteServiceCollection& services() const { return *app.state.services; }

    std::shared_ptr<Event> shutdown = std::make_shared<Event>();
    web::App app{"Drovanel V1 API"};

  private:
    std::optional<web::SyncCloseServer> server_;
    ConcurrencyGroup group_{"served_app", {.exit_timeout_seconds = kServerStopDeadline}};
    bool is_serving_ = false;
};

}  // namespace drovanel::test
