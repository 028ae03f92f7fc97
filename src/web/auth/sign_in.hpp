#pragma once

// Sign-in against the identity provider (OAuth 2.0 authorisation code with PKCE), token renewal,
// sign-out and the current user, as handlers over plain requests. Pending sign-ins wait in
// PKCE_STORE between the login redirect and the provider's callback.
//
//   HttpResponse answer = login(request, settings);          // 307 to the provider
//   HttpResponse answer = auth_callback(request, settings);  // 307 to the frontend with the tokens

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "core/analytics/consent.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "core/secrets/secret.hpp"
#include "web/auth/user_session.hpp"
#include "web/http_records.hpp"

namespace drovanel::web {

// Abandoned sign-ins are forgotten after this long, and the oldest beyond this many.
inline constexpr std::chrono::minutes kPendingSignInLifetime{10};
inline constexpr std::size_t kMaxPendingSignIns = 1000;

struct PendingSignIn {
    std::string code_verifier;
    std::string next_path;
    bool operator==(const PendingSignIn&) const = default;
};

// Pending sign-ins by their `state`, in memory only. Every operation is atomic.
class PKCEStore {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit PKCEStore(Clock clock = [] { return std::chrono::steady_clock::now(); })
        : clock_(std::move(clock)) {}

    // Inserts or replaces.
    void set(const std::string& state, std::string code_verifier, std::string next_path);
    // Absent when never set, removed or expired.
    std::optional<PendingSignIn> get(const std::string& state);
    // No error when absent.
    void remove(const std::string& state);

  private:
    struct Entry {
        std::string state;
        PendingSignIn sign_in;
        std::chrono::steady_clock::time_point created_at;
    };
    using Order = std::list<Entry>;

    void drop_expired(std::chrono::steady_clock::time_point now);

    Clock clock_;
    std::mutex mutex_;
    Order oldest_first_;
    std::map<std::string, Order::iterator, std::less<>> verifier_by_state_;
};

extern PKCEStore PKCE_STORE;

// Joins the two analytics events of one sign-in without telling the code challenge: the first 32
// hexadecimal characters of SHA-256 over the SHA-256 digest of the verifier.
std::string make_event_stamp(std::string_view code_verifier);

struct PostHogEventStamp {
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::without_consent("stamp", "joins the events of one sign-in"),
    };
    std::string stamp;
    bool operator==(const PostHogEventStamp&) const = default;
};
BOOST_DESCRIBE_STRUCT(PostHogEventStamp, (), (stamp))
DROVANEL_POSTHOG_PAYLOAD(PostHogEventStamp);

struct RefreshData {
    static constexpr std::string_view required_fields[] = {"refresh_token"};
    Secret refresh_token;
    bool operator==(const RefreshData&) const = default;
};
BOOST_DESCRIBE_STRUCT(RefreshData, (), (refresh_token))

struct TokenPair {
    static constexpr std::string_view required_fields[] = {"access_token", "refresh_token"};
    Secret access_token;
    Secret refresh_token;
    bool operator==(const TokenPair&) const = default;
};
BOOST_DESCRIBE_STRUCT(TokenPair, (), (access_token, refresh_token))

struct UserInfo {
    std::optional<std::string> user_reference;
    std::optional<std::string> email;
    bool operator==(const UserInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(UserInfo, (), (user_reference, email))

// The frontend path a sign-in returns to: "/" for anything that is not a path of the frontend's
// own origin ("//host", "/\host", "https://host") or that holds control characters.
std::string sanitize_next_path(std::string_view next_path);

// GET /api/v1/auth/login?next_path=/...
HttpResponse login(const HttpRequest& request, const DrovanelSettings& settings,
                   PKCEStore& store = PKCE_STORE);
// GET /api/v1/auth/callback?code=...&state=...
HttpResponse auth_callback(const HttpRequest& request, const DrovanelSettings& settings,
                           PKCEStore& store = PKCE_STORE);
// POST /api/v1/auth/renew-tokens with a RefreshData body.
HttpResponse renew_tokens(const HttpRequest& request, const DrovanelSettings& settings);
// GET /api/v1/auth/logout
HttpResponse logout(const UserSession& session, const DrovanelSettings& settings);
// GET /api/v1/auth/me: UserInfo, or null for the anonymous session.
HttpResponse current_user(const UserSession& session);

}  // namespace drovanel::web

namespace drovanel {
DROVANEL_DECLARE_JSON(web::PostHogEventStamp);
DROVANEL_DECLARE_JSON(web::RefreshData);
DROVANEL_DECLARE_JSON(web::TokenPair);
DROVANEL_DECLARE_JSON(web::UserInfo);
}  // namespace drovanel
