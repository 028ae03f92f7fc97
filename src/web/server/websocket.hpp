#pragma once

// The websocket side of the transport: connections the HTTP server handed over after a 101 answer.
// One I/O thread reads and writes every connection; each connection's operations run on its own
// strand. The server only sends: what a client sends is read and dropped, so that pings and closes
// are answered. Callers block on a connection from their own threads. (Beast stays in the source
// file.)
//
//   WebsocketTransport transport;
//   threads.start_new_thread([&] { transport.run(); });
//   HttpServerOptions options{.upgrade = [&](const HttpRequest& request, int descriptor, std::string
//   leftover) {
//       auto connection = transport.accept(request, descriptor, std::move(leftover));
//       ... hand `connection` to a thread that sends ...
//   }};
//   if (connection->send_text(frame) != SendResult::SENT) ...;
//   connection->close(1000, "Stream ended normally");

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors/errors.hpp"
#include "core/threads/events.hpp"
#include "web/http_records.hpp"

namespace drovanel::web {

struct WebsocketOptions {
    // A longer client message fails the connection (close 1009).
    std::size_t max_message_bytes = 64 * 1024;
    // For the handshake's answer and for each frame.
    std::chrono::milliseconds write_timeout{30'000};
    // How long a close waits for the close frame to go out and the peer's to come back.
    std::chrono::milliseconds close_timeout{5'000};
};

// The handshake request was no websocket handshake, or its answer could not be written.
class WebsocketAcceptError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

enum class SendResult {
    SENT,
    // The peer closed or reset the connection, or it was closed here.
    PEER_GONE,
    // The frame was not written within the write time-out: it is still under way, and a close
    // may give it up.
    TIMED_OUT,
};

class WebsocketConnection {
  public:
    struct Impl;
    explicit WebsocketConnection(std::shared_ptr<Impl> impl);
    ~WebsocketConnection();
    WebsocketConnection(const WebsocketConnection&) = delete;
    WebsocketConnection& operator=(const WebsocketConnection&) = delete;

    // One text frame; blocks until it is written, the peer went, or the write time-out passed.
    // Not to be called while another send of this connection is under way.
    SendResult send_text(std::string text);
    // Sends a close frame after any frame under way and waits, at most the close time-out, for the
    // peer's answer; the connection is gone after. Does nothing once the peer went.
    void close(int code, std::string_view reason);
    // Set once the connection is gone: the peer closed or reset it, or it was closed here.
    const ReadOnlyEvent& gone() const;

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
