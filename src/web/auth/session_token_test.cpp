#include "web/auth/session_token.hpp"

#include <gtest/gtest.h>

#include "test_support/log_capture.hpp"

namespace drovanel::web {
namespace {

DrovanelSettings with_token(std::optional<std::string> token) {
    DrovanelSettings settings;
    if (token) settings.SESSION_TOKEN = Secret(*token);
    return settings;
}

TEST(SessionTokenTest, OnlyTheConfiguredTokenOpensAGuardedPath) {
    struct Case {
        const char* name;
        std::optional<std::string> configured;
        HttpRequest request;
        bool is_let_through;
    };
    auto get = [](std::string path) { return HttpRequest{.path = std::move(path)}; };
    auto with_header = [](std::string name, std::string value) {
        HttpRequest request{.path = "/api/v1/telemetry_info"};
        request.headers.add(std::move(name), std::move(value));
        return request;
    };
    auto with_query = [](std::string query) {
        return HttpRequest{.path = "/api/v1/telemetry_info", .raw_query = std::move(query)};
    };
    const std::vector<Case> cases = {
        {"no token configured", std::nullopt, get("/api/v1/telemetry_info"), true},
        {"missing", "s3cret", get("/api/v1/telemetry_info"), false},
        {"header", "s3cret", with_header("x-session-token", "s3cret"), true},
        {"header name in another case", "s3cret", with_header("X-Session-Token", "s3cret"), true},
        {"query parameter", "s3cret", with_query("x-session-token=s3cret"), true},
        {"encoded query parameter", "s3cret", with_query("x-session-token=s3%63ret"), true},
        {"repeated query parameter, the second right", "s3cret",
         with_query("x-session-token=wrong&x-session-token=s3cret"), true},
        {"repeated query parameter, none right", "s3cret",
         with_query("x-session-token=wrong&x-session-token=s3cre"), false},
        {"query parameter name in capitals", "s3cret", with_query("X-Session-Token=s3cret"), false},
        {"cookie", "s3cret",
         HttpRequest{.path = "/api/v1/telemetry_info", .cookies = {{"x-session-token", "s3cret"}}}, true},
        {"wrong header", "s3cret", with_header("x-session-token", "s3cre"), false},
        {"longer header", "s3cret", with_header("x-session-token", "s3cret2"), false},
        {"wrong header, right cookie", "s3cret",
         [] {
             HttpRequest request{.path = "/api/v1/tasks", .cookies = {{"x-session-token", "s3cret"}}};
             request.headers.add("x-session-token", "wrong");
             return request;
         }(),
         true},
        {"token under another name", "s3cret", with_header("authorization", "s3cret"), false},
        {"gateway", "s3cret", get("/gateway/models"), false},
        {"health", "s3cret", get("/api/v1/health"), true},
        {"session-token route", "s3cret", get("/api/v1/session-token"), true},
        {"health with a trailing slash", "s3cret", get("/api/v1/health/"), false},
        {"exempt path as a prefix", "s3cret", get("/api/v1/healthy"), false},
        {"static file", "s3cret", get("/assets/index.js"), true},
        {"element tags", "s3cret", get("/_element_tags"), true},
        {"api without its slash", "s3cret", get("/api"), true},
        {"empty token, no candidate", "", get("/api/v1/tasks"), false},
        {"empty token, empty header", "", with_header("x-session-token", ""), true},
        {"empty candidate for a real token", "s3cret", with_header("x-session-token", ""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<HttpResponse> refusal = check_session_token(c.request, with_token(c.configured));
        if (c.is_let_through) {
            EXPECT_FALSE(refusal.has_value());
            continue;
        }
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->status, 403);
        EXPECT_EQ(refusal->body, R"({"detail":"Invalid or missing session token"})");
        EXPECT_EQ(refusal->headers.get("X-Error-Code"), "invalid_session_token");
    }
}

TEST(SessionTokenTest, TheSessionTokenRouteSetsTheCookieThatPassesTheCheck) {
    for (const std::optional<std::string>& configured :
         {std::optional<std::string>("s3cret"), std::optional<std::string>(""),
          std::optional<std::string>()}) {
        SCOPED_TRACE(configured.value_or("(none)"));
        const DrovanelSettings settings = with_token(configured);
        const HttpResponse response = session_token_cookie(settings);
        EXPECT_EQ(response.status, 204);
        EXPECT_TRUE(response.body.empty());
        const std::string cookie = response.headers.get("Set-Cookie").value_or("");
        EXPECT_EQ(cookie,
                  "x-session-token=" + configured.value_or("") + "; HttpOnly; Path=/; SameSite=strict");

        // What the browser sends back opens a guarded path.
        const std::string value =
            cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
        const HttpRequest request{.path = "/api/v1/tasks", .cookies = {{"x-session-token", value}}};
        EXPECT_FALSE(check_session_token(request, settings).has_value());
    }
}

TEST(SessionTokenTest, AtStartATokenACookieCannotCarryIsRefusedAndAnEmptyOneWarns) {
    for (const char* bad : {"a b", "a;b", "a,b", "a\"b", "a\\b", "a\nb", "a\x7f"}) {
        SCOPED_TRACE(bad);
        try {
            check_session_token_setting(with_token(bad));
            ADD_FAILURE() << "accepted";
        } catch (const InvalidSessionTokenSettingError& error) {
            // The text says where, never what: the token is a secret.
            EXPECT_EQ(std::string(error.what()).find(bad), std::string::npos);
        }
    }
    EXPECT_NO_THROW(check_session_token_setting(with_token("Zx9-_.~!#$%&'()*+/:<=>?@[]^`{|}")));
    EXPECT_NO_THROW(check_session_token_setting(with_token(std::nullopt)));

    test::LogCapture capture;
    check_session_token_setting(with_token(""));
    EXPECT_TRUE(capture.wait_for_message("The session token is empty", std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace drovanel::web
