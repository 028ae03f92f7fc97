#include "services/config_service/anthropic_oauth.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/http/http_client.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/utils/pkce.hpp"
#include "services/config_service/config_service.hpp"

namespace drovanel {
namespace oauth_detail {

constexpr std::chrono::seconds kRequestTimeout{30};
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::string_view kScopes = "org%3Acreate_api_key+user%3Aprofile+user%3Ainference";

std::string without_trailing_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

bool is_unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view text, bool is_blank_plus) {
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        if (is_unreserved(c)) {
            out += c;
        } else if (c == ' ' && is_blank_plus) {
            out += '+';
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// What may be said about a reply: its top-level keys, never its values.
std::string reply_keys(std::string_view body) {
    try {
        const json::Json reply = json::parse_text(body, "reply");
        if (!reply.is_object()) return "no JSON object";
        std::vector<std::string> keys;
        for (const auto& item : reply.items()) keys.push_back(item.key());
        return fmt::format("[{}]", fmt::join(keys, ", "));
    } catch (const ValidationError&) {
        return "no JSON";
    }
}

struct JsonCall {
    std::string what;  // "Token endpoint"
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

json::Json call_for_json(const JsonCall& call, const std::function<bool()>& is_abandoned) {
    const http::Response response = http::send({.method = call.method,
                                                .url = call.url,
                                                .headers = call.headers,
                                                .body = call.body,
                                                .timeout = kRequestTimeout,
                                                .connect_timeout = kConnectTimeout,
                                                .is_abandoned = is_abandoned});
    if (response.status < 200 || response.status >= 300) {
        throw AnthropicOauthError(fmt::format("{} answered with status {} (reply keys: {})", call.what,
                                              response.status, reply_keys(response.body)));
    }
    try {
        json::Json reply = json::parse_text(response.body, "reply");
        if (reply.is_object()) return reply;
    } catch (const ValidationError&) {
    }
    throw AnthropicOauthError(fmt::format("{} answered with no JSON object", call.what));
}

template <class T>
T load_reply(const json::Json& reply, std::string_view what) {
    try {
        return model_load<T>(reply);
    } catch (const ValidationError& e) {
        // The issue texts could quote values; the locations cannot.
        std::vector<std::string> locations;
        for (const auto& issue : e.issues()) locations.push_back(issue.location);
        std::vector<std::string> keys;
        for (const auto& item : reply.items()) keys.push_back(item.key());
        throw AnthropicOauthError(fmt::format("{} reply is unusable at [{}] (reply keys: [{}])", what,
                                              fmt::join(locations, ", "), fmt::join(keys, ", ")));
    }
}

std::vector<std::string> split_at_blanks(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t blank = text.find(' ', start);
        parts.push_back(text.substr(start, blank - start));
        if (blank == std::string::npos) break;
        start = blank + 1;
    }
    return parts;
}

LoopbackReply detail_reply(int status, std::string_view detail) {
    return LoopbackReply{.status = status, .body = json::Json{{"detail", std::string(detail)}}.dump()};
}

}  // namespace oauth_detail

AnthropicOauthEndpoints AnthropicOauthEndpoints::from_source(const SettingsSource& source) {
    AnthropicOauthEndpoints endpoints;
    if (auto value = source.get("ANTHROPIC_CLAUDE_SITE_URL"); value && !value->empty()) {
        endpoints.claude_site_url = *value;
    }
    if (auto value = source.get("ANTHROPIC_CONSOLE_URL"); value && !value->empty())
        endpoints.console_url = *value;
    if (auto value = source.get("ANTHROPIC_API_URL"); value && !value->empty()) endpoints.api_url = *value;
    return endpoints;
}

AnthropicOauthEndpoints AnthropicOauthEndpoints::at(const std::string& base_url) {
    return {.claude_site_url = base_url, .console_url = base_url, .api_url = base_url};
}

std::string AnthropicOauthEndpoints::authorization_url(AnthropicAccountType account_type) const {
    const std::string& host = account_type == AnthropicAccountType::CLAUDE ? claude_site_url : console_url;
    return oauth_detail::without_trailing_slash(host) + "/oauth/authorize";
}

std::string AnthropicOauthEndpoints::token_url() const {
    return oauth_detail::without_trailing_slash(console_url) + "/v1/oauth/token";
}

std::string AnthropicOauthEndpoints::profile_url() const {
    return oauth_detail::without_trailing_slash(api_url) + "/api/oauth/profile";
}

std::string AnthropicOauthEndpoints::create_api_key_url() const {
    return oauth_detail::without_trailing_slash(api_url) + "/api/oauth/claude_cli/create_api_key";
}

std::string AnthropicOauthEndpoints::success_url() const {
    return oauth_detail::without_trailing_slash(console_url) + "/oauth/code/success?app=claude-code";
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += oauth_detail::percent_encode(name, true);
        out += '=';
        out += oauth_detail::percent_encode(value, true);
    }
    return out;
}

std::map<std::string, std::string> parse_query_parameters(std::string_view target) {
    std::map<std::string, std::string> parameters;
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) return parameters;
    std::string_view query = target.substr(question + 1);
    if (const std::size_t hash = query.find('#'); hash != std::string_view::npos)
        query = query.substr(0, hash);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t equals = pair.find('=');
        std::string name = oauth_detail::percent_decode(pair.substr(0, equals));
        std::string value = equals == std::string_view::npos
                                ? std::string()
                                : oauth_detail::percent_decode(pair.substr(equals + 1));
        parameters.emplace(std::move(name), std::move(value));
    }
    return parameters;
}

