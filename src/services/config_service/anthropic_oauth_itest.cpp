// The browser sign-in against a loopback stand-in of Anthropic's endpoints; the browser's redirect
// is a request to the callback server.

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/http/http_client.hpp"
#include "core/utils/pkce.hpp"
#include "services/config_service/anthropic_oauth.hpp"
#include "test_support/config_service.hpp"
#include "test_support/http_stand_in.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel {
namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

const TimePoint kNow{seconds(1'800'000'000)};
constexpr std::string_view kSignInTokenReply =
    R"({"access_token": "new-access", "refresh_token": "new-refresh", "expires_in": 3600,)"
    R"( "scope": "org:create_api_key user:profile user:inference"})";
const AnthropicApiKey kWorkingKey{.anthropic_api_key = Secret("sk-working"), .generated_from_oauth = false};

struct SignInFixture {
    test::HttpStandIn anthropic;
    test::ConfigFiles files;
    test::ManualClock clock{kNow};
    AnthropicOauthSignIn sign_in{
        {.endpoints = AnthropicOauthEndpoints::at(anthropic.base_url()), .now = clock.as_function()}};

    // A service holding the working key.
    void run(const std::function<void(LocalConfigService&)>& body) {
        LocalConfigServiceOptions options = files.options();
        options.endpoints = AnthropicOauthEndpoints::at(anthropic.base_url());
        options.oauth_sign_in = &sign_in;
        options.token_refresh_wake_interval = std::chrono::hours(1);
        LocalConfigService service(std::make_shared<ConcurrencyGroup>("config_service"), options);
        service.run([&] {
            service.set_anthropic_credentials(kWorkingKey);
            body(service);
        });
    }
};

std::string state_of(const AnthropicOauthSignIn::Started& started) {
    return parse_query_parameters(started.authorization_url).at("state");
}

// What the browser does after the sign-in page.
http::Response browser_returns(int port, const std::string& query) {
    return http::send({.url = fmt::format("http://127.0.0.1:{}/callback?{}", port, query),
                       .timeout = std::chrono::seconds(20)});
}

// Makes the listening socket on that port of this process stop listening, so that its next accept
// fails for good.
void shut_down_listener(int port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in address{};
        socklen_t size = sizeof address;
        int is_listening = 0;
        socklen_t flag_size = sizeof is_listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            address.sin_family != AF_INET || ntohs(address.sin_port) != port ||
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &is_listening, &flag_size) != 0 ||
            is_listening == 0) {
            continue;
        }
        ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
        return;
    }
    FAIL() << "no listening socket on port " << port;
}

}  // namespace

TEST(AnthropicOauth, AuthorisationAddressIsExact) {
    struct Row {
        AnthropicAccountType account_type;
        std::string host;
    };
    const std::vector<Row> rows = {{AnthropicAccountType::CLAUDE, "https://claude.example"},
                                   {AnthropicAccountType::ANTHROPIC_CONSOLE, "https://console.example"}};
    test::ConfigFiles files;
    AnthropicOauthSignIn sign_in{{.endpoints = {.claude_site_url = "https://claude.example/",
                                                .console_url = "https://console.example",
                                                .api_url = "https://api.example"}}};
    LocalConfigServiceOptions options = files.options();
    options.oauth_sign_in = &sign_in;
    LocalConfigService service(std::make_shared<ConcurrencyGroup>("config_service"), options);
    service.run([&] {
        for (const auto& row : rows) {
            SCOPED_TRACE(enum_text(row.account_type));
            const auto started = sign_in.start(service, row.account_type);
            const auto parameters = parse_query_parameters(started.authorization_url);
            const std::string& state = parameters.at("state");
            const std::string& challenge = parameters.at("code_challenge");
            EXPECT_EQ(state.size(), 43u);
            EXPECT_EQ(challenge.size(), 43u);
            EXPECT_EQ(
                started.authorization_url,
                fmt::format("{}/oauth/authorize?code=true&client_id={}&response_type=code"
                            "&redirect_uri=http%3A%2F%2Flocalhost%3A{}%2Fcallback"
                            "&scope=org%3Acreate_api_key+user%3Aprofile+user%3Ainference"
                            "&code_challenge={}&code_challenge_method=S256&state={}",
                            row.host, CLAUDE_CODE_CLIENT_ID, *sign_in.pending_port(), challenge, state));
        }
    });
}

