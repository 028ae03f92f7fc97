#pragma once

// The application: its services, the providers that give route handlers what they depend on, and
// the lifespan that builds, starts and stops the services around serving.
//
//   App app("Drovanel V1 API");
//   app.providers.services_factory = my_factory;          // any slot can be replaced (tests)
//   lifespan(app, [&] { server.serve_until_stopped(); });

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/errors/errors.hpp"
#include "core/threads/events.hpp"
#include "service_collections/complete_service_collection.hpp"
#include "web/auth/user_session.hpp"
#include "web/http_records.hpp"
#include "web/websocket_connection.hpp"

namespace drovanel::web {

class App;

// Raised to a stream's reader when the server is shutting down.
class ServerStopped : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// The websocket streams open at once, so that one over the cap is refused before its handshake is
// answered. A slot is held while its stream runs and comes free when the last copy of it goes.
class StreamSlots {
  public:
    using Slot = std::shared_ptr<const void>;
    // Nothing when `limit` slots are held.
    Slot try_take(std::size_t limit);
    std::size_t held() const;

  private:
    struct Count {
        std::mutex mutex;
        std::size_t held = 0;
    };
    std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

// Set by the lifespan once the services run, read by the providers; absent outside that span.
struct AppState {
    std::optional<CompleteServiceCollection> services;
    ConcurrencyGroup* root_concurrency_group = nullptr;
    // The project named on the command line.
    std::optional<std::filesystem::path> initial_project;
    // Takes over the connection of an accepted websocket handshake (its descriptor, closed by the
    // callee in every case, and the bytes read past the request) and answers the handshake. Set by
    // the server that serves the app; throws WebsocketAcceptError.
    std::function<std::shared_ptr<WebsocketConnection>(const HttpRequest&, int descriptor,
                                                       std::string leftover)>
        accept_websocket;
    // The group of the websocket streams' threads, which end before the services stop; absent: the
    // root group.
    ConcurrencyGroup* websocket_group = nullptr;
    StreamSlots websocket_streams;
};

// What route handlers depend on, one replaceable slot each. The lifespan reads `get_settings`,
// `services_factory` and `shutdown_event` through their slots too, so a replacement is honoured
// there as well. A websocket handshake is an HttpRequest like any other.
struct Providers {
    // The settings served with, asked for every request. The default reads the environment at its
    // first call (the lifespan's start) and keeps what it read for the app's life.
    std::function<DrovanelSettings()> get_settings;
    // `get_services` with the image-download default.
    std::function<CompleteServiceCollection(ConcurrencyGroup&, const DrovanelSettings&)> services_factory;
    // The process-wide shutdown event.
    std::function<std::shared_ptr<MutableEvent>()> shutdown_event;
    std::function<const CompleteServiceCollection&(const App&, const HttpRequest&)>
        get_services_from_request_or_websocket;
    // Handlers make named child groups of it for their own work.
    std::function<ConcurrencyGroup&(const App&, const HttpRequest&)> get_root_concurrency_group;
    // From the bearer header or the "jwt" query parameter.
    std::function<UserSession(const App&, const HttpRequest&, const DrovanelSettings&)> get_user_session;
    // From the "jwt" query parameter only.
    std::function<UserSession(const App&, const HttpRequest&, const DrovanelSettings&)>
        get_user_session_for_websocket;
    // The folder of the program's shipped files, below which the frontend's build lies.
    std::function<std::filesystem::path()> get_resource_root;
    // Fills the start-up hook slot; a later registration replaces the earlier.
    std::function<void(App&, std::function<void()>)> register_on_startup;

    static Providers defaults();
};

class App {
  public:
    explicit App(std::string title) : title_(std::move(title)) {}
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const std::string& title() const { return title_; }

    Providers providers = Providers::defaults();
    AppState state;
    // Set by the server when its graceful shutdown begins; the lifespan installs it.
    std::shared_ptr<MutableEvent> shutdown_event;
    // Called once start-up is complete; does nothing until filled.
    std::function<void()> startup_hook = [] {};
    // Serves a folder of static files at "/" after every route (the frontend's built files), when
    // the settings name one. Filled by the server; nothing is mounted while empty.
    std::function<void(App&, const std::filesystem::path&)> mount_static_files;

  private:
    std::string title_;
};

// The event returned by the default `shutdown_event` provider: one for the whole process.
std::shared_ptr<MutableEvent> process_shutdown_event();

// Through the app's `register_on_startup` slot.
void register_on_startup(App& app, std::function<void()> callback);

// Builds and starts the services, activates the stored projects and the one named on the command
// line, calls the start-up hook, runs `serve`, then stops the services in the reverse order. Once
// done, also after a failed start-up, it waits up to 5 s for pending error-report uploads when the
// user allows error reporting.
void lifespan(App& app, const std::function<void()>& serve);

// "postgresql://user:secret@host/db" as "postgresql://user:***@host/db".
std::string mask_url_password(std::string_view url);

}  // namespace drovanel::web
