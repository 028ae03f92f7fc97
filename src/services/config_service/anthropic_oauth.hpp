#pragma once

// Signing in to Anthropic through the browser (OAuth authorisation code with PKCE): with a Claude
// subscription account (tokens, kept fresh by the configuration service) or with a console account
// (the sign-in creates an API key). The browser comes back to a loopback server of ours, whose
// callback exchanges the code and stores the credentials through the configuration service.
//
// The credentials in force stay in force until a callback has stored new ones: a sign-in that is
// cancelled, replaced or fails changes nothing.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/credentials.hpp"
#include "config/settings_source.hpp"
#include "core/models/enum.hpp"
#include "core/models/json_fwd.hpp"
#include "core/secrets/secret.hpp"
#include "core/threads/observable_thread.hpp"
#include "services/config_service/loopback_http_server.hpp"

namespace drovanel {

class ConfigService;

enum class AnthropicAccountType { CLAUDE, ANTHROPIC_CONSOLE };
BOOST_DESCRIBE_ENUM(AnthropicAccountType, CLAUDE, ANTHROPIC_CONSOLE)

struct Organization {
    std::string organization_type;
    bool operator==(const Organization&) const = default;
};
BOOST_DESCRIBE_STRUCT(Organization, (), (organization_type))

struct ProfileResponse {
    static constexpr std::string_view required_fields[] = {"organization"};
    Organization organization;
    bool operator==(const ProfileResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(ProfileResponse, (), (organization))

// Where Anthropic's sign-in pages and APIs are. Hosts are settings (so tests can point them at a
// stand-in); paths are fixed.
struct AnthropicOauthEndpoints {
    std::string claude_site_url = "https://claude.ai";
    std::string console_url = "https://console.anthropic.com";
    std::string api_url = "https://api.anthropic.com";

    // ANTHROPIC_CLAUDE_SITE_URL, ANTHROPIC_CONSOLE_URL and ANTHROPIC_API_URL when set.
    static AnthropicOauthEndpoints from_source(const SettingsSource& source);
    // All three at one base URL.
    static AnthropicOauthEndpoints at(const std::string& base_url);

    std::string authorization_url(AnthropicAccountType account_type) const;
    std::string token_url() const;
    std::string profile_url() const;
    std::string create_api_key_url() const;
    std::string success_url() const;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// A call to Anthropic failed or its reply was unusable. The text names the endpoint, the status and
// the reply's keys, never a token or the reply itself.
class AnthropicOauthError : public Error {
  public:
    using Error::Error;
};

// Posts a form to the token endpoint and reads the TokenResponse. `is_abandoned` cuts the call.
TokenResponse request_oauth_tokens(const std::string& token_url,
                                   const std::vector<std::pair<std::string, std::string>>& form,
                                   const std::function<bool()>& is_abandoned);

// Subscription credentials from a token reply: expiry from `now`, scopes split at blanks.
ClaudeOauthCredentials credentials_from_token_response(const TokenResponse& reply,
                                                       std::string subscription_type,
                                                       std::chrono::system_clock::time_point now);

// "application/x-www-form-urlencoded" text of the pairs, in order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// The parameters of a request target's query ("/callback?code=a&state=b"), percent-decoded ("+" is
// a blank); a repeated name keeps its first value.
std::map<std::string, std::string> parse_query_parameters(std::string_view target);

struct AnthropicOauthOptions {
    AnthropicOauthEndpoints endpoints;
    WallClock now = [] { return std::chrono::system_clock::now(); };
};

class AnthropicOauthSignIn {
  public:
    explicit AnthropicOauthSignIn(AnthropicOauthOptions options = {});
    ~AnthropicOauthSignIn();  // cancels and waits for the server's thread
    AnthropicOauthSignIn(const AnthropicOauthSignIn&) = delete;
    AnthropicOauthSignIn& operator=(const AnthropicOauthSignIn&) = delete;

    // The sign-in of the process (endpoints from the environment).
    static AnthropicOauthSignIn& process_instance();

    struct Started {
        std::shared_ptr<ObservableThread> server_thread;
        std::string authorization_url;
    };
    // Starts a sign-in, or restarts the pending one on its server with fresh PKCE values (the
    // earlier address can no longer complete). The server runs on a thread of the service's group.
    Started start(ConfigService& config_service, AnthropicAccountType account_type);
    // Ends the pending sign-in, if any: its server stops.
    void cancel();
    // The same, only when the pending sign-in stores into `config_service`.
    void cancel_for(const ConfigService& config_service);

    // The callback server's handler: GET /callback?code=...&state=...
    LoopbackReply handle_request(const LoopbackRequest& request);
    LoopbackReply handle_callback(const std::string& code, const std::string& state);

    std::optional<int> pending_port() const;

  private:
    struct Pending {
        std::shared_ptr<LoopbackHttpServer> server;
        std::shared_ptr<ObservableThread> server_thread;
        int server_port = 0;
        ConfigService* config_service = nullptr;
        AnthropicAccountType account_type = AnthropicAccountType::CLAUDE;
        std::string pkce_state;
        Secret pkce_code_verifier;
    };

    std::string redirect_uri(int port) const;
    // Stores what the callback obtained unless the sign-in was cancelled or replaced meanwhile.
    bool commit(const Pending& expected, const AnthropicCredentials& credentials);
    std::shared_ptr<ObservableThread> take_pending_for_cancel(const ConfigService* only_for);

    AnthropicOauthOptions options_;
    mutable std::mutex mutex_;
    std::optional<Pending> pending_;
    // Held while a callback stores, so that a cancel or restart either comes first (and the callback
    // stores nothing) or after (and finds nothing pending).
    std::mutex commit_mutex_;
    // Server threads of ended sign-ins, joined by the destructor.
    std::vector<std::shared_ptr<ObservableThread>> ended_threads_;
};

// The process's sign-in.
AnthropicOauthSignIn::Started start_anthropic_oauth(ConfigService& config_service,
                                                    AnthropicAccountType account_type);
void cancel_anthropic_oauth();

DROVANEL_DECLARE_JSON(ProfileResponse);

}  // namespace drovanel