TEST(AnthropicOauth, TwoStartsShareThePortAndOnlyTheNewerStateCompletes) {
    SignInFixture fixture;
    fixture.run([&](LocalConfigService& service) {
        const auto first = fixture.sign_in.start(service, AnthropicAccountType::CLAUDE);
        const int port = *fixture.sign_in.pending_port();
        const auto second = fixture.sign_in.start(service, AnthropicAccountType::CLAUDE);
        EXPECT_EQ(*fixture.sign_in.pending_port(), port);
        EXPECT_EQ(first.server_thread, second.server_thread);
        ASSERT_NE(state_of(first), state_of(second));
        // Starting changes nothing yet.
        EXPECT_EQ(service.get_anthropic_credentials(), AnthropicCredentials(kWorkingKey));

        const auto stale = browser_returns(port, "code=c1&state=" + state_of(first));
        EXPECT_EQ(stale.status, 400);
        EXPECT_EQ(stale.body, R"({"detail":"Invalid state"})");
        EXPECT_TRUE(fixture.anthropic.requests().empty());

        fixture.anthropic.script({.body = std::string(kSignInTokenReply)});
        fixture.anthropic.script(
            {.body = R"({"account": {"uuid": "u"}, "organization": {"organization_type": "claude_max"}})"});
        const auto done = browser_returns(port, "code=the+code%21&state=" + state_of(second));
        EXPECT_EQ(done.status, 307);

        const auto requests = fixture.anthropic.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, "/v1/oauth/token");
        EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
        const std::string verifier = parse_query_parameters("?" + requests[0].body).at("code_verifier");
        EXPECT_EQ(pkce_code_challenge(verifier),
                  parse_query_parameters(second.authorization_url).at("code_challenge"));
        EXPECT_EQ(
            requests[0].body,
            fmt::format("grant_type=authorization_code&code=the+code%21"
                        "&redirect_uri=http%3A%2F%2Flocalhost%3A{}%2Fcallback&client_id={}&code_verifier={}"
                        "&state={}",
                        port, CLAUDE_CODE_CLIENT_ID, verifier, state_of(second)));
        EXPECT_EQ(requests[1].method, "GET");
        EXPECT_EQ(requests[1].target, "/api/oauth/profile");
        EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer new-access");

        const ClaudeOauthCredentials expected{
            .access_token = Secret("new-access"),
            .refresh_token = Secret("new-refresh"),
            .expires_at_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      (kNow + seconds(3600)).time_since_epoch())
                                      .count(),
            .scopes = {"org:create_api_key", "user:profile", "user:inference"},
            .subscription_type = "max"};
        EXPECT_EQ(service.get_anthropic_credentials(), AnthropicCredentials(expected));
        EXPECT_TRUE(service.has_token_refresh_thread());
        EXPECT_FALSE(fixture.sign_in.pending_port().has_value());
        // The server ends after its last answer.
        second.server_thread->join(std::chrono::seconds(10));
        EXPECT_FALSE(second.server_thread->is_alive());
    });
}

TEST(AnthropicOauth, ASignInAfterItsServerEndedGetsANewServer) {
    SignInFixture fixture;
    fixture.run([&](LocalConfigService& service) {
        const auto first = fixture.sign_in.start(service, AnthropicAccountType::CLAUDE);
        const int dead_port = *fixture.sign_in.pending_port();
        shut_down_listener(dead_port);
        first.server_thread->join(std::chrono::seconds(10));
        ASSERT_FALSE(first.server_thread->is_alive());

        const auto second = fixture.sign_in.start(service, AnthropicAccountType::CLAUDE);
        const int port = *fixture.sign_in.pending_port();
        EXPECT_NE(port, dead_port);
        EXPECT_NE(second.server_thread.get(), first.server_thread.get());
        // The new server answers.
        EXPECT_EQ(browser_returns(port, "code=c&state=" + state_of(first)).status, 400);
    });
}

TEST(AnthropicOauth, SubscriptionTypeIsTheOrganizationTypeWithoutItsClaudePrefix) {
    struct Row {
        std::string organization_type;
        std::string subscription_type;
    };
    const std::vector<Row> rows = {{"claude_max", "max"},
                                   {"claude_pro", "pro"},
                                   {"claude_", ""},
                                   {"claude", "claude"},
                                   {"enterprise", "enterprise"}};
    SignInFixture fixture;
    fixture.run([&](LocalConfigService& service) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.organization_type);
            const auto started = fixture.sign_in.start(service, AnthropicAccountType::CLAUDE);
            fixture.anthropic.script({.body = std::string(kSignInTokenReply)});
            fixture.anthropic.script(
                {.body = fmt::format(R"({{"organization": {{"organization_type": "{}"}}}})",
                                     row.organization_type)});
            const LoopbackReply reply = fixture.sign_in.handle_callback("code", state_of(started));
            EXPECT_EQ(reply.status, 307);
            EXPECT_EQ(reply.headers,
                      (decltype(reply.headers){{"Location", fixture.anthropic.base_url() +
                                                                "/oauth/code/success?app=claude-code"}}));
            const auto credentials = service.get_anthropic_credentials();
            ASSERT_TRUE(credentials && std::holds_alternative<ClaudeOauthCredentials>(*credentials));
            EXPECT_EQ(std::get<ClaudeOauthCredentials>(*credentials).subscription_type,
                      row.subscription_type);
        }
    });
}

