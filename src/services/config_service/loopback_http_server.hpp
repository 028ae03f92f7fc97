#pragma once

// A small HTTP server on 127.0.0.1 for a browser's redirect back to this program: it answers one
// request at a time from a plain handler, on the thread that calls `run`. (The HTTP machinery stays
// inside one source file, which is slow to compile.)
//
//   LoopbackHttpServer server([](const LoopbackRequest& request) { return LoopbackReply{...}; });
//   group.start_new_thread([&] { server.run(); });    // server.port() is known already
//   ...
//   server.stop();                                    // any thread; run() returns soon after

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace drovanel {

struct LoopbackRequest {
    std::string method;
    std::string target;  // path and query, as sent
};

struct LoopbackReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

class LoopbackHttpServer {
  public:
    using Handler = std::function<LoopbackReply(const LoopbackRequest&)>;

    // Listens on 127.0.0.1 at a port the system picks. Throws when it cannot.
    explicit LoopbackHttpServer(Handler handler);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const;
    // Serves until `stop`. Once only.
    void run();
    // Ends `run` soon: no new connections, idle ones closed, the request under way (whose handler
    // should watch `is_stopping`) still answered. Any thread, also a handler.
    void stop();
    // Also true once `run` has ended for any other reason (accepting failed for good, a handler's
    // termination request): the port then takes no connection any more. Accept failures that pass
    // (no descriptor or memory to spare) only pause the server.
    bool is_stopping() const { return is_stopping_.load(); }

  private:
    struct Impl;
    std::atomic<bool> is_stopping_{false};
    std::unique_ptr<Impl> impl_;
};

}  // namespace drovanel