TokenResponse request_oauth_tokens(const std::string& token_url,
                                   const std::vector<std::pair<std::string, std::string>>& form,
                                   const std::function<bool()>& is_abandoned) {
    const json::Json reply = oauth_detail::call_for_json(
        {.what = "Token endpoint",
         .method = "POST",
         .url = token_url,
         .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
         .body = form_encode(form)},
        is_abandoned);
    return oauth_detail::load_reply<TokenResponse>(reply, "Token endpoint");
}

ClaudeOauthCredentials credentials_from_token_response(const TokenResponse& reply,
                                                       std::string subscription_type,
                                                       std::chrono::system_clock::time_point now) {
    const auto expires_at = now + std::chrono::seconds(reply.expires_in);
    return ClaudeOauthCredentials{
        .access_token = reply.access_token,
        .refresh_token = reply.refresh_token,
        .expires_at_unix_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(expires_at.time_since_epoch()).count(),
        .scopes = oauth_detail::split_at_blanks(reply.scope),
        .subscription_type = std::move(subscription_type),
    };
}

AnthropicOauthSignIn::AnthropicOauthSignIn(AnthropicOauthOptions options) : options_(std::move(options)) {}

AnthropicOauthSignIn::~AnthropicOauthSignIn() {
    cancel();
    std::vector<std::shared_ptr<ObservableThread>> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(ended_threads_);
    }
    for (const auto& thread : threads) {
        try {
            thread->join();
        } catch (...) {
            log_exception(std::current_exception(), "Sign-in callback server failed");
        }
    }
}

AnthropicOauthSignIn& AnthropicOauthSignIn::process_instance() {
    // Never destroyed: server threads may still be ending while the process exits.
    static auto* instance = new AnthropicOauthSignIn(
        {.endpoints = AnthropicOauthEndpoints::from_source(SettingsSource::of_process())});
    return *instance;
}

std::string AnthropicOauthSignIn::redirect_uri(int port) const {
    return fmt::format("http://localhost:{}/callback", port);
}

