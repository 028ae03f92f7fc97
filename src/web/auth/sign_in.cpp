#include "web/auth/sign_in.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "core/analytics/posthog.hpp"
#include "core/http/http_client.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "core/utils/pkce.hpp"
#include "web/auth/identity_provider.hpp"
#include "web/auth/tokens.hpp"
#include "web/route_answers.hpp"

namespace drovanel::web {
namespace {

const json::DumpOptions kWireOptions{.is_camel_case = true, .is_secret_revealed = true};

std::string required_query_parameter(const HttpRequest& request, std::string_view name) {
    std::optional<std::string> value = request.query_parameter(name);
    if (!value) throw HttpException(422, fmt::format("Missing query parameter: {}", name));
    return std::move(*value);
}

// A form POST to the provider's token endpoint. A refusal ends the request with the provider's
// status when it is an error status, else with 502; nothing of the exchange is logged.
json::Json call_token_endpoint(const DrovanelSettings& settings,
                               const std::vector<std::pair<std::string, std::string>>& form,
                               std::string_view failure_detail) {
    const http::Response response = http::send(
        {.method = "POST",
         .url = get_token_url(settings),
         .headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}},
         .body = form_encode(form),
         .timeout = kIdentityProviderTimeout,
         .connect_timeout = kIdentityProviderConnectTimeout});
    if (response.status < 200 || response.status >= 300) {
        log::info("The identity provider's token endpoint answered {}", response.status);
        const int status =
            response.status >= 400 && response.status <= 599 ? static_cast<int>(response.status) : 502;
        throw HttpException(status, std::string(failure_detail));
    }
    json::Json answer = json::Json::parse(response.body, nullptr, false);
    if (!answer.is_object()) throw Error("The identity provider's token answer is not a JSON object");
    return answer;
}

std::string token_field(const json::Json& answer, const char* name) {
    const auto found = answer.find(name);
    if (found == answer.end() || !found->is_string())
        throw Error(fmt::format("The identity provider's token answer has no {}", name));
    return found->get<std::string>();
}

void emit_sign_in_event(analytics::DrovanelPosthogEvent name, std::string_view code_verifier) {
    analytics::emit_posthog_event(analytics::PosthogEventModel<PostHogEventStamp>{
        .name = name,
        .component = analytics::ProductComponent::AUTH,
        .payload = PostHogEventStamp{.stamp = make_event_stamp(code_verifier)}});
}

}  // namespace

PKCEStore PKCE_STORE;

void PKCEStore::drop_expired(std::chrono::steady_clock::time_point now) {
    while (!oldest_first_.empty() && now - oldest_first_.front().created_at >= kPendingSignInLifetime) {
        verifier_by_state_.erase(oldest_first_.front().state);
        oldest_first_.pop_front();
    }
}

void PKCEStore::set(const std::string& state, std::string code_verifier, std::string next_path) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    drop_expired(now);
    if (auto found = verifier_by_state_.find(state); found != verifier_by_state_.end()) {
        oldest_first_.erase(found->second);
        verifier_by_state_.erase(found);
    }
    while (oldest_first_.size() >= kMaxPendingSignIns) {
        verifier_by_state_.erase(oldest_first_.front().state);
        oldest_first_.pop_front();
    }
    oldest_first_.push_back(
        Entry{.state = state,
              .sign_in = {.code_verifier = std::move(code_verifier), .next_path = std::move(next_path)},
              .created_at = now});
    verifier_by_state_[state] = std::prev(oldest_first_.end());
}

std::optional<PendingSignIn> PKCEStore::get(const std::string& state) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    drop_expired(now);
    const auto found = verifier_by_state_.find(state);
    if (found == verifier_by_state_.end()) return std::nullopt;
    return found->second->sign_in;
}

void PKCEStore::remove(const std::string& state) {
    std::lock_guard lock(mutex_);
    const auto found = verifier_by_state_.find(state);
    if (found == verifier_by_state_.end()) return;
    oldest_first_.erase(found->second);
    verifier_by_state_.erase(found);
}

std::string make_event_stamp(std::string_view code_verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> once{};
    std::array<unsigned char, SHA256_DIGEST_LENGTH> twice{};
    SHA256(reinterpret_cast<const unsigned char*>(code_verifier.data()), code_verifier.size(), once.data());
    SHA256(once.data(), once.size(), twice.data());
    std::string hex;
    for (const unsigned char byte : twice) hex += fmt::format("{:02x}", byte);
    return hex.substr(0, 32);
}

