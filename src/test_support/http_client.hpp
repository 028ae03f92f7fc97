#pragma once

// A blocking HTTP/1.1 client for the server's tests, on one kept-alive connection to 127.0.0.1.
// Raw bytes can be sent too, for requests no well-behaved client makes.
//
//   test::HttpClient client(server.port());
//   auto reply = client.send({.method = "POST", .target = "/api/v1/x", .body = "{}"});
//   EXPECT_EQ(reply.status, 200);

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovanel::test {

struct HttpCall {
    std::string method = "GET";
    std::string target = "/";
    // A Host header is added unless one is given here.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name, whatever its case.
    std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
  public:
    // Connects at once; every read and write waits at most `timeout`.
    explicit HttpClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Throws when the connection closes or times out before the whole answer.
    HttpReply send(const HttpCall& call);
    void send_raw(std::string_view bytes);
    // The next answer; nothing when the server closed the connection first.
    std::optional<HttpReply> read_reply(bool is_head = false);
    // Waits up to the time-out for the server to close the connection.
    bool is_closed_by_server();
    // Every byte until the server closes the connection (or the time-out passes).
    std::string read_until_closed();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace drovanel::test