AnthropicOauthSignIn::Started AnthropicOauthSignIn::start(ConfigService& config_service,
                                                          AnthropicAccountType account_type) {
    std::lock_guard commit_lock(commit_mutex_);
    std::shared_ptr<LoopbackHttpServer> server;
    std::shared_ptr<ObservableThread> server_thread;
    {
        std::lock_guard lock(mutex_);
        if (pending_ && pending_->config_service == &config_service && !pending_->server->is_stopping()) {
            server = pending_->server;
            server_thread = pending_->server_thread;
        }
    }
    if (server == nullptr) {
        server = std::make_shared<LoopbackHttpServer>(
            [this](const LoopbackRequest& request) { return handle_request(request); });
        server_thread = config_service.concurrency_group().start_new_thread(
            [server] { server->run(); }, {.name = "anthropic_oauth_callback_server"});
    }
    const PkceValues pkce = generate_pkce_verifier_challenge_and_state();
    Pending next{.server = server,
                 .server_thread = server_thread,
                 .server_port = server->port(),
                 .config_service = &config_service,
                 .account_type = account_type,
                 .pkce_state = pkce.state,
                 .pkce_code_verifier = Secret(pkce.code_verifier)};
    {
        std::lock_guard lock(mutex_);
        std::optional<Pending> previous = std::exchange(pending_, std::move(next));
        if (previous && previous->server != server) {
            previous->server->stop();
            ended_threads_.push_back(previous->server_thread);
        }
    }
    const std::string address = fmt::format(
        "{}?code=true&client_id={}&response_type=code&redirect_uri={}&scope={}&code_challenge={}"
        "&code_challenge_method=S256&state={}",
        options_.endpoints.authorization_url(account_type), CLAUDE_CODE_CLIENT_ID,
        oauth_detail::percent_encode(redirect_uri(server->port()), false), oauth_detail::kScopes,
        pkce.code_challenge, pkce.state);
    return Started{.server_thread = server_thread, .authorization_url = address};
}

std::shared_ptr<ObservableThread> AnthropicOauthSignIn::take_pending_for_cancel(
    const ConfigService* only_for) {
    std::lock_guard commit_lock(commit_mutex_);
    std::lock_guard lock(mutex_);
    if (!pending_ || (only_for != nullptr && pending_->config_service != only_for)) return nullptr;
    pending_->server->stop();
    auto thread = pending_->server_thread;
    ended_threads_.push_back(thread);
    std::erase_if(ended_threads_,
                  [](const auto& ended) { return ended->is_started() && !ended->is_alive(); });
    pending_.reset();
    return thread;
}

void AnthropicOauthSignIn::cancel() {
    take_pending_for_cancel(nullptr);
}

void AnthropicOauthSignIn::cancel_for(const ConfigService& config_service) {
    take_pending_for_cancel(&config_service);
}

std::optional<int> AnthropicOauthSignIn::pending_port() const {
    std::lock_guard lock(mutex_);
    if (!pending_) return std::nullopt;
    return pending_->server_port;
}

LoopbackReply AnthropicOauthSignIn::handle_request(const LoopbackRequest& request) {
    const std::string_view target = request.target;
    const std::string_view path = target.substr(0, target.find('?'));
    if (path != "/callback") return oauth_detail::detail_reply(404, "Not Found");
    if (request.method != "GET") return oauth_detail::detail_reply(405, "Method Not Allowed");
    const auto parameters = parse_query_parameters(target);
    const auto code = parameters.find("code");
    const auto state = parameters.find("state");
    if (code == parameters.end() || state == parameters.end()) {
        return oauth_detail::detail_reply(422, "Missing code or state");
    }
    return handle_callback(code->second, state->second);
}

bool AnthropicOauthSignIn::commit(const Pending& expected, const AnthropicCredentials& credentials) {
    std::lock_guard commit_lock(commit_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (!pending_ || pending_->pkce_state != expected.pkce_state) return false;
    }
    expected.config_service->set_anthropic_credentials(credentials);
    std::lock_guard lock(mutex_);
    // The reply under way is still sent.
    pending_->server->stop();
    ended_threads_.push_back(pending_->server_thread);
    pending_.reset();
    return true;
}

