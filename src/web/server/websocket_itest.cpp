// Websocket connections through real sockets: frames, closes, dropped client messages, vanished
// and slow clients, and the transport's stop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/concurrency/concurrency_group.hpp"
#include "core/models/json.hpp"
#include "core/threads/events.hpp"
#include "test_support/http_client.hpp"
#include "test_support/wait.hpp"
#include "test_support/websocket_client.hpp"
#include "web/server/http_server.hpp"
#include "web/server/websocket.hpp"
#include "web/stream/stream_everything.hpp"

namespace drovanel::web {
namespace {

using namespace std::chrono_literals;

// The connections the upgrade hook accepted, in order.
class Accepted {
  public:
    void add(std::shared_ptr<WebsocketConnection> connection) {
        {
            const std::lock_guard lock(mutex_);
            connections_.push_back(std::move(connection));
        }
        changed_.notify_all();
    }
    std::shared_ptr<WebsocketConnection> wait_for(std::size_t index) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return connections_.size() > index; });
        return connections_.size() > index ? connections_[index] : nullptr;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<WebsocketConnection>> connections_;
};

// An HTTP server whose "/ws" answers 101 and hands the connection to `transport`, for `body`.
void with_websocket_server(WebsocketTransport& transport, Accepted& accepted,
                           const std::function<void(int port)>& body) {
    HttpServerOptions options{.handler_threads = 2};
    options.upgrade = [&](const HttpRequest& request, int descriptor, std::string leftover) {
        try {
            accepted.add(transport.accept(request, descriptor, std::move(leftover)));
        } catch (const WebsocketAcceptError&) {  // the descriptor is closed already
        }
    };
    HttpServer server(
        [](const HttpRequest& request) {
            return request.path == "/ws" ? HttpResponse{.status = 101} : HttpResponse::json(404, "{}");
        },
        options);
    ConcurrencyGroup group("websocket_itest");
    group.run([&](ConcurrencyGroup& threads) {
        threads.start_new_thread([&] { server.run(threads); }, {.name = "http_server"});
        threads.start_new_thread([&] { transport.run(); }, {.name = "websocket_transport"});
        struct StopAtEnd {
            HttpServer& server;
            WebsocketTransport& transport;
            ~StopAtEnd() {
                server.stop();
                transport.stop();
            }
        } stop_at_end{server, transport};
        body(server.port());
    });
}

