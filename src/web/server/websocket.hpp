#pragma once

// The websocket side of the transport: connections the HTTP server handed over after a 101 answer.
// One I/O thread reads and writes every connection; each connection's operations run on its own
// strand. The server only sends: what a client sends is read and dropped, so that pings and closes
// are answered. Callers block on a connection from their own threads. (Beast stays in the source
// file.)
//
//   WebsocketTransport transport;
//   threads.start_new_thread([&] { transport.run(); });
//   HttpServerOptions options{.upgrade = [&](const HttpRequest& request, int fd, std::string rest) {
//       auto connection = transport.accept(request, fd, std::move(rest));
//       ... hand `connection` to a thread that sends ...
//   }};
//   if (connection->send_text(frame) != SendResult::SENT) ...;
//   connection->close(1000, "Stream ended normally");

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "web/http_records.hpp"
#include "web/websocket_connection.hpp"

namespace drovanel::web {

struct WebsocketOptions {
    // A longer client message fails the connection (close 1009).
    std::size_t max_message_bytes = 64 * 1024;
    // For the handshake's answer and for each frame.
    std::chrono::milliseconds write_timeout{30'000};
    // How long a close waits for the close frame to go out and the peer's to come back.
    std::chrono::milliseconds close_timeout{5'000};
    // How long `stop_after_closes` lets the connections close before it drops them.
    std::chrono::milliseconds stop_grace{1'000};
};

// The transport's connections; the Beast side, in the source file only.
class BeastWebsocketConnection final : public WebsocketConnection {
  public:
    struct Impl;
    explicit BeastWebsocketConnection(std::shared_ptr<Impl> impl);
    ~BeastWebsocketConnection() override;
    BeastWebsocketConnection(const BeastWebsocketConnection&) = delete;
    BeastWebsocketConnection& operator=(const BeastWebsocketConnection&) = delete;

    SendResult send_text(std::string text) override;
    void close(int code, std::string_view reason) override;
    const ReadOnlyEvent& gone() const override;

  private:
    std::shared_ptr<Impl> impl_;
};

class WebsocketTransport {
  public:
    explicit WebsocketTransport(WebsocketOptions options = {});
    // After `run` returned: every connection is gone by then.
    ~WebsocketTransport();
    WebsocketTransport(const WebsocketTransport&) = delete;
    WebsocketTransport& operator=(const WebsocketTransport&) = delete;

    // Serves every connection on the calling thread until `stop`. Once only.
    void run();
    // Drops every connection without a close frame and ends `run`. Any thread.
    void stop();
    // Waits up to the stop grace for the connections to be gone (their closes under way answered),
    // then drops the rest (clients that never answer a close) as `stop` does. Blocks.
    void stop_after_closes();

    // Takes over `descriptor` (closed here in every case, also when this throws) and answers the handshake of
    // `request`, whose bytes past it are `leftover`. Blocks until the answer is written. Throws
    // WebsocketAcceptError when it is no handshake or the answer cannot be written.
    std::shared_ptr<WebsocketConnection> accept(const HttpRequest& request, int descriptor,
                                                std::string leftover);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace drovanel::web
