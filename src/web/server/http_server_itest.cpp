// The transport through real sockets: keep-alive, HEAD, the caps and time-outs, and the stop.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/concurrency/concurrency_group.hpp"
#include "core/threads/events.hpp"
#include "test_support/http_client.hpp"
#include "test_support/wait.hpp"
#include "web/server/http_server.hpp"

namespace drovanel::web {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs a server on its own thread for the scope of `body`, and stops it after.
void with_server(HttpServer& server, const std::function<void()>& body) {
    ConcurrencyGroup group("http_server_itest");
    group.run([&](ConcurrencyGroup& threads) {
        threads.start_new_thread([&] { server.run(threads); }, {.name = "http_server"});
        struct StopAtEnd {
            HttpServer& server;
            ~StopAtEnd() { server.stop(); }
        } stop_at_end{server};
        body();
    });
}

// Echoes what the handler saw, so the client can check the decoded request.
HttpResponse echo(const HttpRequest& request) {
    std::string seen = request.method + " " + request.path;
    for (const auto& [name, value] : request.query) seen += " [" + name + "=" + value + "]";
    for (const auto& [name, value] : request.cookies) seen += " {" + name + "=" + value + "}";
    seen += " <" + request.body + ">";
    HttpResponse response{.status = 200, .body = seen};
    response.headers.set("Content-Type", "text/plain");
    return response;
}

TEST(HttpServer, ServesDecodedRequestsOnOneKeptConnectionAndAnswersHeadWithTheLengthOnly) {
    HttpServer server(echo, {.handler_threads = 2});
    with_server(server, [&] {
        test::HttpClient client(server.port());
        const auto first = client.send({.target = "/a%20b/c?x=1&y=two+words&x=2&z=%2F",
                                        .headers = {{"Cookie", "k=v; other=\"quoted\""}}});
        EXPECT_EQ(first.status, 200);
        EXPECT_EQ(first.body, "GET /a b/c [x=1] [y=two words] [z=/] {k=v} {other=quoted} <>");
        const auto second = client.send({.method = "POST", .target = "/p", .body = "payload"});
        EXPECT_EQ(second.body, "POST /p <payload>");
        const auto head = client.send({.method = "HEAD", .target = "/h"});
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.body, "");
        EXPECT_EQ(head.header("Content-Length"), std::to_string(std::string("HEAD /h <>").size()));
        EXPECT_EQ(client.send({.target = "/again"}).body, "GET /again <>");
    });
}

TEST(HttpServer, RefusesOversizedHeadersAndBodiesAndMalformedTargets) {
    HttpServer server(echo, {.handler_threads = 1, .max_header_bytes = 2048, .max_body_bytes = 4096});
    struct Case {
        std::string name;
        test::HttpCall call;
        int status;
    };
    const std::vector<Case> cases = {
        {"headers at the cap's edge", {.headers = {{"X-Big", std::string(1500, 'a')}}}, 200},
        {"headers over the cap", {.headers = {{"X-Big", std::string(3000, 'a')}}}, 431},
        {"body at the cap", {.method = "POST", .body = std::string(4096, 'b')}, 200},
        {"body over the cap", {.method = "POST", .body = std::string(4097, 'b')}, 413},
        {"bad escape in the path", {.target = "/x%zz"}, 400},
        {"absolute target", {.target = "http://elsewhere/x"}, 400},
    };
    with_server(server, [&] {
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            test::HttpClient client(server.port());
            EXPECT_EQ(client.send(row.call).status, row.status);
        }
    });
}

TEST(HttpServer, ConnectionsBeyondTheCapAreClosedAtOnceAndTheFreedPlaceIsTakenAgain) {
    HttpServer server(echo, {.handler_threads = 1, .max_connections = 2});
    with_server(server, [&] {
        auto first = std::make_unique<test::HttpClient>(server.port());
        test::HttpClient second(server.port());
        EXPECT_EQ(first->send({.target = "/1"}).status, 200);
        EXPECT_EQ(second.send({.target = "/2"}).status, 200);
        test::HttpClient third(server.port());
        EXPECT_TRUE(third.is_closed_by_server());
        first.reset();
        ASSERT_TRUE(test::wait_until([&] {
            test::HttpClient next(server.port());
            try {
                return next.send({.target = "/4"}).status == 200;
            } catch (const std::exception&) {
                return false;
            }
        }));
    });
}

