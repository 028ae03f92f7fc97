// The token refresh against a loopback stand-in of Anthropic's token endpoint, on a clock the test
// sets and a short wake interval.

#include <barrier>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "services/config_service/local_config_service.hpp"
#include "test_support/config_service.hpp"
#include "test_support/files.hpp"
#include "test_support/http_stand_in.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

const TimePoint kStart{seconds(1'800'000'000)};
constexpr std::string_view kWokenUp = "Claude OAuth token refresh thread has woken up";
constexpr std::string_view kTokenReply =
    R"({"access_token": "new-access", "refresh_token": "new-refresh", "expires_in": 7200,)"
    R"( "scope": "user:inference user:profile", "token_type": "Bearer"})";

std::int64_t unix_ms(TimePoint when) {
    return std::chrono::duration_cast<milliseconds>(when.time_since_epoch()).count();
}

ClaudeOauthCredentials subscription(TimePoint expires_at, std::string access = "old-access") {
    return ClaudeOauthCredentials{.access_token = Secret(std::move(access)),
                                  .refresh_token = Secret("old-refresh"),
                                  .expires_at_unix_ms = unix_ms(expires_at),
                                  .scopes = {"user:inference"},
                                  .subscription_type = "max"};
}

struct RefreshFixture {
    test::HttpStandIn anthropic;
    test::ConfigFiles files;
    test::ManualClock clock{kStart};

    void run(Seconds wake_interval, const std::function<void(LocalConfigService&)>& body) {
        AnthropicOauthSignIn sign_in;
        LocalConfigServiceOptions options = files.options();
        options.endpoints = AnthropicOauthEndpoints::at(anthropic.base_url());
        options.now = clock.as_function();
        options.token_refresh_wake_interval = wake_interval;
        options.oauth_sign_in = &sign_in;
        LocalConfigService service(std::make_shared<ConcurrencyGroup>("config_service"), options);
        service.run([&] { body(service); });
    }
};

bool has_access_token(const GlobalAnthropicConfiguration& config, std::string_view token) {
    return config.anthropic_credentials &&
           std::holds_alternative<ClaudeOauthCredentials>(*config.anthropic_credentials) &&
           std::get<ClaudeOauthCredentials>(*config.anthropic_credentials).access_token.unwrap() == token;
}

}  // namespace

TEST(TokenRefresh, RefreshesAtTheFirstWakeInsideTheLastHourAndNotBefore) {
    RefreshFixture fixture;
    test::MessageCounter wakes{std::string(kWokenUp)};
    test::Inbox<GlobalAnthropicConfiguration> announced;
    const TimePoint expires_at = kStart + hours(2);
    fixture.anthropic.script({.body = std::string(kTokenReply)});
    fixture.run(milliseconds(5), [&](LocalConfigService& service) {
        service.register_global_anthropic_configuration_watcher(
            [&](const GlobalAnthropicConfiguration& config) { announced.push(config); });
        service.set_anthropic_credentials(subscription(expires_at));
        ASSERT_TRUE(wakes.wait_for_count(3));
        fixture.clock.set(expires_at - seconds(REFRESH_TOKEN_EXPIRY_BUFFER_SECONDS) - milliseconds(1));
        ASSERT_TRUE(wakes.wait_for_count(wakes.count() + 3));
        EXPECT_TRUE(fixture.anthropic.requests().empty());

        const TimePoint refreshed_at = expires_at - seconds(REFRESH_TOKEN_EXPIRY_BUFFER_SECONDS);
        fixture.clock.set(refreshed_at);
        ASSERT_TRUE(fixture.anthropic.wait_for_requests(1, seconds(10)));
        ASSERT_TRUE(
            announced.wait_for([](const auto& config) { return has_access_token(config, "new-access"); }));

        const auto request = fixture.anthropic.requests()[0];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/v1/oauth/token");
        EXPECT_EQ(request.body, fmt::format("grant_type=refresh_token&refresh_token=old-refresh&client_id={}",
                                            CLAUDE_CODE_CLIENT_ID));
        EXPECT_EQ(request.headers.at("accept"), "application/json");
        EXPECT_EQ(request.headers.at("content-type"), "application/x-www-form-urlencoded");

        const ClaudeOauthCredentials expected{.access_token = Secret("new-access"),
                                              .refresh_token = Secret("new-refresh"),
                                              .expires_at_unix_ms = unix_ms(refreshed_at + seconds(7200)),
                                              .scopes = {"user:inference", "user:profile"},
                                              .subscription_type = "max"};
        EXPECT_EQ(service.get_anthropic_credentials(), AnthropicCredentials(expected));
        EXPECT_EQ(test::read_file(fixture.files.credentials()), credentials_file_text(expected));

        // Fresh again: later wakes leave them alone.
        ASSERT_TRUE(wakes.wait_for_count(wakes.count() + 3));
        EXPECT_EQ(fixture.anthropic.requests().size(), 1u);
    });
}

TEST(TokenRefresh, FailedRefreshKeepsTheOldCredentialsAndRetriesWithoutLoggingSecrets) {
    RefreshFixture fixture;
    test::LogCapture log;
    test::MessageCounter ignored{"Ignoring the error; we'll try again later"};
    test::Inbox<GlobalAnthropicConfiguration> announced;
    fixture.anthropic.script(
        {.status = 400,
         .body = R"({"error": "invalid_grant", "error_description": "bad token old-refresh"})"});
    fixture.anthropic.script({.body = std::string(kTokenReply), .is_held = true});
    const auto old = subscription(kStart + seconds(60));
    fixture.run(milliseconds(5), [&](LocalConfigService& service) {
        service.register_global_anthropic_configuration_watcher(
            [&](const GlobalAnthropicConfiguration& config) { announced.push(config); });
        service.set_anthropic_credentials(old);
        ASSERT_TRUE(ignored.wait_for_count(1));
        // The retry is held at the stand-in: the old credentials are still in force.
        ASSERT_TRUE(fixture.anthropic.wait_for_in_flight(1, seconds(10)));
        EXPECT_EQ(service.get_anthropic_credentials(), AnthropicCredentials(old));
        EXPECT_EQ(test::read_file(fixture.files.credentials()), credentials_file_text(old));
        fixture.anthropic.release_held();
        EXPECT_TRUE(
            announced.wait_for([](const auto& config) { return has_access_token(config, "new-access"); }));
    });
    bool is_failure_logged = false;
    for (const auto& record : log.records()) {
        SCOPED_TRACE(record.message);
        for (const std::string_view secret :
             {"old-refresh", "old-access", "new-refresh", "new-access", "bad token"}) {
            EXPECT_EQ(record.message.find(secret), std::string::npos);
        }
        if (record.message.find("Error refreshing Claude OAuth credentials") != std::string::npos) {
            is_failure_logged = true;
        }
    }
    EXPECT_TRUE(is_failure_logged);
}

TEST(TokenRefresh, OneThreadAtMostAcrossConcurrentSetsAndRemoval) {
    RefreshFixture fixture;
    test::MessageCounter wakes{std::string(kWokenUp)};
    fixture.run(hours(1), [&](LocalConfigService& service) {
        constexpr int kCallers = 8;
        std::barrier together(kCallers);
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                together.arrive_and_wait();
                service.set_anthropic_credentials(
                    subscription(kStart + hours(10), fmt::format("access-{}", i)));
            });
        }
        for (auto& caller : callers) caller.join();
        EXPECT_TRUE(service.has_token_refresh_thread());
        ASSERT_TRUE(wakes.wait_for_count(1));

        service.remove_anthropic_credentials();
        EXPECT_FALSE(service.has_token_refresh_thread());

        service.set_anthropic_credentials(subscription(kStart + hours(10)));
        EXPECT_TRUE(service.has_token_refresh_thread());
        ASSERT_TRUE(wakes.wait_for_count(2));

        // Another kind of credentials ends the thread.
        service.set_anthropic_credentials(AnthropicApiKey{.anthropic_api_key = Secret("sk-key")});
        EXPECT_FALSE(service.has_token_refresh_thread());
    });
    // Every thread's first pass is at once: a second thread from the concurrent sets would show here.
    EXPECT_EQ(wakes.count(), 2u);
}

