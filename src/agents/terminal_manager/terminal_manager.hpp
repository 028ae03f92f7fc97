#pragma once

// The terminal an environment offers the user in the browser: a bash shell in the workspace, kept in
// a tmux session so that it survives reconnects. Three programs inside the environment make it up:
// tmux (the session), ttyd (serving it over HTTP and websockets, on the container's loopback only)
// and nginx (on the environment's terminal port, checking a per-terminal token before proxying to
// ttyd). The address, token included, goes to the agent's output as a ServerReadyAgentMessage.
//
//   TerminalManager terminal(environment, secrets, output_queue);   // started at once
//   ...
//   terminal.stop();                                                // never raises
//
// A terminal that cannot start costs only the terminal: a warning message, no announcement without
// ttyd, and the agent runs on. The token exists only in memory, in the nginx configuration file
// and in the announced URL; nginx logs neither the query string nor the referrer that carry it.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/processes/running_process.hpp"
#include "core/secrets/secret.hpp"
#include "core/utils/queues.hpp"
#include "interfaces/environments/environment.hpp"
#include "interfaces/messages/message_unions.hpp"

namespace drovanel {

// ttyd's port inside the environment, reachable only there.
inline constexpr int TTYD_DEFAULT_PORT = 7681;
inline constexpr std::string_view TTYD_NGINX_PROXY_DIR = "/telvo_addons/ttyd_nginx_proxy";
inline constexpr std::string_view kTtydNginxConfigFilename = "ttyd_nginx_proxy.conf";
inline constexpr std::string_view kTtydNginxErrorLogFilename = "nginx.error.log";
inline constexpr std::string_view kTtydNginxAccessLogFilename = "nginx.access.log";
inline constexpr std::string_view kTtydNginxPidFilename = "nginx.pid";
// The user's shell, provided by the environment.
inline constexpr std::string_view kBashWithUserEnvScript = "/telvo_addons/bash_with_user_env.sh";

class TerminalManager {
  public:
    // Makes the session name and the token and starts the terminal. Fails (with the environment's
    // error) only when the environment cannot take the terminal's folder; a ttyd or nginx that
    // does not start becomes a warning message.
    TerminalManager(Environment& environment, std::map<std::string, Secret> secrets,
                    Queue<AnyMessage>& output_message_queue,
                    std::string server_name = std::string(TTYD_SERVER_NAME));
    TerminalManager(const TerminalManager&) = delete;
    TerminalManager& operator=(const TerminalManager&) = delete;

    // Stops nginx, ttyd and the tmux session; a process already gone is no error. Later calls do
    // nothing.
    void stop();

    // 32 lower-case hexadecimal characters, new for every terminal.
    const std::string& tmux_session_name() const { return tmux_session_name_; }

  private:
    // Makes the proxy's folder; whether ttyd is there to start.
    bool prepare_environment();
    void start_ttyd(bool is_installed);
    void start_nginx();
    void announce();
    void queue_warning(std::string message, std::exception_ptr error);
    std::string proxy_path(std::string_view filename) const;

    Environment& environment_;
    std::map<std::string, Secret> secrets_;
    Queue<AnyMessage>& output_message_queue_;
    std::string server_name_;
    std::string tmux_session_name_;
    // 43 characters of the URL-safe base64 alphabet.
    std::string token_;
    std::shared_ptr<RunningProcess> ttyd_process_;
    bool is_stopped_ = false;
};

namespace terminal_manager_detail {

// The nginx configuration that lets through only requests carrying `token`, proxied to ttyd on the
// environment's loopback at `ttyd_port`; its files in `proxy_folder`.
std::string nginx_configuration(std::string_view proxy_folder, std::string_view token, int ttyd_port);

// `url` with the query parameter auth=`token`, every other parameter kept (an earlier auth gone).
std::string with_auth_parameter(std::string_view url, std::string_view token);

}  // namespace terminal_manager_detail

}  // namespace drovanel