TEST(AnthropicOauth, CancelledOrFailedSignInsLeaveTheWorkingCredentials) {
    SignInFixture fixture;
    test::LogCapture log;
    fixture.run([&](LocalConfigService& service) {
        // A callback after a cancel.
        const auto cancelled = fixture.sign_in.start(service, AnthropicAccountType::CLAUDE);
        fixture.sign_in.cancel();
        cancelled.server_thread->join(std::chrono::seconds(10));
        EXPECT_FALSE(cancelled.server_thread->is_alive());
        const LoopbackReply after_cancel = fixture.sign_in.handle_callback("code", state_of(cancelled));
        EXPECT_EQ(after_cancel.status, 400);
        EXPECT_EQ(after_cancel.body, R"({"detail":"Invalid state"})");

        // A console sign-in whose key creation answers without a key.
        const auto console = fixture.sign_in.start(service, AnthropicAccountType::ANTHROPIC_CONSOLE);
        const int port = *fixture.sign_in.pending_port();
        fixture.anthropic.script({.body = std::string(kSignInTokenReply)});
        fixture.anthropic.script({.body = R"({"key_id": "k", "note": "sk-ant-leaked"})"});
        const auto missing = browser_returns(port, "code=c&state=" + state_of(console));
        EXPECT_EQ(missing.status, 500);
        EXPECT_EQ(missing.body, R"({"detail":"Missing raw_key from Anthropic"})");
        EXPECT_EQ(service.get_anthropic_credentials(), AnthropicCredentials(kWorkingKey));
        EXPECT_EQ(fixture.sign_in.pending_port(), port);

        // A failing token exchange.
        fixture.anthropic.script({.status = 400, .body = R"({"error": "invalid_grant"})"});
        EXPECT_EQ(browser_returns(port, "code=c&state=" + state_of(console)).status, 500);
        EXPECT_EQ(service.get_anthropic_credentials(), AnthropicCredentials(kWorkingKey));

        // The still pending sign-in can complete.
        fixture.anthropic.script({.body = std::string(kSignInTokenReply)});
        fixture.anthropic.script({.body = R"({"raw_key": "sk-ant-created"})"});
        EXPECT_EQ(browser_returns(port, "code=c&state=" + state_of(console)).status, 307);
        EXPECT_EQ(service.get_anthropic_credentials(),
                  AnthropicCredentials(AnthropicApiKey{.anthropic_api_key = Secret("sk-ant-created"),
                                                       .generated_from_oauth = true}));
        const auto requests = fixture.anthropic.requests();
        EXPECT_EQ(requests.back().target, "/api/oauth/claude_cli/create_api_key");
        EXPECT_EQ(requests.back().headers.at("authorization"), "Bearer new-access");
    });
    bool is_missing_key_logged = false;
    for (const auto& record : log.records()) {
        SCOPED_TRACE(record.message);
        for (const std::string_view secret :
             {"new-access", "new-refresh", "sk-ant-leaked", "sk-ant-created", "sk-working"}) {
            EXPECT_EQ(record.message.find(secret), std::string::npos);
        }
        if (record.message == "Missing raw_key from Anthropic. Reply keys were: [key_id, note]")
            is_missing_key_logged = true;
    }
    EXPECT_TRUE(is_missing_key_logged);
}

TEST(AnthropicOauth, StoppingTheServiceEndsAPendingSignInWhoseExchangeHangs) {
    SignInFixture fixture;
    fixture.anthropic.set_default_answer({.body = std::string(kSignInTokenReply), .is_held = true});
    std::optional<http::Response> answer;
    std::thread browser;
    // A server thread past the group's deadline would fail the service's exit.
    EXPECT_NO_THROW(fixture.run([&](LocalConfigService& service) {
        const auto started = fixture.sign_in.start(service, AnthropicAccountType::CLAUDE);
        const int port = *fixture.sign_in.pending_port();
        browser = std::thread([&, port, state = state_of(started)] {
            try {
                answer = browser_returns(port, "code=c&state=" + state);
            } catch (const http::HttpError&) {
            }
        });
        ASSERT_TRUE(fixture.anthropic.wait_for_in_flight(1, seconds(10)));
    }));
    browser.join();
    fixture.anthropic.release_held();
    EXPECT_FALSE(fixture.sign_in.pending_port().has_value());
    if (answer) {
        EXPECT_EQ(answer->status, 503);
    }
}

}  // namespace drovanel
