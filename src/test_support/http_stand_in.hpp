#pragma once

// A loopback HTTP server for tests (127.0.0.1, a free port): records every request and answers
// from a script. Tests point the clients at `base_url()` and never reach the network.
//
//   HttpStandIn server;
//   server.script({.status = 413});                 // the next request gets 413
//   server.script({.is_held = true});               // the one after waits for release_held()
//   ... run the client ...
//   ASSERT_TRUE(server.wait_for_requests(2, 5s));
//   server.requests()[0].body

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace drovanel::test {

struct StandInRequest {
    std::string method;
    std::string target;                          // path and query, as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct StandInAnswer {
    int status = 200;
    std::string body = "{}";
    std::chrono::milliseconds delay{0};  // before answering
    bool is_held = false;                // answer only after release_held() (or stop)
    bool is_closed = false;              // close the connection without answering
    // Sent after the status line in this order; a Content-Type here replaces the JSON one.
    std::vector<std::pair<std::string, std::string>> headers;
};

class HttpStandIn {
  public:
    HttpStandIn();
    ~HttpStandIn();  // stops
    HttpStandIn(const HttpStandIn&) = delete;
    HttpStandIn& operator=(const HttpStandIn&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;

    // Answers for the next requests, in order; once used up, requests get the default answer.
    void script(StandInAnswer answer);
    void set_default_answer(StandInAnswer answer);
    // Lets every held request (and every later one) be answered.
    void release_held();

    std::vector<StandInRequest> requests() const;
    // Waits until at least `count` requests have arrived (their bodies read).
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Requests read and not yet answered.
    std::size_t in_flight() const;
    bool wait_for_in_flight(std::size_t count, std::chrono::milliseconds timeout) const;

    // Closes the port, answers held requests and joins every thread.
    void stop();

  private:
    void accept_loop();
    void serve(int client);

    int listener_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<StandInAnswer> script_;
    StandInAnswer default_answer_;
    std::vector<StandInRequest> requests_;
    std::size_t in_flight_ = 0;
    bool is_released_ = false;
    bool is_stopping_ = false;
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

}  // namespace drovanel::test
