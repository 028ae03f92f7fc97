// The gateway proxy over a real socket, relaying to a loopback stand-in for the gateway.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/concurrency/concurrency_group.hpp"
#include "test_support/http_client.hpp"
#include "test_support/http_stand_in.hpp"
#include "web/routes/gateway_proxy.hpp"
#include "web/server/application.hpp"
#include "web/server/http_server.hpp"
#include "web/server/routes.hpp"

namespace drovanel::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::string_view kOutside = R"({"detail":"Path outside the gateway"})";

TEST(GatewayTarget, StaysBelowTheBaseUrl) {
    const std::string base = "http://127.0.0.1:8080/api/v1/";
    struct Case {
        std::string path;
        std::optional<std::string> target;
    };
    const std::vector<Case> cases = {
        {"foo", base + "foo"},
        {"", base},
        {"a/b/../c", base + "a/c"},
        {"a b", base + "a%20b"},
        {"a?b#c", base + "a%3Fb%23c"},
        {"..", std::nullopt},
        {"../v2/x", std::nullopt},
        {"a/../../x", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"//evil.example/x", std::nullopt},
        {"http://evil.example/x", std::nullopt},
        {"mailto:someone", std::nullopt},
        {"..\\x", std::nullopt},
        {"a\\..\\..\\x", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(resolve_gateway_target(base, row.path), row.target);
    }
    for (const std::string_view broken : {"", "not a url"}) {
        try {
            resolve_gateway_target(broken, "foo");
            ADD_FAILURE() << "no refusal for base \"" << broken << "\"";
        } catch (const HttpException& error) {
            EXPECT_EQ(error.status(), 500);
            EXPECT_EQ(error.detail(), "Gateway unavailable");
        }
    }
}

class GatewayProxyTest : public ::testing::Test {
  protected:
    GatewayProxyTest() : application(app, routes_in_match_order(), {.cors_frontend_port = 5173}) {
        settings.TELVO_GATEWAY_BASE_URL = gateway.base_url() + "/api/v1/";
        settings.SESSION_TOKEN = Secret("tok-secret");
        app.providers.get_settings = [this] {
            const std::lock_guard lock(mutex);
            return settings;
        };
        server.emplace([this](const HttpRequest& request) { return application.handle(request); },
                       HttpServerOptions{.handler_threads = 4});
        group.enter();
        group.start_new_thread([this] { server->run(group); }, {.name = "http_server"});
    }
    ~GatewayProxyTest() override {
        set_gateway_http_client_factory(nullptr);
        server->stop();
        group.exit();
    }

    void set_base_url(std::string base_url) {
        const std::lock_guard lock(mutex);
        settings.TELVO_GATEWAY_BASE_URL = std::move(base_url);
    }

    // With the session token, as the frontend sends it.
    test::HttpReply send(test::HttpCall call) {
        call.headers.emplace_back("x-session-token", "tok-secret");
        test::HttpClient client(server->port());
        return client.send(call);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

    test::HttpStandIn gateway;
    App app{"test"};
    std::mutex mutex;
    DrovanelSettings settings;
    Application application;
    std::optional<HttpServer> server;
    ConcurrencyGroup group{"gateway_proxy_itest"};
};

TEST_F(GatewayProxyTest, RelaysRequestAndAnswerWithoutTheSessionToken) {
    gateway.script({.status = 201,
                    .body = R"({"id":7})",
                    .headers = {{"X-Gateway-Extra", "yes"},
                                {"Set-Cookie", "a=1; Path=/"},
                                {"Set-Cookie", "b=2; Path=/"},
                                {"Keep-Alive", "timeout=5"}}});
    const auto reply = send({.method = "POST",
                             .target = "/gateway/foo?bar=baz&x-session-token=tok-secret&x=%2F",
                             .headers = {{"X-Custom-Header", "custom"},
                                         {"Authorization", "Bearer user-jwt"},
                                         {"Cookie", "x-session-token=tok-secret; theme=dark"},
                                         {"Connection", "keep-alive"},
                                         {"Content-Type", "application/json"}},
                             .body = R"({"name": "café"})"});
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, R"({"id":7})");
    EXPECT_EQ(reply.header("X-Gateway-Extra"), "yes");
    EXPECT_FALSE(reply.header("Keep-Alive").has_value());
    std::vector<std::string> cookies;
    for (const auto& [name, value] : reply.headers) {
        if (name == "Set-Cookie" || name == "set-cookie") cookies.push_back(value);
    }
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1; Path=/", "b=2; Path=/"}));

    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto& relayed = requests[0];
    EXPECT_EQ(relayed.method, "POST");
    EXPECT_EQ(relayed.target, "/api/v1/foo?bar=baz&x=%2F");
    EXPECT_EQ(relayed.body, R"({"name": "café"})");
    EXPECT_EQ(relayed.headers.at("x-custom-header"), "custom");
    EXPECT_EQ(relayed.headers.at("authorization"), "Bearer user-jwt");
    EXPECT_EQ(relayed.headers.at("cookie"), "theme=dark");
    EXPECT_EQ(relayed.headers.at("host"), "127.0.0.1:" + std::to_string(gateway.port()));
    EXPECT_FALSE(relayed.headers.contains("x-session-token"));
    for (const auto& [name, value] : relayed.headers) {
        EXPECT_THAT(value, Not(HasSubstr("tok-secret"))) << name;
    }
    EXPECT_THAT(relayed.target, Not(HasSubstr("tok-secret")));
}

// The token never reaches the gateway, whatever spelling carries it, also ones the server's own
// check would not take as the token.
TEST_F(GatewayProxyTest, TheSessionTokenIsDroppedUnderEverySpelling) {
    struct Case {
        std::string name;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string relayed_target;
        std::optional<std::string> relayed_cookie;  // none: no Cookie header relayed
    };
    const std::vector<Case> cases = {
        {"query name in capitals", "/gateway/q?X-Session-Token=tok-secret&a=1", {}, "/api/v1/q?a=1", {}},
        {"encoded query name", "/gateway/q?a=1&x%2Dsession%2Dtoken=tok-secret", {}, "/api/v1/q?a=1", {}},
        {"between semicolons", "/gateway/q?a=1;x-session-token=tok-secret;b=2", {}, "/api/v1/q?a=1;b=2", {}},
        {"repeated", "/gateway/q?x-session-token=a&x-session-token=tok-secret", {}, "/api/v1/q", {}},
        {"cookie name in capitals",
         "/gateway/q",
         {{"Cookie", "X-Session-Token=tok-secret; theme=dark"}},
         "/api/v1/q",
         "theme=dark"},
        {"only the token cookie", "/gateway/q", {{"Cookie", "X-SESSION-TOKEN=tok-secret"}}, "/api/v1/q", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateway.script({.status = 200, .body = "{}"});
        const std::size_t before = gateway.requests().size();
        EXPECT_EQ(send({.target = c.target, .headers = c.headers}).status, 200);
        const auto requests = gateway.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const auto& relayed = requests.back();
        EXPECT_EQ(relayed.target, c.relayed_target);
        const auto cookie = relayed.headers.find("cookie");
        EXPECT_EQ(cookie == relayed.headers.end() ? std::nullopt : std::optional(cookie->second),
                  c.relayed_cookie);
        for (const auto& [name, value] : relayed.headers) {
            EXPECT_THAT(value, Not(HasSubstr("tok-secret"))) << name;
        }
    }
}

TEST_F(GatewayProxyTest, AnswersAndRefusalsFollowTheGatewaysStatus) {
    const std::string base = settings.TELVO_GATEWAY_BASE_URL;
    // Not gzip at all: the relay must pass the bytes as they are, with their headers.
    std::string encoded(1500, '\0');
    for (std::size_t i = 0; i < encoded.size(); ++i) encoded[i] = static_cast<char>(i * 37 % 256);
    struct Case {
        std::string name;
        std::optional<test::StandInAnswer> answer;  // none: nothing may reach the gateway
        std::string target;
        int status;
        std::optional<std::string> body;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    const std::vector<Case> cases = {
        {"redirect into the gateway",
         test::StandInAnswer{
             .status = 302, .body = "", .headers = {{"Location", base + "auth/callback?code=123&state=abc"}}},
         "/gateway/auth/start",
         302,
         std::nullopt,
         {{"location", origin() + "/gateway/auth/callback?code=123&state=abc"}}},
        {"redirect elsewhere",
         test::StandInAnswer{
             .status = 302, .body = "", .headers = {{"Location", "https://elsewhere.example/auth"}}},
         "/gateway/auth/start",
         302,
         std::nullopt,
         {{"location", "https://elsewhere.example/auth"}}},
        {"client error passes",
         test::StandInAnswer{.status = 404, .body = R"({"e":1})"},
         "/gateway/x",
         404,
         R"({"e":1})",
         {}},
        {"server error",
         test::StandInAnswer{.status = 503, .body = "down for maintenance"},
         "/gateway/x",
         502,
         R"({"detail":"Bad gateway"})",
         {}},
        {"compressed answer",
         test::StandInAnswer{.body = encoded, .headers = {{"Content-Encoding", "gzip"}}},
         "/gateway/blob",
         200,
         encoded,
         {{"content-encoding", "gzip"}, {"content-length", "1500"}}},
        {"too long",
         test::StandInAnswer{.body = std::string(kMaxGatewayAnswerBytes + 1, 'x')},
         "/gateway/big",
         502,
         R"({"detail":"Bad gateway"})",
         {}},
        {"absolute URL", std::nullopt, "/gateway/http://evil.example/x", 400, std::string(kOutside), {}},
        {"two slashes", std::nullopt, "/gateway//evil.example/x", 400, std::string(kOutside), {}},
        {"encoded dots", std::nullopt, "/gateway/%2e%2e/%2e%2e/x", 400, std::string(kOutside), {}},
        {"backslash", std::nullopt, "/gateway/..%5c..%5cx", 400, std::string(kOutside), {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::size_t before = gateway.requests().size();
        if (row.answer) gateway.script(*row.answer);
        const auto reply = send({.target = row.target, .headers = {{"Accept-Encoding", "gzip"}}});
        EXPECT_EQ(reply.status, row.status);
        if (row.body) EXPECT_EQ(reply.body, *row.body);
        for (const auto& [name, value] : row.headers) EXPECT_EQ(reply.header(name), value) << name;
        EXPECT_EQ(gateway.requests().size(), before + (row.answer ? 1 : 0));
    }
}

TEST_F(GatewayProxyTest, NoAnswerInTimeIs504AndNoGatewayIs500) {
    set_gateway_http_client_factory([] {
        return GatewayHttpClient([](const http::Request& request) {
            http::Request shortened = request;
            shortened.timeout = 200ms;
            return http::send(shortened);
        });
    });
    gateway.script({.delay = 3000ms});
    const auto late = send({.target = "/gateway/slow"});
    EXPECT_EQ(late.status, 504);
    EXPECT_EQ(late.body, R"({"detail":"Gateway timeout"})");

    for (const std::string& base : {std::string(), std::string("http://127.0.0.1:9/api/")}) {
        SCOPED_TRACE(base);
        set_base_url(base);
        const auto reply = send({.target = "/gateway/x"});
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, R"({"detail":"Gateway unavailable"})");
    }
}

}  // namespace
}  // namespace drovanel::web