std::string sanitize_next_path(std::string_view next_path) {
    if (!next_path.starts_with('/')) return "/";
    if (next_path.size() > 1 && (next_path[1] == '/' || next_path[1] == '\\')) return "/";
    for (const char c : next_path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return "/";
    }
    return std::string(next_path);
}

HttpResponse login(const HttpRequest& request, const DrovanelSettings& settings, PKCEStore& store) {
    const PkceValues values = generate_pkce_verifier_challenge_and_state();
    store.set(values.state, values.code_verifier,
              sanitize_next_path(request.query_parameter("next_path").value_or("/")));
    const std::string query = form_encode({{"response_type", "code"},
                                           {"client_id", settings.AUTHENTIK_CLIENT_ID},
                                           {"redirect_uri", get_redirect_url(settings)},
                                           {"scope", std::string(AUTHENTIK_SCOPE)},
                                           {"code_challenge", values.code_challenge},
                                           {"code_challenge_method", "S256"},
                                           {"state", values.state}});
    emit_sign_in_event(analytics::DrovanelPosthogEvent::LOGIN_INITIATED, values.code_verifier);
    return HttpResponse::redirect(get_authorization_url(settings) + "?" + query);
}

HttpResponse auth_callback(const HttpRequest& request, const DrovanelSettings& settings, PKCEStore& store) {
    const std::string code = required_query_parameter(request, "code");
    const std::string state = required_query_parameter(request, "state");
    if (code.empty() || state.empty()) throw HttpException(400, "Missing code or state");
    const std::optional<PendingSignIn> pending = store.get(state);
    if (!pending) throw HttpException(400, "Invalid state or expired login");

    const json::Json answer = call_token_endpoint(settings,
                                                  {{"grant_type", "authorization_code"},
                                                   {"client_id", settings.AUTHENTIK_CLIENT_ID},
                                                   {"code", code},
                                                   {"redirect_uri", get_redirect_url(settings)},
                                                   {"code_verifier", pending->code_verifier}},
                                                  "Failed to exchange code for tokens");
    const std::string access_token = token_field(answer, "access_token");
    const std::string refresh_token = token_field(answer, "refresh_token");
    store.remove(state);
    emit_sign_in_event(analytics::DrovanelPosthogEvent::LOGIN_SUCCEEDED, pending->code_verifier);
    // Well-formed tokens are URL-safe already and pass unchanged; anything else cannot add
    // parameters to the frontend's query.
    return HttpResponse::redirect(fmt::format("{}{}?accessToken={}&refreshToken={}",
                                              get_frontend_origin(settings), pending->next_path,
                                              percent_encode(access_token), percent_encode(refresh_token)));
}

HttpResponse renew_tokens(const HttpRequest& request, const DrovanelSettings& settings) {
    RefreshData data;
    try {
        data = model_load_json<RefreshData>(request.body);
    } catch (const ValidationError&) {
        // The detail names no value: the body holds a credential.
        throw HttpException(422, "The body is not a RefreshData");
    }
    const json::Json answer = call_token_endpoint(settings,
                                                  {{"grant_type", "refresh_token"},
                                                   {"client_id", settings.AUTHENTIK_CLIENT_ID},
                                                   {"refresh_token", data.refresh_token.unwrap()}},
                                                  "Failed to refresh token");
    const TokenPair pair{.access_token = Secret(token_field(answer, "access_token")),
                         .refresh_token = Secret(token_field(answer, "refresh_token"))};
    return HttpResponse::json(200, model_dump_json(pair, kWireOptions));
}

HttpResponse logout(const UserSession& /*session*/, const DrovanelSettings& settings) {
    return HttpResponse::redirect(get_logout_url(settings, get_frontend_origin(settings) + "/"));
}

HttpResponse current_user(const UserSession& session) {
    if (session.is_anonymous()) return null_answer();
    return HttpResponse::json(200, model_dump_json(UserInfo{.user_reference = session.user_reference.str(),
                                                            .email = session.user_email},
                                                   kWireOptions));
}

}  // namespace drovanel::web

namespace drovanel {
DROVANEL_DEFINE_JSON(web::PostHogEventStamp);
DROVANEL_DEFINE_JSON(web::RefreshData);
DROVANEL_DEFINE_JSON(web::TokenPair);
DROVANEL_DEFINE_JSON(web::UserInfo);
}  // namespace drovanel
