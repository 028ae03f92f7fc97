#include "services/config_service/loopback_http_server.hpp"

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/http/accept_failures.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"

namespace drovanel {
namespace loopback_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// A browser's redirect is one small GET: anything larger is no callback.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;
constexpr std::chrono::seconds kExchangeTimeout{10};
// After an accept that failed for want of descriptors or memory: the connection waits in the
// listen queue meanwhile.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

bool is_temporary_accept_failure(const beast::error_code& error) {
    return error.category() == boost::system::system_category() &&
           drovanel::http::is_temporary_accept_failure(error.value());
}

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, const LoopbackHttpServer::Handler& handler)
        : stream_(std::move(socket)), handler_(handler) {
        parser_.header_limit(kHeaderLimit);
        parser_.body_limit(kBodyLimit);
    }

    bool is_reading() const { return is_reading_; }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    void start() {
        is_reading_ = true;
        stream_.expires_after(kExchangeTimeout);
        http::async_read(
            stream_, buffer_, parser_,
            [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_read(error); });
    }

  private:
    void on_read(beast::error_code error) {
        is_reading_ = false;
        if (error) {
            close();
            return;
        }
        const auto& request = parser_.get();
        LoopbackReply reply;
        try {
            reply = handler_(LoopbackRequest{.method = std::string(request.method_string()),
                                             .target = std::string(request.target())});
        } catch (const std::exception& e) {
            log_exception(e, "Loopback request handler failed");
            reply = LoopbackReply{.status = 500, .body = R"({"detail": "Internal Server Error"})"};
        }
        response_.result(static_cast<unsigned>(reply.status));
        response_.version(11);
        response_.set(http::field::content_type, reply.content_type);
        for (const auto& [name, value] : reply.headers) response_.set(name, value);
        response_.body() = std::move(reply.body);
        response_.keep_alive(false);
        response_.prepare_payload();
        stream_.expires_after(kExchangeTimeout);
        http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code, std::size_t) {
            self->on_written();
        });
    }

    void on_written() { close(); }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request_parser<http::string_body> parser_;
    http::response<http::string_body> response_;
    const LoopbackHttpServer::Handler& handler_;
    bool is_reading_ = false;
};

}  // namespace loopback_detail

struct LoopbackHttpServer::Impl {
    Impl(Handler handler_in, std::atomic<bool>& is_stopping_in)
        : handler(std::move(handler_in)), is_stopping(is_stopping_in) {}

    void accept_next() {
        acceptor.async_accept([this](boost::beast::error_code error, loopback_detail::tcp::socket socket) {
            if (!error) {
                is_accept_failing = false;
                auto session = std::make_shared<loopback_detail::Session>(std::move(socket), handler);
                std::erase_if(sessions, [](const auto& known) { return known.expired(); });
                sessions.push_back(session);
                session->start();
                accept_next();
                return;
            }
            if (is_stopping.load() || !acceptor.is_open()) return;
            if (loopback_detail::is_temporary_accept_failure(error)) {
                // One line per run of failures: a descriptor shortage can last.
                if (!is_accept_failing) {
                    log::warning("Loopback server on port {} cannot accept a connection ({}); trying again",
                                 port, error.message());
                }
                is_accept_failing = true;
                retry_timer.expires_after(loopback_detail::kAcceptRetryPause);
                retry_timer.async_wait([this](boost::beast::error_code waited) {
                    if (!waited && !is_stopping.load()) accept_next();
                });
                return;
            }
            log::error("Loopback server on port {} stops: accepting failed ({})", port, error.message());
            is_stopping.store(true);
            close_idle();
        });
    }

    // Runs on the server's thread, so never during a handler: connections still waiting for their
    // request are closed, replies being written are finished, and `run` returns once none is left.
    void close_idle() {
        boost::beast::error_code ignored;
        acceptor.close(ignored);
        retry_timer.cancel();
        for (const auto& known : sessions) {
            if (auto session = known.lock(); session && session->is_reading()) session->close();
        }
    }

    Handler handler;
    std::atomic<bool>& is_stopping;
    boost::asio::io_context io{1};
    std::vector<std::weak_ptr<loopback_detail::Session>> sessions;
    loopback_detail::tcp::acceptor acceptor{io};
    boost::asio::steady_timer retry_timer{io};
    bool is_accept_failing = false;
    int port = 0;
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler)
    : impl_(std::make_unique<Impl>(std::move(handler), is_stopping_)) {
    using loopback_detail::tcp;
    const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
}

LoopbackHttpServer::~LoopbackHttpServer() = default;

int LoopbackHttpServer::port() const {
    return impl_->port;
}

void LoopbackHttpServer::run() {
    if (is_stopping_.load()) return;
    // However `run` ends, nobody may be handed this server's port any more.
    struct MarkStopped {
        LoopbackHttpServer& server;
        ~MarkStopped() {
            server.is_stopping_.store(true);
            boost::beast::error_code ignored;
            server.impl_->acceptor.close(ignored);
        }
    } mark_stopped{*this};
    impl_->accept_next();
    impl_->io.run();
}

void LoopbackHttpServer::stop() {
    is_stopping_.store(true);
    boost::asio::post(impl_->io, [impl = impl_.get()] { impl->close_idle(); });
}

}  // namespace drovanel