LoopbackReply AnthropicOauthSignIn::handle_callback(const std::string& code, const std::string& state) {
    std::optional<Pending> pending;
    {
        std::lock_guard lock(mutex_);
        if (pending_ && pending_->pkce_state == state) pending = pending_;
    }
    if (!pending) return oauth_detail::detail_reply(400, "Invalid state");
    const std::shared_ptr<LoopbackHttpServer> server = pending->server;
    const std::function<bool()> is_abandoned = [server] { return server->is_stopping(); };
    try {
        const TokenResponse tokens =
            request_oauth_tokens(options_.endpoints.token_url(),
                                 {{"grant_type", "authorization_code"},
                                  {"code", code},
                                  {"redirect_uri", redirect_uri(pending->server_port)},
                                  {"client_id", std::string(CLAUDE_CODE_CLIENT_ID)},
                                  {"code_verifier", pending->pkce_code_verifier.unwrap()},
                                  {"state", state}},
                                 is_abandoned);
        const std::pair<std::string, std::string> bearer{"Authorization",
                                                         "Bearer " + tokens.access_token.unwrap()};
        std::optional<AnthropicCredentials> credentials;
        if (pending->account_type == AnthropicAccountType::CLAUDE) {
            const json::Json reply = oauth_detail::call_for_json({.what = "Profile endpoint",
                                                                  .method = "GET",
                                                                  .url = options_.endpoints.profile_url(),
                                                                  .headers = {bearer}},
                                                                 is_abandoned);
            const auto profile = oauth_detail::load_reply<ProfileResponse>(reply, "Profile endpoint");
            std::string subscription_type = profile.organization.organization_type;
            if (subscription_type.starts_with("claude_")) subscription_type.erase(0, 7);
            credentials =
                credentials_from_token_response(tokens, std::move(subscription_type), options_.now());
        } else {
            const json::Json reply =
                oauth_detail::call_for_json({.what = "API-key creation endpoint",
                                             .method = "POST",
                                             .url = options_.endpoints.create_api_key_url(),
                                             .headers = {bearer, {"Accept", "application/json"}}},
                                            is_abandoned);
            const auto raw_key = reply.find("raw_key");
            if (raw_key == reply.end() || !raw_key->is_string()) {
                std::vector<std::string> keys;
                for (const auto& item : reply.items()) keys.push_back(item.key());
                log::error("Missing raw_key from Anthropic. Reply keys were: [{}]", fmt::join(keys, ", "));
                return oauth_detail::detail_reply(500, "Missing raw_key from Anthropic");
            }
            credentials = AnthropicApiKey{.anthropic_api_key = Secret(raw_key->get<std::string>()),
                                          .generated_from_oauth = true};
        }
        if (!commit(*pending, *credentials)) return oauth_detail::detail_reply(400, "Invalid state");
    } catch (const std::exception& e) {
        // Cancelled (or the service stopping) while waiting for Anthropic: nothing went wrong.
        if (server->is_stopping()) return oauth_detail::detail_reply(503, "Sign-in cancelled");
        log_exception(e, "Anthropic sign-in callback failed");
        return oauth_detail::detail_reply(500, "Internal Server Error");
    }
    return LoopbackReply{
        .status = 307, .body = "", .headers = {{"Location", options_.endpoints.success_url()}}};
}

AnthropicOauthSignIn::Started start_anthropic_oauth(ConfigService& config_service,
                                                    AnthropicAccountType account_type) {
    return AnthropicOauthSignIn::process_instance().start(config_service, account_type);
}

void cancel_anthropic_oauth() {
    AnthropicOauthSignIn::process_instance().cancel();
}

DROVANEL_DEFINE_JSON(ProfileResponse);

}  // namespace drovanel
