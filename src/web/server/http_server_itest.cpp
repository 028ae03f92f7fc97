// The transport through real sockets: keep-alive, HEAD, the caps and time-outs, held connections,
// the body budget, and the stop.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/concurrency/concurrency_group.hpp"
#include "core/threads/events.hpp"
#include "test_support/http_client.hpp"
#include "test_support/peak_memory.hpp"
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

// What the parser refuses gets a 400 before the connection closes, rather than a silent close.
TEST(HttpServer, MalformedRequestsAreAnswered400ThenClosed) {
    HttpServer server(echo, {.handler_threads = 1});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no HTTP version", "GET /\r\nHost: 127.0.0.1\r\n\r\n"},
        {"two lengths",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        {"length and chunked",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n"
         "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n"},
        {"negative length", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n"},
        {"bad chunk size",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\na\r\n"},
    };
    with_server(server, [&] {
        for (const auto& [name, bytes] : cases) {
            SCOPED_TRACE(name);
            test::HttpClient client(server.port(), 5s);
            client.send_raw(bytes);
            const std::string answer = client.read_until_closed();
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
            EXPECT_THAT(answer, HasSubstr("Connection: close"));
        }
        // The server serves on.
        test::HttpClient client(server.port());
        EXPECT_EQ(client.send({.target = "/after"}).status, 200);
    });
}

TEST(HttpServer, AtTheCapANewConnectionTakesThePlaceOfTheOneIdleLongestUnlessAllAreHandling) {
    Event entered;
    Event release;
    int waiting = 0;
    std::mutex mutex;
    HttpServer server(
        [&](const HttpRequest& request) {
            if (request.path == "/wait") {
                {
                    const std::lock_guard lock(mutex);
                    if (++waiting == 2) entered.set();
                }
                release.wait(Seconds(10));
            }
            return echo(request);
        },
        {.handler_threads = 2, .max_connections = 2});
    with_server(server, [&] {
        test::HttpClient first(server.port());
        test::HttpClient second(server.port());
        EXPECT_EQ(first.send({.target = "/1"}).status, 200);
        EXPECT_EQ(second.send({.target = "/2"}).status, 200);
        // Both idle: the first, idle longest, makes room.
        test::HttpClient third(server.port());
        EXPECT_EQ(third.send({.target = "/3"}).status, 200);
        EXPECT_TRUE(first.is_closed_by_server());
        EXPECT_EQ(second.send({.target = "/2-again"}).status, 200);

        // Both handling a request: the new one is closed instead.
        second.send_raw("GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        third.send_raw("GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(entered.wait(Seconds(10)));
        test::HttpClient refused(server.port());
        EXPECT_TRUE(refused.is_closed_by_server());
        release.set();
        EXPECT_EQ(second.read_reply()->status, 200);
        EXPECT_EQ(third.read_reply()->status, 200);
    });
}

// Connections a hostile client holds: the half-open send nothing, the dribblers send a request's
// headers a byte every 100 ms and never end them. One the server closes is opened again a second
// later.
class HeldConnections {
  public:
    HeldConnections(int port, int half_open, int dribbling) : port_(port) {
        for (int i = 0; i < half_open + dribbling; ++i)
            held_.push_back({connect_to_server(), i >= half_open, 0, {}});
    }
    ~HeldConnections() {
        for (const auto& held : held_) {
            if (held.descriptor >= 0) ::close(held.descriptor);
        }
    }
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    // Holds them until `stop` is set.
    void hold(const ReadOnlyEvent& stop) {
        static constexpr std::string_view kDribble = "GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
        auto next_byte = std::chrono::steady_clock::now();
        std::vector<pollfd> watched;
        for (const auto& held : held_) watched.push_back({held.descriptor, POLLIN, 0});
        while (!stop.is_set()) {
            ::poll(watched.data(), watched.size(), 20);
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < held_.size(); ++i) {
                if (watched[i].revents == 0) continue;
                char buffer[4096];
                if (::recv(held_[i].descriptor, buffer, sizeof buffer, MSG_DONTWAIT) > 0) continue;
                ::close(held_[i].descriptor);
                held_[i] = {-1, held_[i].is_dribbling, 0, now};
                watched[i].fd = -1;
            }
            if (now < next_byte) continue;
            next_byte += 100ms;
            for (std::size_t i = 0; i < held_.size(); ++i) {
                Held& held = held_[i];
                if (held.descriptor < 0 && now - held.closed_at >= 1s) {
                    held.descriptor = connect_to_server();
                    watched[i].fd = held.descriptor;
                }
                if (held.descriptor < 0 || !held.is_dribbling) continue;
                const char byte = held.sent < kDribble.size() ? kDribble[held.sent] : 'a';
                if (::send(held.descriptor, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) ++held.sent;
            }
        }
    }

  private:
    struct Held {
        int descriptor;  // -1 while closed
        bool is_dribbling;
        std::size_t sent;
        std::chrono::steady_clock::time_point closed_at;
    };

    int connect_to_server() const {
        const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "cannot connect: " << std::strerror(errno);
        }
        return descriptor;
    }

    int port_;
    std::vector<Held> held_;
};

// Hundreds of sockets on both ends of the connections in this one process.
void allow_descriptors(rlim_t wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_GE(limit.rlim_cur, wanted) << "the hard limit on descriptors is too low for this test";
}

TEST(HttpServer, ANewClientIsServedPromptlyWhileHundredsOfConnectionsAreHeld) {
    allow_descriptors(2048);
    struct Case {
        std::string name;
        int half_open;
        int dribbling;
    };
    const std::vector<Case> cases = {
        {"300 half-open", 300, 0},
        {"300 slow dribblers", 0, 300},
        {"300 half-open and 300 slow dribblers", 300, 300},
    };
    // The default caps and time-outs but a long header time-out, so that a server the held
    // connections block stands far apart from a loaded machine's slow answer.
    HttpServer server(echo, {.handler_threads = 2, .header_timeout = 30s});
    with_server(server, [&] {
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            HeldConnections held(server.port(), row.half_open, row.dribbling);
            Event stop;
            ConcurrencyGroup group("held_connections");
            group.run([&](ConcurrencyGroup& threads) {
                threads.start_new_thread([&] { held.hold(stop); }, {.name = "held_connections"});
                // A server the held connections block serves a newcomer only once one of them
                // reaches its header time-out (30 s); a loaded run took up to 6.4 s.
                constexpr auto kServedWithin = 15s;
                for (int i = 0; i < 6; ++i) {
                    const auto started = std::chrono::steady_clock::now();
                    try {
                        test::HttpClient fresh(server.port(), kServedWithin);
                        EXPECT_EQ(fresh.send({.target = "/fresh"}).status, 200);
                    } catch (const std::exception& e) {
                        ADD_FAILURE() << "probe " << i << ": " << e.what();
                    }
                    EXPECT_LT(std::chrono::steady_clock::now() - started, kServedWithin) << "probe " << i;
                    // Spread over the time the held connections keep dribbling.
                    std::this_thread::sleep_for(200ms);
                }
                stop.set();
            });
        }
    });
}

TEST(HttpServer, DropsAClientTooSlowToSendItsHeadersWhileServingOthers) {
    HttpServer server(echo, {.handler_threads = 1, .header_timeout = 600ms, .idle_timeout = 600ms});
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

TEST(HttpServer, AnAnswerLargerThanTheSocketTakesIsWrittenWholeAndAReaderThatStallsIsDropped) {
    // Far more than the socket buffers hold: the handler's own write stops part-way.
    std::string large(16 * 1024 * 1024, 0);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    HttpServer server(
        [&](const HttpRequest& request) {
            if (request.path != "/large") return echo(request);
            return HttpResponse{.status = 200, .body = large};
        },
        {.handler_threads = 2, .write_timeout = 2s});
    with_server(server, [&] {
        test::HttpClient late(server.port());
        late.send_raw("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        test::HttpClient stalled(server.port(), 5s);
        stalled.send_raw("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(test::HttpClient(server.port()).send({.target = "/other"}).body, "GET /other <>");

        const auto reply = late.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body.size(), large.size());
        EXPECT_TRUE(reply->body == large);
        EXPECT_EQ(late.send({.target = "/again"}).body, "GET /again <>");

        std::this_thread::sleep_for(2500ms);
        EXPECT_LT(stalled.read_until_closed().size(), large.size());
    });
}

TEST(HttpServer, ALargeBodyWaitsForRoomInTheBodyBudgetAndGets503WhenNoneComes) {
    Event entered;
    Event release;
    HttpServer server(
        [&](const HttpRequest& request) {
            if (request.path == "/hold") {
                entered.set();
                release.wait(Seconds(10));
            }
            return HttpResponse{.status = 200, .body = std::to_string(request.body.size())};
        },
        {.handler_threads = 2,
         .max_held_body_bytes = 10'000'000,
         .unbudgeted_body_bytes = 1'000,
         .body_wait_timeout = 500ms});
    const auto headers = [](std::string_view path, std::size_t length) {
        return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n", path, length);
    };
    // More than the sockets' buffers hold: a client sending it is still sending when refused.
    const std::string large(8'000'000, 'l');
    with_server(server, [&] {
        test::HttpClient holder(server.port());
        holder.send_raw(headers("/hold", large.size()) + large);
        ASSERT_TRUE(entered.wait(Seconds(10)));

        // No room while the held body's handler runs: the next large one waits, then is refused,
        // and the refusal reaches its client although the server never reads the body.
        test::HttpClient refused(server.port());
        refused.send_raw(headers("/refused", large.size()) + large);
        const auto refusal = refused.read_reply();
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->status, 503);
        EXPECT_EQ(refusal->header("Connection"), "close");

        // A small body needs no room.
        test::HttpClient small(server.port());
        EXPECT_EQ(small.send({.method = "POST", .target = "/small", .body = std::string(1'000, 's')}).body,
                  "1000");

        // Room freed by the handler's end lets a waiting body in.
        test::HttpClient next(server.port());
        next.send_raw(headers("/next", large.size()));
        release.set();
        EXPECT_EQ(holder.read_reply()->body, std::to_string(large.size()));
        next.send_raw(large);
        const auto admitted = next.read_reply();
        ASSERT_TRUE(admitted.has_value());
        EXPECT_EQ(admitted->status, 200);
        EXPECT_EQ(admitted->body, std::to_string(large.size()));
    });
}

TEST(HttpServer, ABurstOfLargeBodiesIsHeldWithinTheBudgetAndItsMemoryGivenBack) {
    const std::size_t body_bytes = 15 * 1024 * 1024;
    HttpServer server(
        [](const HttpRequest& request) {
            return HttpResponse{.status = 200, .body = std::to_string(request.body.size())};
        },
        {.body_wait_timeout = 120s});
    const std::string request =
        fmt::format("POST /burst HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n", body_bytes) +
        std::string(body_bytes, 'b');
    with_server(server, [&] {
        EXPECT_EQ(test::HttpClient(server.port()).send({.target = "/warm"}).status, 200);
        const test::PeakMemory memory;
        ConcurrencyGroup clients("burst_clients", {.exit_timeout_seconds = Seconds(180)});
        clients.run([&](ConcurrencyGroup& threads) {
            for (int i = 0; i < 64; ++i) {
                threads.start_new_thread([&] {
                    test::HttpClient client(server.port(), 120s);
                    client.send_raw(request);
                    const auto reply = client.read_reply();
                    ASSERT_TRUE(reply.has_value());
                    EXPECT_EQ(reply->status, 200);
                    EXPECT_EQ(reply->body, std::to_string(body_bytes));
                });
            }
        });
        // 64 bodies read at once would be 960 MB.
        EXPECT_LT(memory.grown_bytes(), 400 << 20);
        EXPECT_LT(memory.now_grown_bytes(), 100 << 20);
        std::printf("Memory in use after the burst: %+lld MB; at its peak: +%lld MB\n",
                    static_cast<long long>(memory.now_grown_bytes() >> 20),
                    static_cast<long long>(memory.grown_bytes() >> 20));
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