TEST(Websocket, SendsFramesInOrderDropsClientMessagesAndClosesWithCodeAndReason) {
    WebsocketTransport transport;
    Accepted accepted;
    with_websocket_server(transport, accepted, [&](int port) {
        test::WebsocketClient client(port, {.target = "/ws"});
        auto connection = accepted.wait_for(0);
        ASSERT_NE(connection, nullptr);
        // What the client sends changes nothing: the server reads it and goes on.
        client.send_text(R"({"hello": "server"})");
        client.send_text(std::string(60 * 1024, 'x'));
        EXPECT_EQ(connection->send_text("first"), SendResult::SENT);
        EXPECT_EQ(connection->send_text(std::string(200'000, 'y')), SendResult::SENT);
        EXPECT_EQ(client.read_text(), "first");
        EXPECT_EQ(client.read_text(), std::string(200'000, 'y'));
        std::thread closer([&] { connection->close(1001, "Server is stopping"); });
        EXPECT_EQ(client.read_text(), std::nullopt);
        closer.join();
        EXPECT_EQ(client.close_code(), 1001);
        EXPECT_EQ(client.close_reason(), "Server is stopping");
        EXPECT_TRUE(connection->gone().is_set());
        EXPECT_EQ(connection->send_text("late"), SendResult::PEER_GONE);
    });
}

TEST(Websocket, NoticesAClientThatVanishedOrSentAnOversizedMessage) {
    WebsocketTransport transport;
    Accepted accepted;
    with_websocket_server(transport, accepted, [&](int port) {
        test::WebsocketClient vanishing(port, {.target = "/ws"});
        auto first = accepted.wait_for(0);
        ASSERT_NE(first, nullptr);
        vanishing.drop();
        EXPECT_TRUE(first->gone().wait(10s));
        EXPECT_EQ(first->send_text("anyone?"), SendResult::PEER_GONE);

        test::WebsocketClient oversized(port, {.target = "/ws"});
        auto second = accepted.wait_for(1);
        ASSERT_NE(second, nullptr);
        oversized.send_text(std::string(64 * 1024 + 1, 'z'));
        EXPECT_EQ(oversized.read_text(), std::nullopt);
        EXPECT_EQ(oversized.close_code(), 1009);
        EXPECT_TRUE(second->gone().wait(10s));
    });
}

TEST(Websocket, AFrameAClientDoesNotReadTimesOutAndTheCloseFollowsTheFramesUnderWay) {
    WebsocketTransport transport({.write_timeout = 300ms, .close_timeout = 10s});
    Accepted accepted;
    with_websocket_server(transport, accepted, [&](int port) {
        test::WebsocketClient slow(port, {.target = "/ws", .receive_buffer_bytes = 4096});
        auto connection = accepted.wait_for(0);
        ASSERT_NE(connection, nullptr);
        const std::string frame(256 * 1024, 's');
        int sent = 0;
        SendResult result = SendResult::SENT;
        while (sent < 1000 && (result = connection->send_text(frame)) == SendResult::SENT) ++sent;
        ASSERT_EQ(result, SendResult::TIMED_OUT);
        std::thread closer([&] { connection->close(1013, "Client too slow"); });
        // The client reads again: the frames written arrive whole, the one under way too, then
        // the close.
        int received = 0;
        while (auto text = slow.read_text()) {
            EXPECT_EQ(*text, frame);
            ++received;
        }
        closer.join();
        EXPECT_EQ(received, sent + 1);
        EXPECT_EQ(slow.close_code(), 1013);
        EXPECT_EQ(slow.close_reason(), "Client too slow");
    });
}

TEST(Websocket, RefusesARequestThatIsNoHandshakeAndStopDropsOpenConnections) {
    WebsocketTransport transport;
    Accepted accepted;
    with_websocket_server(transport, accepted, [&](int port) {
        test::HttpClient plain(port);
        // Answered 101 by the route, yet no websocket handshake: the connection is closed.
        plain.send_raw("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const auto refusal = plain.read_reply();
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->status, 400);
        EXPECT_TRUE(plain.is_closed_by_server());

        test::WebsocketClient open(port, {.target = "/ws"});
        auto connection = accepted.wait_for(0);
        ASSERT_NE(connection, nullptr);
        transport.stop();
        EXPECT_TRUE(connection->gone().wait(10s));
        EXPECT_EQ(open.read_text(), std::nullopt);
        EXPECT_EQ(open.close_code(), std::nullopt);
    });
}

UserSession stream_session() {
    return UserSession::build(UserReference("websocket-itest-user"), UserSettings{}, "user@example.com",
                              OrganizationReference("websocket-itest-organization"), RequestID());
}

// A command's output can carry bytes that are no UTF-8 into a task's log lines.
const TaskID kLoggingTask("tsk_01jqdrp9q6f6ftv0dyprbbmcxr");
constexpr std::string_view kLogLineWithBadBytes = "caf\xC3\xA9 \xC3\x28 \xFF end";
constexpr std::string_view kLogLineAsSent = "caf\xC3\xA9 \xEF\xBF\xBD( \xEF\xBF\xBD end";

StreamingUpdate update_with_request(const RequestID& request_id) {
    StreamingUpdate update;
    update.finished_request_ids.push_back(request_id);
    update.task_update_by_task_id[kLoggingTask].logs = {std::string(kLogLineWithBadBytes)};
    return update;
}

TEST(ToWebsocketStream, EndsEachWayWithItsCloseCodeAndTheErrorRecordAfterAFailure) {
    struct Case {
        std::string name;
        std::function<void()> ending;  // what the second step does instead of giving an update
        std::optional<std::string> error_class;
        std::optional<std::string> error_text;
        int code;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"exhausted", [] {}, std::nullopt, std::nullopt, 1000, "Stream ended normally"},
        {"server stopping", [] { throw ServerStopped("Shutting down because the server is stopping."); },
         std::nullopt, std::nullopt, 1001, "Server is stopping"},
        {"client too slow", [] { throw ClientTooSlow("Client too slow"); }, std::nullopt, std::nullopt, 1013,
         "Client too slow"},
        {"expected failure", [] { throw ExpectedError("the project is gone"); }, "ExpectedError",
         "the project is gone", 1011, "Internal Server Error"},
        {"unexpected failure", [] { throw std::runtime_error("secret detail of /home/user"); }, std::nullopt,
         "Internal Server Error", 1011, "Internal Server Error"},
    };
    WebsocketTransport transport;
    Accepted accepted;
    with_websocket_server(transport, accepted, [&](int port) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            test::WebsocketClient client(port, {.target = "/ws"});
            auto connection = accepted.wait_for(i);
            ASSERT_NE(connection, nullptr);
            const RequestID request_id;
            int steps = 0;
            Event close_event;
            std::thread sender([&] {
                to_websocket_stream(
                    stream_session(),
                    [&]() -> std::optional<StreamingUpdate> {
                        if (steps++ == 0) return update_with_request(request_id);
                        c.ending();
                        return std::nullopt;
                    },
                    *connection, close_event);
            });
            // Whatever follows, the first frame goes out, its bad bytes replaced.
            const json::Json first = json::Json::parse(client.read_text().value_or("null"));
            EXPECT_EQ(first.value(json::Json::json_pointer("/finishedRequestIds"), json::Json()),
                      json::Json::array({request_id.str()}));
            const json::Json::json_pointer logs("/taskUpdateByTaskId/" + kLoggingTask.str() + "/logs");
            EXPECT_EQ(first.value(logs, json::Json()), json::Json::array({kLogLineAsSent})) << first.dump();
            if (c.error_text) {
                const json::Json record = json::Json::parse(client.read_text().value_or("null"));
                if (c.error_class)
                    EXPECT_THAT(record["exception"].get<std::string>(), ::testing::HasSubstr(*c.error_class));
                EXPECT_EQ(record["args"], json::Json::array({*c.error_text}));
                EXPECT_TRUE(record["tracebackDict"].is_null());
            }
            EXPECT_EQ(client.read_text(), std::nullopt);
            sender.join();
            EXPECT_EQ(client.close_code(), c.code);
            EXPECT_EQ(client.close_reason(), c.reason);
            EXPECT_TRUE(close_event.is_set());
        }

        // A client that vanished ends the stream at the next frame, with nothing sent.
        test::WebsocketClient vanishing(port, {.target = "/ws"});
        auto connection = accepted.wait_for(cases.size());
        ASSERT_NE(connection, nullptr);
        vanishing.drop();
        Event close_event;
        std::atomic<int> steps = 0;
        std::thread sender([&] {
            to_websocket_stream(
                stream_session(),
                [&]() -> std::optional<StreamingUpdate> {
                    ++steps;
                    std::this_thread::sleep_for(10ms);
                    return StreamingUpdate{};
                },
                *connection, close_event);
        });
        EXPECT_TRUE(close_event.wait(10s));
        sender.join();
        EXPECT_LT(steps.load(), 100);
    });
}

}  // namespace
}  // namespace drovanel::web
