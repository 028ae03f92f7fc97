#include "agents/terminal_manager/terminal_manager.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "core/utils/pkce.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel {
namespace terminal_manager_detail {

// How long nginx may take to read its configuration, open its port and go to the background.
constexpr Seconds kNginxCommandTimeout{60.0};
// How long ttyd and its connections get to end after TERM.
constexpr Seconds kTtydTerminateSeconds{2.0};
constexpr Seconds kTmuxCommandTimeout{60.0};

// tmux's answers when no server runs: a socket left behind refuses ("no server running"), and
// the socket a server removed on its way out is missing ("error connecting to ... (No such file or
// directory)"), which is how a server ends once its last shell has.
bool is_tmux_gone(std::string_view stderr_text) {
    return stderr_text.find("no server running") != std::string_view::npos ||
           (stderr_text.find("error connecting to") != std::string_view::npos &&
            stderr_text.find("No such file or directory") != std::string_view::npos);
}

std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw TelvoError("Could not get random bytes for a terminal");
    }
    return bytes;
}

std::string random_hex(std::size_t bytes) {
    std::string hex;
    for (const char byte : random_bytes(bytes))
        hex += fmt::format("{:02x}", static_cast<unsigned char>(byte));
    return hex;
}

std::string nginx_configuration(std::string_view proxy_folder, std::string_view token, int ttyd_port) {
    // The token is of the URL-safe base64 alphabet, which needs no quoting in the configuration and
    // holds no character a regular expression gives a meaning to. It is matched as one: `map` matches
    // plain strings ignoring case, which would let a token with one letter's case changed in.
    // Every request whose token matches neither way gets 401, an empty one included; the query and
    // the referrer (the page's own URL, with the token) stay out of the logs, which travel with
    // snapshots, and so does every error line (those name the request) below "crit".
    return fmt::format(
        R"(error_log {folder}/{error_log} crit;
pid {folder}/{pid};
worker_processes auto;

events {{
    worker_connections 64;
}}

http {{
    log_format ttyd_proxy '$remote_addr [$time_local] "$request_method $uri $server_protocol" $status $body_bytes_sent';
    access_log {folder}/{access_log} ttyd_proxy;

    map $arg_auth $ttyd_auth_by_query {{
        default 0;
        "~^{token}$" 1;
    }}
    map $cookie_ttyd_auth $ttyd_auth_by_cookie {{
        default 0;
        "~^{token}$" 1;
    }}
    map "$ttyd_auth_by_query$ttyd_auth_by_cookie" $ttyd_is_refused {{
        default 0;
        "00" 1;
    }}
    # The page's later requests (ttyd's token and websocket) pass by the cookie.
    map $ttyd_auth_by_query $ttyd_set_cookie {{
        default "";
        1 "ttyd_auth={token}; Path=/; HttpOnly; SameSite=Strict";
    }}

    server {{
        listen 80;

        location / {{
            if ($ttyd_is_refused) {{
                return 401;
            }}
            add_header Set-Cookie $ttyd_set_cookie;

            proxy_pass http://127.0.0.1:{port};
            proxy_http_version 1.1;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection "upgrade";
            proxy_set_header Host $host;
            proxy_set_header X-Real-IP $remote_addr;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
            proxy_set_header X-Forwarded-Proto $scheme;
            proxy_read_timeout 86400;
            proxy_buffering off;
        }}
    }}
}}
)",
        fmt::arg("folder", proxy_folder), fmt::arg("error_log", kTtydNginxErrorLogFilename),
        fmt::arg("pid", kTtydNginxPidFilename), fmt::arg("access_log", kTtydNginxAccessLogFilename),
        fmt::arg("token", token), fmt::arg("port", ttyd_port));
}

std::string with_auth_parameter(std::string_view url, std::string_view token) {
    const std::size_t fragment_start = std::min(url.find('#'), url.size());
    const std::string_view fragment = url.substr(fragment_start);
    std::string_view before = url.substr(0, fragment_start);
    const std::size_t query_start = std::min(before.find('?'), before.size());
    const std::string_view base = before.substr(0, query_start);
    std::string_view query = before.substr(std::min(query_start + 1, before.size()));
    std::string kept;
    while (!query.empty()) {
        const std::size_t end = std::min(query.find('&'), query.size());
        const std::string_view parameter = query.substr(0, end);
        query.remove_prefix(std::min(end + 1, query.size()));
        if (parameter.empty() || parameter == "auth" || parameter.starts_with("auth=")) continue;
        kept += std::string(parameter) + "&";
    }
    return fmt::format("{}?{}auth={}{}", base, kept, token, fragment);
}

}  // namespace terminal_manager_detail

TerminalManager::TerminalManager(Environment& environment, std::map<std::string, Secret> secrets,
                                 Queue<AnyMessage>& output_message_queue, std::string server_name)
    : environment_(environment),
      secrets_(std::move(secrets)),
      output_message_queue_(output_message_queue),
      server_name_(std::move(server_name)),
      tmux_session_name_(terminal_manager_detail::random_hex(16)),
      token_(base64_url_without_padding(terminal_manager_detail::random_bytes(32))) {
    start_ttyd(prepare_environment());
    try {
        environment_.write_file(
            proxy_path(kTtydNginxConfigFilename),
            terminal_manager_detail::nginx_configuration(
                environment_.to_host_path(std::string(TTYD_NGINX_PROXY_DIR)), token_, TTYD_DEFAULT_PORT));
    } catch (...) {
        // No stop follows a failed construction: ttyd must not outlive it.
        if (ttyd_process_) {
            try {
                ttyd_process_->terminate(terminal_manager_detail::kTtydTerminateSeconds);
            } catch (const std::exception&) {
                log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                              "Error terminating ttyd process");
            }
        }
        throw;
    }
    start_nginx();
    if (ttyd_process_) announce();
}