TEST(TokenRefresh, CredentialsSetDuringARefreshWinOverItsResult) {
    RefreshFixture fixture;
    test::MessageCounter wakes{std::string(kWokenUp)};
    fixture.anthropic.script({.body = std::string(kTokenReply), .is_held = true});
    const auto replacement = subscription(kStart + hours(10), "replacement-access");
    fixture.run(milliseconds(5), [&](LocalConfigService& service) {
        service.set_anthropic_credentials(subscription(kStart + seconds(60)));
        ASSERT_TRUE(fixture.anthropic.wait_for_in_flight(1, seconds(10)));
        service.set_anthropic_credentials(replacement);
        // The refreshing pass is held: the next wake comes after it has ended.
        const std::size_t passes = wakes.count();
        fixture.anthropic.release_held();
        ASSERT_TRUE(wakes.wait_for_count(passes + 1));
        EXPECT_EQ(service.get_anthropic_credentials(), AnthropicCredentials(replacement));
        EXPECT_EQ(test::read_file(fixture.files.credentials()), credentials_file_text(replacement));
    });
}

TEST(TokenRefresh, HungTokenEndpointDoesNotHoldUpStop) {
    RefreshFixture fixture;
    fixture.anthropic.set_default_answer({.body = std::string(kTokenReply), .is_held = true});
    // The service's group would fail its exit (a strand past its deadline) if the thread hung.
    EXPECT_NO_THROW(fixture.run(milliseconds(5), [&](LocalConfigService& service) {
        service.set_anthropic_credentials(subscription(kStart + seconds(60)));
        ASSERT_TRUE(fixture.anthropic.wait_for_in_flight(1, seconds(10)));
    }));
    fixture.anthropic.release_held();
}

}  // namespace drovanel