TEST(HttpServer, DropsAClientTooSlowToSendItsRequestWhileServingOthers) {
    HttpServer server(echo, {.handler_threads = 1, .read_timeout = 600ms, .idle_timeout = 600ms});
    with_server(server, [&] {
        test::HttpClient slow(server.port(), 5s);
        const std::string request = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        const auto started = std::chrono::steady_clock::now();
        bool is_dropped = false;
        for (std::size_t i = 0; i < request.size() && !is_dropped; ++i) {
            try {
                slow.send_raw(request.substr(i, 1));
            } catch (const std::exception&) {
                is_dropped = true;
            }
            test::HttpClient other(server.port());
            EXPECT_EQ(other.send({.target = "/other"}).status, 200);
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(is_dropped || slow.is_closed_by_server());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

        // An idle kept-alive connection is closed as well.
        test::HttpClient idle(server.port(), 5s);
        EXPECT_EQ(idle.send({.target = "/once"}).status, 200);
        EXPECT_TRUE(idle.is_closed_by_server());
    });
}

TEST(HttpServer, AnAcceptedUpgradeHandsTheConnectionWithItsUnreadBytesToTheHook) {
    HttpServer server(
        [](const HttpRequest& request) {
            if (request.headers.get("Upgrade") == "websocket") return HttpResponse{.status = 101};
            return echo(request);
        },
        {.handler_threads = 2,
         .upgrade = [](const HttpRequest& request, int descriptor, std::string leftover) {
             const std::string greeting = "taken " + request.path + " after [" + leftover + "]";
             EXPECT_EQ(::write(descriptor, greeting.data(), greeting.size()),
                       static_cast<ssize_t>(greeting.size()));
             ::close(descriptor);
         }});
    with_server(server, [&] {
        test::HttpClient plain(server.port());
        EXPECT_EQ(plain.send({.target = "/plain"}).status, 200);
        test::HttpClient upgraded(server.port());
        upgraded.send_raw(
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nframe");
        EXPECT_EQ(upgraded.read_until_closed(), "taken /ws after [frame]");
        // The server still serves, and no longer counts the connection it gave away.
        EXPECT_EQ(plain.send({.target = "/after"}).status, 200);
    });
}

TEST(HttpServer, AHandlerFailureAnswersAGeneric500WithoutItsText) {
    HttpServer server(
        [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("secret-value-123"); },
        {.handler_threads = 1});
    with_server(server, [&] {
        test::HttpClient client(server.port());
        const auto reply = client.send({.target = "/x"});
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, R"({"detail": "Internal Server Error"})");
    });
}

TEST(HttpServer, StopLetsRequestsUnderWayFinishClosesIdleConnectionsAndFreesThePort) {
    Event entered;
    Event release;
    HttpServer server(
        [&](const HttpRequest& request) {
            if (request.path == "/wait") {
                entered.set();
                release.wait(Seconds(10));
            }
            return echo(request);
        },
        {.handler_threads = 2});
    const int port = server.port();
    EXPECT_THROW(HttpServer(echo, {.port = port}), ServerStartError);

    std::optional<test::HttpReply> waited;
    ConcurrencyGroup group("http_server_stop");
    group.run([&](ConcurrencyGroup& threads) {
        auto serving = threads.start_new_thread([&] { server.run(threads); }, {.name = "http_server"});
        test::HttpClient idle(port);
        EXPECT_EQ(idle.send({.target = "/first"}).status, 200);
        test::HttpClient busy(port);
        busy.send_raw("GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(entered.wait(Seconds(10)));
        server.stop();
        EXPECT_TRUE(idle.is_closed_by_server());
        release.set();
        waited = busy.read_reply();
        EXPECT_TRUE(busy.is_closed_by_server());
    });
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(waited->status, 200);
    EXPECT_EQ(waited->header("Connection"), "close");
    HttpServer again(echo, {.port = port});
    EXPECT_EQ(again.port(), port);
}

TEST(HttpServer, StopClosesRequestsStillRunningAfterTheGrace) {
    Event entered;
    Event release;
    HttpServer server(
        [&](const HttpRequest& request) {
            entered.set();
            release.wait(Seconds(10));
            return echo(request);
        },
        {.handler_threads = 1, .shutdown_grace = 300ms});
    with_server(server, [&] {
        test::HttpClient stuck(server.port(), 5s);
        stuck.send_raw("GET /stuck HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(entered.wait(Seconds(10)));
        server.stop();
        EXPECT_FALSE(stuck.read_reply().has_value());
        release.set();
    });
}

}  // namespace
}  // namespace drovanel::web
