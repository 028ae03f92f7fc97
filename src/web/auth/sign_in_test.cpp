#include "web/auth/sign_in.hpp"

#include <gtest/gtest.h>

#include "core/utils/pkce.hpp"
#include "web/auth/identity_provider.hpp"

namespace drovanel::web {
namespace {

// The query of a URL as its raw name=value parts, in order.
std::vector<std::pair<std::string, std::string>> raw_query(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> parts;
    std::string_view query = std::string_view(url).substr(url.find('?') + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        const std::size_t equals = part.find('=');
        parts.emplace_back(std::string(part.substr(0, equals)), std::string(part.substr(equals + 1)));
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return parts;
}

TEST(SignInTest, TheLoginRedirectListsItsSevenParametersInOrderAndStoresTheSignIn) {
    DrovanelSettings settings;
    settings.AUTHENTIK_BASE_URL = "https://id.example/base/";
    PKCEStore store;
    HttpRequest request{.path = "/api/v1/auth/login", .query = {{"next_path", "/tasks/1"}}};

    const HttpResponse response = login(request, settings, store);

    EXPECT_EQ(response.status, 307);
    const std::string location = response.headers.get("location").value_or("");
    EXPECT_TRUE(location.starts_with("https://id.example/base/application/o/authorize/?")) << location;
    const auto query = raw_query(location);
    ASSERT_EQ(query.size(), 7u) << location;
    const std::vector<std::string> names = {"response_type", "client_id",      "redirect_uri",
                                            "scope",         "code_challenge", "code_challenge_method",
                                            "state"};
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(query[i].first, names[i]);
    EXPECT_EQ(query[0].second, "code");
    EXPECT_EQ(query[1].second, settings.AUTHENTIK_CLIENT_ID);
    EXPECT_EQ(query[2].second, "http%3A%2F%2Flocalhost%3A5050%2Fapi%2Fv1%2Fauth%2Fcallback");
    EXPECT_EQ(query[3].second, "openid+email+profile+offline_access+organizations");
    EXPECT_EQ(query[5].second, "S256");

    const std::optional<PendingSignIn> pending = store.get(query[6].second);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->next_path, "/tasks/1");
    EXPECT_EQ(query[4].second, pkce_code_challenge(pending->code_verifier));
}

TEST(SignInTest, TheNextPathStaysOnTheFrontendsOrigin) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/tasks?x=1", "/tasks?x=1"},
        {"/", "/"},
        {"//evil.example", "/"},
        {"/\\evil.example", "/"},
        {"https://evil.example", "/"},
        {"tasks", "/"},
        {"", "/"},
        {"/a\r\nSet-Cookie: x=1", "/"},
        {"/a\tb", "/"},
        {"/caf\xc3\xa9", "/caf\xc3\xa9"},
    };
    for (const auto& [given, kept] : cases) {
        SCOPED_TRACE(given);
        EXPECT_EQ(sanitize_next_path(given), kept);
    }
}

TEST(SignInTest, IdentityProviderUrlsResolveAgainstTheBase) {
    DrovanelSettings settings;
    settings.AUTHENTIK_BASE_URL = "https://id.example/auth/";
    settings.AUTHENTIK_APPLICATION_NAME = "app";
    EXPECT_EQ(get_authorization_url(settings), "https://id.example/auth/application/o/authorize/");
    EXPECT_EQ(get_token_url(settings), "https://id.example/auth/application/o/token/");
    EXPECT_EQ(get_jwks_url(settings), "https://id.example/auth/application/o/app/jwks/");
    // Without its last "/" the base's last segment is replaced, as a relative reference does.
    settings.AUTHENTIK_BASE_URL = "https://id.example/auth";
    EXPECT_EQ(get_token_url(settings), "https://id.example/application/o/token/");

    settings.PROTOCOL = "https";
    settings.DOMAIN = "box.local";
    settings.BACKEND_PORT = 6000;
    EXPECT_EQ(get_redirect_url(settings), "https://box.local:6000/api/v1/auth/callback");
}

TEST(SignInTest, SignOutReturnsToTheFrontendRoot) {
    const DrovanelSettings settings;
    const UserSession session;
    const HttpResponse response = logout(session, settings);
    EXPECT_EQ(response.status, 307);
    const std::string location = response.headers.get("location").value_or("");
    EXPECT_TRUE(
        location.starts_with(settings.AUTHENTIK_BASE_URL + "application/o/drovanel-local/end-session/"))
        << location;
    EXPECT_TRUE(location.ends_with("?next=http%3A//localhost%3A5174/")) << location;
}

TEST(SignInTest, TheEventStampIsTheDoubleDigestCutTo32Characters) {
    // sha256(sha256("verifier")) in hexadecimal, worked out apart from the code.
    EXPECT_EQ(make_event_stamp("verifier"), "e8578a63a6f6a5d97ae51f5d39a34cbf");
    EXPECT_NE(make_event_stamp("verifier"), make_event_stamp("verifier2"));
}

TEST(SignInTest, PendingSignInsExpireAfterTenMinutesAndTheOldestGoFirstBeyondTheBound) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    PKCEStore store([&] { return now; });
    store.set("old", "v-old", "/a");
    now += std::chrono::minutes(5);
    store.set("new", "v-new", "/b");
    now += std::chrono::minutes(5) - std::chrono::seconds(1);
    EXPECT_EQ(store.get("old"), (PendingSignIn{"v-old", "/a"}));
    now += std::chrono::seconds(1);
    EXPECT_EQ(store.get("old"), std::nullopt);
    EXPECT_EQ(store.get("new"), (PendingSignIn{"v-new", "/b"}));

    // Replacing an entry renews it and keeps one entry for the state.
    store.set("new", "v-again", "/c");
    now += std::chrono::minutes(9);
    EXPECT_EQ(store.get("new"), (PendingSignIn{"v-again", "/c"}));
    store.remove("new");
    store.remove("new");
    EXPECT_EQ(store.get("new"), std::nullopt);

    for (std::size_t i = 0; i <= kMaxPendingSignIns; ++i) store.set("s" + std::to_string(i), "v", "/");
    EXPECT_EQ(store.get("s0"), std::nullopt);
    EXPECT_TRUE(store.get("s1").has_value());
    EXPECT_TRUE(store.get("s" + std::to_string(kMaxPendingSignIns)).has_value());
}

}  // namespace
}  // namespace drovanel::web
