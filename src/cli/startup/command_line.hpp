#pragma once

// The command `drovanel`: parses its options, prepares the process-wide facilities in their order,
// registers the browser and downgrade hooks, and serves APP on 127.0.0.1 until interrupted.
//
//   int main(int argc, char** argv) { return drovanel::cli::run_command_line(argc, argv); }

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "core/analytics/consent.hpp"
#include "core/analytics/telemetry.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"

namespace drovanel::cli {

struct CommandLineOptions {
    std::optional<std::filesystem::path> project;
    bool open_browser = true;
    bool serve_static = true;
    bool packaged_entrypoint = false;
    std::optional<int> port;
};

struct UpstreamUrlPayload {
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::without_consent("upstream_url", "the project's remote, without credentials"),
    };
    std::optional<std::string> upstream_url;
    bool operator==(const UpstreamUrlPayload&) const = default;
};
BOOST_DESCRIBE_STRUCT(UpstreamUrlPayload, (), (upstream_url))
DROVANEL_POSTHOG_PAYLOAD(UpstreamUrlPayload);

// Opens a URL in the user's browser; replaceable for tests. By default `xdg-open` (or `open` on
// macOS).
using BrowserOpener = std::function<void(const std::string& url)>;
BrowserOpener& browser_opener();

// The whole program: parses `argv` and runs; returns the exit code.
int run_command_line(int argc, char** argv);
// The packaged build's way in.
int entrypoint(int argc, char** argv);
// Marks the packaged build for analytics.
void distribution_specific_setup();
// The command's body once parsed; returns when the server has stopped.
int main_command(const CommandLineOptions& options);

// The port the server listens on and the address the browser is sent to (none without
// --open-browser). `frontend_port`: DROVANEL_FRONTEND_PORT, else 5174.
struct StartupAddresses {
    int server_port = 0;
    std::optional<std::string> browser_url;
};
StartupAddresses choose_addresses(const CommandLineOptions& options, const DrovanelSettings& settings,
                                  int frontend_port);

// The start-up hook: logs where the frontend is and opens it; a missing or failing opener is a
// warning only.
void _start_browser(const std::string& url);
// The downgrade hook: asks on `in` whether to reset the SQLite database of `database_url` (backed up
// first, with its write-ahead log); true once it is reset. Closed input declines.
bool _maybe_reset_db_to_resolve_downgrade(const std::string& database_url, std::istream& in,
                                          std::ostream& out);
// The events of a start-up with a loaded configuration, once the user is identified: the two
// configuration events with the identification's telemetry data, then the remote-URL event when a
// project was given.
void emit_known_user_startup_events(const CommandLineOptions& options,
                                    const analytics::TelemetryInfo& identified);
// STARTUP_REMOTE_URL with the project's origin, credentials removed; absent when unreadable.
void _emit_upstream_url_event(const std::filesystem::path& project);

}  // namespace drovanel::cli

namespace drovanel {
DROVANEL_DECLARE_JSON(cli::UpstreamUrlPayload);
}  // namespace drovanel
