#pragma once

// The HTTP transport: a few I/O threads read the connections (each connection stays on one), and a
// fixed pool of handler threads runs the handler, one request each, and writes its answer.
// Connections are kept alive; slow or silent clients are dropped by the time-outs, so they hold
// neither a thread nor memory. At the connection cap a new client takes the place of the connection
// idle longest, so held connections cannot lock others out; large bodies are read only while the
// server-wide body budget has room. (Beast stays inside the server's own source file, which is slow
// to compile.)
//
//   HttpServer server([](const HttpRequest& request) { return HttpResponse{...}; });
//   group.run([&](ConcurrencyGroup& threads) {
//       threads.start_new_thread([&] { server.run(threads); });    // server.port() is known already
//       ...
//       server.stop();                                             // any thread
//   });

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/concurrency/concurrency_group.hpp"
#include "core/errors/errors.hpp"
#include "web/http_records.hpp"

namespace drovanel::web {

struct HttpServerOptions {
    // 0: the system picks one; `port()` tells which.
    int port = 0;
    std::size_t handler_threads = 64;
    // The connections are spread over these; they never wait for a handler.
    std::size_t io_threads = 4;
    std::size_t max_header_bytes = 32 * 1024;
    std::size_t max_body_bytes = 16 * 1024 * 1024;
    // The body bytes held at once over every connection, from reading a body until its handler
    // returned. A body over `unbudgeted_body_bytes` is read only once it fits (or alone); it waits
    // for room at most `body_wait_timeout`, then gets 503. Chunked bodies count as the largest.
    std::size_t max_held_body_bytes = 64 * 1024 * 1024;
    std::size_t unbudgeted_body_bytes = 64 * 1024;
    std::chrono::milliseconds body_wait_timeout{10'000};
    // At the cap, a new connection closes the one idle longest (none handling a request: the new
    // one is closed instead).
    std::size_t max_connections = 256;
    // From the connection's opening, or a request's first byte, to the end of its headers.
    std::chrono::milliseconds header_timeout{5'000};
    // From the end of a request's headers to its last byte.
    std::chrono::milliseconds read_timeout{30'000};
    // A kept-alive connection waiting for its next request.
    std::chrono::milliseconds idle_timeout{60'000};
    std::chrono::milliseconds write_timeout{30'000};
    // How long a stop waits for requests under way before closing their connections.
    std::chrono::milliseconds shutdown_grace{10'000};
    // Takes over a connection whose handler answered 101 (a websocket handshake it accepted): the
    // request, the connection's descriptor (now the callee's to close) and the bytes already read
    // past the request. Runs on a handler thread: hand the connection on and return. Unset: a 101
    // answer is written like any other.
    std::function<void(const HttpRequest& request, int descriptor, std::string leftover)> upgrade;
};

// The port is taken, or listening failed otherwise.
class ServerStartError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

class HttpServer {
  public:
    // Called on a handler thread for every whole request. A HEAD request reaches it as HEAD; the
    // body of its answer is not sent, its length is. Failures it lets through answer 500.
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    // Listens on 127.0.0.1. Throws ServerStartError when it cannot.
    explicit HttpServer(Handler handler, HttpServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const;
    // Serves until `stop` on the calling thread, with the handler threads in `group`. Once only.
    void run(ConcurrencyGroup& group);
    // No new connections; idle ones are closed; requests under way get `shutdown_grace` to finish,
    // then every connection is closed and `run` returns. Any thread, also a handler.
    void stop();
    bool is_stopping() const { return is_stopping_.load(); }

    // The Beast side, in the server's source file only.
    struct Impl;

  private:
    std::atomic<bool> is_stopping_{false};
    std::shared_ptr<Impl> impl_;
};

// Splits a request target into its decoded path and query parameters (a repeated name keeps its
// first value; "+" is a blank in the query only). Nothing when the target is no origin-form path or
// holds a malformed escape.
std::optional<HttpRequest> parse_request_target(std::string_view target);
// The pairs of a Cookie header; a repeated name keeps its first value.
std::map<std::string, std::string> parse_cookies(std::string_view header);

}  // namespace drovanel::web
