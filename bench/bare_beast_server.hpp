#pragma once

// The baselines' bare server: a Beast acceptor on 127.0.0.1 and nothing of ours. Connections are
// taken one at a time; `serve` gets each socket on the accepting thread and returns when done with
// it (or moves it away to keep it open).
//
//   BareBeastServer server([](tcp::socket& socket) { ... read and answer until the client goes ... });
//   test::HttpClient client(server.port());

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace drovanel::bench {

class BareBeastServer {
  public:
    using Socket = boost::asio::ip::tcp::socket;

    explicit BareBeastServer(std::function<void(Socket&)> serve) : serve_(std::move(serve)) {
        thread_ = std::thread([this] {
            while (true) {
                Socket socket(io_);
                boost::system::error_code error;
                acceptor_.accept(socket, error);
                if (error || is_stopping_.load()) return;
                serve_(socket);
            }
        });
    }
    // Wakes the accept with a connection of its own, then waits for the accepting thread.
    ~BareBeastServer() {
        is_stopping_.store(true);
        boost::system::error_code ignored;
        {
            Socket wake(io_);
            wake.connect(acceptor_.local_endpoint(), ignored);
            thread_.join();
        }
        acceptor_.close(ignored);
    }
    BareBeastServer(const BareBeastServer&) = delete;
    BareBeastServer& operator=(const BareBeastServer&) = delete;

    int port() const { return acceptor_.local_endpoint().port(); }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{
        io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    std::function<void(Socket&)> serve_;
    std::atomic<bool> is_stopping_{false};
    std::thread thread_;
};

// A bare Beast loop answering `body` as JSON until the client goes; the bytes are sent as they
// stand, not copied per answer.
inline void serve_json(BareBeastServer::Socket& socket, std::string_view body) {
    namespace http = boost::beast::http;
    boost::beast::error_code error;
    boost::beast::flat_buffer buffer;
    while (true) {
        http::request<http::string_body> request;
        http::read(socket, buffer, request, error);
        if (error) return;
        http::response<http::span_body<const char>> response(http::status::ok, 11);
        response.set(http::field::content_type, "application/json");
        response.body() = {body.data(), body.size()};
        response.prepare_payload();
        response.keep_alive(true);
        http::write(socket, response, error);
        if (error) return;
    }
}

// GETs on one connection, each answer's body read into the one buffer the client keeps. The
// benches' process is the server's, whose allocator maps every large block anew: a fresh body per
// answer would put a large answer's page faults on the client's side of the measure.
class KeptBodyClient {
  public:
    explicit KeptBodyClient(int port) {
        socket_.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
        // Beast reads no more than the buffer's free room at a time.
        buffer_.reserve(64 * 1024);
    }

    // The answer's status; its body is `body()` until the next call.
    int get(std::string_view target) {
        namespace http = boost::beast::http;
        http::request<http::empty_body> request(http::verb::get, target, 11);
        request.set(http::field::host, "127.0.0.1");
        http::write(socket_, request);
        body_.clear();
        http::response_parser<http::string_body> parser(std::piecewise_construct,
                                                        std::forward_as_tuple(std::move(body_)));
        parser.body_limit(boost::none);
        http::read(socket_, buffer_, parser);
        body_ = std::move(parser.get().body());
        return static_cast<int>(parser.get().result_int());
    }
    const std::string& body() const { return body_; }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_{io_};
    boost::beast::flat_buffer buffer_;
    std::string body_;
};

// The same answering "null".
inline void serve_null(BareBeastServer::Socket& socket) {
    serve_json(socket, "null");
}

}  // namespace drovanel::bench
