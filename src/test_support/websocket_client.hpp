#pragma once

// A blocking websocket client for the server's tests, on one connection to 127.0.0.1.
//
//   test::WebsocketClient client(server.port(), {.target = "/api/v1/stream/ws?jwt=..."});
//   while (auto frame = client.read_text()) { ... }
//   EXPECT_EQ(client.close_code(), 1000);

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace drovanel::test {

struct WebsocketCall {
    std::string target = "/";
    // Added to the handshake; a Host header is added unless one is given here.
    std::vector<std::pair<std::string, std::string>> headers;
    // Every read and write waits at most this long.
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
    // The socket's receive buffer, set before connecting: small, for a client that stops reading.
    std::optional<int> receive_buffer_bytes;
    // Reads every frame as it arrives, as a browser does, and keeps it until asked for: a test that
    // waits minutes on something else does not become a client that does not keep up. Such a client
    // only reads.
    bool is_read_ahead = false;
};

// The server answered the handshake with another status than 101.
class WebsocketRefused : public std::runtime_error {
  public:
    WebsocketRefused(int status_in, const std::string& body)
        : std::runtime_error("websocket handshake refused with " + std::to_string(status_in) + ": " + body),
          status(status_in) {}
    int status;
};

class WebsocketClient {
  public:
    // Connects and completes the handshake; throws WebsocketRefused when the server refuses it.
    WebsocketClient(int port, WebsocketCall call);
    ~WebsocketClient();
    WebsocketClient(const WebsocketClient&) = delete;
    WebsocketClient& operator=(const WebsocketClient&) = delete;

    // The next text frame; nothing once the server closed the connection (`close_code` says how).
    // Throws when no frame comes within the time-out.
    std::optional<std::string> read_text();
    void send_text(const std::string& text);
    // The server's close code and reason; nothing when it closed without a close frame.
    std::optional<int> close_code() const;
    std::string close_reason() const;
    // Drops the connection without a close frame, as a vanished browser does.
    void drop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace drovanel::test