std::string TerminalManager::proxy_path(std::string_view filename) const {
    return fmt::format("{}/{}", TTYD_NGINX_PROXY_DIR, filename);
}

bool TerminalManager::prepare_environment() {
    // One command for what needs root, since every command costs a round trip: the terminals'
    // devices readable by the container user (tmux checks them), the proxy's folder writable by
    // that user (who writes the configuration; nginx, as root, its logs), and whether ttyd is
    // there at all, which a start in the background would only tell after the fact.
    const std::string script =
        "chmod 755 /dev/pts && mkdir -p -- \"$1\" && chown -- \"$2\" \"$1\" && { command -v ttyd || true; }";
    const FinishedProcess prepared = environment_.run_process_to_completion(
        {"sh", "-c", script, "sh", environment_.to_host_path(std::string(TTYD_NGINX_PROXY_DIR)),
         environment_.get_container_user()},
        {.run_as_root = true});
    return !prepared.stdout.empty();
}

void TerminalManager::start_ttyd(bool is_installed) {
    const std::string session = tmux_session_name_;
    const std::string command = fmt::format(
        "tmux has-session -t {0} 2>/dev/null && tmux attach-session -t {0} || tmux new-session -s {0} "
        "-c {1} {2}",
        session, shell_quote(environment_.to_host_path(environment_.get_workspace_path())),
        shell_quote(environment_.to_host_path(std::string(kBashWithUserEnvScript))));
    try {
        if (!is_installed)
            throw FileNotFoundEnvironmentError("ttyd was not found on the environment's search path");
        // On the loopback only: ttyd checks no token, so it must not be reachable past nginx.
        ttyd_process_ = environment_.run_process_in_background(
            {"ttyd", "-p", std::to_string(TTYD_DEFAULT_PORT), "-i", "lo", "-W", "-t",
             "disableResizeOverlay=true", "bash", "-c", command},
            {.secrets = secrets_});
    } catch (const std::exception&) {
        log_exception(std::current_exception(), "Failed to start ttyd server");
        queue_warning("Failed to start ttyd server", std::current_exception());
    }
}

void TerminalManager::start_nginx() {
    // Waited for: nginx goes to the background once its port is open, so a failure (a bad
    // configuration, a port taken) is known here. It gets none of the secrets, which it never needs.
    try {
        environment_.run_process_to_completion(
            {"nginx", "-e", environment_.to_host_path(proxy_path(kTtydNginxErrorLogFilename)), "-c",
             environment_.to_host_path(proxy_path(kTtydNginxConfigFilename))},
            {.timeout = terminal_manager_detail::kNginxCommandTimeout, .run_as_root = true});
    } catch (const std::exception&) {
        log_exception(std::current_exception(), "Failed to start ttyd nginx proxy server");
        queue_warning("Failed to start ttyd nginx proxy server", std::current_exception());
    }
}

void TerminalManager::announce() {
    const std::string url = environment_.get_server_url(server_name_);
    log::debug("Started terminal ttyd: {} (auth token redacted)", url);
    ServerReadyAgentMessage ready;
    ready.url = terminal_manager_detail::with_auth_parameter(url, token_);
    ready.name = std::string(TTYD_SERVER_NAME);
    ready.validate();
    output_message_queue_.put(AnyMessage(std::move(ready)));
}

void TerminalManager::queue_warning(std::string message, std::exception_ptr error) {
    WarningAgentMessage warning;
    warning.message = std::move(message);
    warning.error = SerializedException::build(error);
    output_message_queue_.put(AnyMessage(std::move(warning)));
}

void TerminalManager::stop() {
    if (is_stopped_) return;
    is_stopped_ = true;
    try {
        environment_.run_process_to_completion(
            {"nginx", "-c", environment_.to_host_path(proxy_path(kTtydNginxConfigFilename)), "-e",
             environment_.to_host_path(proxy_path(kTtydNginxErrorLogFilename)), "-s", "stop"},
            {.timeout = terminal_manager_detail::kNginxCommandTimeout, .run_as_root = true});
    } catch (const std::exception&) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Error terminating ttyd nginx proxy process");
    }
    if (ttyd_process_) {
        try {
            ttyd_process_->terminate(terminal_manager_detail::kTtydTerminateSeconds);
        } catch (const std::exception&) {
            log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                          "Error terminating ttyd process");
        }
        ttyd_process_.reset();
    }
    try {
        const FinishedProcess killed = environment_.run_process_to_completion(
            {"tmux", "kill-session", "-t", tmux_session_name_},
            {.is_checked = false, .timeout = terminal_manager_detail::kTmuxCommandTimeout});
        if (killed.returncode == 0) {
            log::info("Successfully killed tmux session: {}", tmux_session_name_);
        } else if (!terminal_manager_detail::is_tmux_gone(killed.stderr)) {
            killed.check();
        }
    } catch (const std::exception&) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to kill tmux session");
    }
}

}  // namespace drovanel
