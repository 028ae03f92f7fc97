#include "web/server/http_server.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <unistd.h>

#include "core/http/accept_failures.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"

namespace drovanel::web {
namespace http_server_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr std::string_view kInternalErrorBody = R"({"detail": "Internal Server Error"})";
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

bool is_temporary_accept_failure(const beast::error_code& error) {
    return error.category() == boost::system::system_category() &&
           drovanel::http::is_temporary_accept_failure(error.value());
}

// The requests waiting for a handler thread.
class JobQueue {
  public:
    void push(std::function<void()> job) {
        {
            const std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        changed_.notify_one();
    }
    // Nothing once closed and drained.
    std::optional<std::function<void()>> pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return is_closed_ || !jobs_.empty(); });
        if (jobs_.empty()) return std::nullopt;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
    }
    void close() {
        {
            const std::lock_guard lock(mutex_);
            is_closed_ = true;
        }
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    bool is_closed_ = false;
};

class Connection;

}  // namespace http_server_detail

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(Handler handler_in, HttpServerOptions options_in, std::atomic<bool>& is_stopping_in)
        : handler(std::move(handler_in)), options(options_in), is_stopping(is_stopping_in) {}

    void accept_next();
    void begin_stop();
    void forget(const std::shared_ptr<http_server_detail::Connection>& connection);
    void finish_if_done();

    Handler handler;
    HttpServerOptions options;
    std::atomic<bool>& is_stopping;
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        io.get_executor()};
    http_server_detail::tcp::acceptor acceptor{io};
    boost::asio::steady_timer retry_timer{io};
    boost::asio::steady_timer grace_timer{io};
    std::set<std::shared_ptr<http_server_detail::Connection>> connections;
    http_server_detail::JobQueue jobs;
    bool is_accept_failing = false;
    bool is_stop_begun = false;
    int port = 0;
};

namespace http_server_detail {

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(tcp::socket socket, HttpServer::Impl& server)
        : socket_(std::move(socket)), timer_(server.io), server_(server) {}

    bool is_handling() const { return is_handling_; }

    void start() { wait_for_request(server_.options.read_timeout); }

    void close() {
        if (is_closed_) return;
        is_closed_ = true;
        timer_.cancel();
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        server_.forget(shared_from_this());
    }

  private:
    void arm(std::chrono::milliseconds timeout) {
        timer_.expires_after(timeout);
        timer_.async_wait([weak = weak_from_this()](beast::error_code error) {
            if (error) return;
            if (auto self = weak.lock()) self->close();
        });
    }

    // Until the first byte of a request the connection is idle; from then on the whole request must
    // arrive within the read time-out.
    void wait_for_request(std::chrono::milliseconds idle_timeout) {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.options.max_header_bytes));
        parser_->body_limit(server_.options.max_body_bytes);
        if (buffer_.size() > 0) {
            read_request();
            return;
        }
        arm(idle_timeout);
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code error) {
            if (error || self->is_closed_) {
                self->close();
                return;
            }
            self->read_request();
        });
    }

    void read_request() {
        arm(server_.options.read_timeout);
        http::async_read(
            socket_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_read(error); });
    }

    void on_read(beast::error_code error) {
        if (is_closed_) return;
        if (error == http::error::header_limit) {
            refuse(431, R"({"detail": "Request Header Fields Too Large"})");
            return;
        }
        if (error == http::error::body_limit) {
            refuse(413, R"({"detail": "Request Entity Too Large"})");
            return;
        }
        if (error) {
            close();
            return;
        }
        timer_.cancel();
        auto& message = parser_->get();
        keep_alive_ = message.keep_alive();
        is_head_ = message.method() == http::verb::head;
        std::optional<HttpRequest> request = parse_request_target(message.target());
        if (!request) {
            keep_alive_ = false;
            send(HttpResponse::json(400, R"({"detail": "Bad Request"})"));
            return;
        }
        request->method = std::string(message.method_string());
        for (const auto& field : message) {
            request->headers.add(std::string(field.name_string()), std::string(field.value()));
        }
        for (const auto& cookie_header : request->headers.get_all("Cookie")) {
            for (auto& [name, value] : parse_cookies(cookie_header)) request->cookies.emplace(name, value);
        }
        request->body = std::move(message.body());
        is_handling_ = true;
        server_.jobs.push([self = shared_from_this(), request = std::move(*request)]() mutable {
            HttpResponse response;
            try {
                response = self->server_.handler(request);
            } catch (const std::exception& e) {
                log_exception(e, "Request handler failed");
                response = HttpResponse::json(500, std::string(kInternalErrorBody));
            }
            const bool is_upgrade =
                response.status == 101 && (response.take_over || self->server_.options.upgrade);
            boost::asio::post(self->server_.io, [self, is_upgrade, request = std::move(request),
                                                 response = std::move(response)]() mutable {
                self->is_handling_ = false;
                if (self->is_closed_) return;
                if (is_upgrade) {
                    self->hand_over(std::move(request), std::move(response.take_over));
                    return;
                }
                self->send(std::move(response));
            });
        });
    }

    // The connection leaves the server: its descriptor and unread bytes go to the upgrade hook.
    // The answer's own `take_over` first, else the server's hook.
    void hand_over(HttpRequest request, std::function<void(int, std::string)> take_over) {
        is_closed_ = true;
        timer_.cancel();
        std::string leftover(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        beast::error_code error;
        const int descriptor = socket_.release(error);
        server_.forget(shared_from_this());
        if (error) return;
        server_.jobs.push([&server = server_, descriptor, request = std::move(request),
                           take_over = std::move(take_over), leftover = std::move(leftover)]() mutable {
            if (take_over) {
                try {
                    take_over(descriptor, std::move(leftover));
                } catch (const std::exception& e) {
                    log_exception(e, "Taking over an upgraded connection failed");
                }
                return;
            }
            try {
                server.options.upgrade(request, descriptor, leftover);
            } catch (const std::exception& e) {
                log_exception(e, "Taking over an upgraded connection failed");
                ::close(descriptor);
            }
        });
    }

    // A request the server itself refuses: the rest of it is not read.
    void refuse(int status, std::string_view body) {
        keep_alive_ = false;
        is_head_ = false;
        send(HttpResponse::json(status, std::string(body)));
    }

    void send(HttpResponse answer) {
        response_.emplace();
        response_->version(11);
        response_->result(static_cast<unsigned>(answer.status));
        for (const auto& [name, value] : answer.headers.fields()) response_->insert(name, value);
        const bool has_no_body = answer.status == 204 || answer.status == 304 || answer.status < 200;
        if (has_no_body) {
            response_->erase(http::field::content_length);
        } else {
            response_->set(http::field::content_length, std::to_string(answer.body.size()));
            if (!is_head_) response_->body() = std::move(answer.body);
        }
        const bool keep_alive = keep_alive_ && !server_.is_stopping.load();
        response_->keep_alive(keep_alive);
        arm(server_.options.write_timeout);
        http::async_write(socket_, *response_,
                          [self = shared_from_this(), keep_alive](beast::error_code error, std::size_t) {
                              if (self->is_closed_) return;
                              if (error == boost::asio::error::broken_pipe) {
                                  log::warning("The client went away before its answer was written: {}",
                                               error.message());
                              }
                              if (error || !keep_alive || self->server_.is_stopping.load()) {
                                  self->close();
                                  return;
                              }
                              self->wait_for_request(self->server_.options.idle_timeout);
                          });
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    HttpServer::Impl& server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    bool keep_alive_ = true;
    bool is_head_ = false;
    bool is_handling_ = false;
    bool is_closed_ = false;
};

}  // namespace http_server_detail

void HttpServer::Impl::accept_next() {
    acceptor.async_accept([self = shared_from_this()](boost::beast::error_code error,
                                                      http_server_detail::tcp::socket socket) {
        if (!error) {
            self->is_accept_failing = false;
            if (self->is_stopping.load()) return;
            if (self->connections.size() >= self->options.max_connections) {
                boost::beast::error_code ignored;
                socket.close(ignored);
            } else {
                auto connection = std::make_shared<http_server_detail::Connection>(std::move(socket), *self);
                self->connections.insert(connection);
                connection->start();
            }
            self->accept_next();
            return;
        }
        if (self->is_stopping.load() || !self->acceptor.is_open()) return;
        if (http_server_detail::is_temporary_accept_failure(error)) {
            if (!self->is_accept_failing) {
                log::warning("Server on port {} cannot accept a connection ({}); trying again", self->port,
                             error.message());
            }
            self->is_accept_failing = true;
            self->retry_timer.expires_after(http_server_detail::kAcceptRetryPause);
            self->retry_timer.async_wait([self](boost::beast::error_code waited) {
                if (!waited && !self->is_stopping.load()) self->accept_next();
            });
            return;
        }
        log::error("Server on port {} stops: accepting failed ({})", self->port, error.message());
        self->is_stopping.store(true);
        self->begin_stop();
    });
}

void HttpServer::Impl::begin_stop() {
    if (is_stop_begun) return;
    is_stop_begun = true;
    boost::beast::error_code ignored;
    acceptor.close(ignored);
    retry_timer.cancel();
    std::vector<std::shared_ptr<http_server_detail::Connection>> idle;
    for (const auto& connection : connections) {
        if (!connection->is_handling()) idle.push_back(connection);
    }
    for (const auto& connection : idle) connection->close();
    grace_timer.expires_after(options.shutdown_grace);
    grace_timer.async_wait([self = shared_from_this()](boost::beast::error_code error) {
        if (error) return;
        const auto left = self->connections;
        for (const auto& connection : left) connection->close();
        self->finish_if_done();
    });
    finish_if_done();
}

void HttpServer::Impl::forget(const std::shared_ptr<http_server_detail::Connection>& connection) {
    connections.erase(connection);
    finish_if_done();
}

void HttpServer::Impl::finish_if_done() {
    if (!is_stop_begun || !connections.empty()) return;
    grace_timer.cancel();
    work.reset();
}

HttpServer::HttpServer(Handler handler, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options, is_stopping_)) {
    using http_server_detail::tcp;
    const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(),
                                 static_cast<unsigned short>(options.port));
    boost::beast::error_code error;
    impl_->acceptor.open(endpoint.protocol(), error);
    if (!error) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) impl_->acceptor.bind(endpoint, error);
    if (!error) impl_->acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    if (error) {
        throw ServerStartError(
            fmt::format("Cannot listen on 127.0.0.1:{}: {}", options.port, error.message()));
    }
    impl_->port = impl_->acceptor.local_endpoint().port();
}

HttpServer::~HttpServer() = default;

int HttpServer::port() const {
    return impl_->port;
}

void HttpServer::run(ConcurrencyGroup& group) {
    if (is_stopping_.load()) return;
    const auto impl = impl_;
    struct CloseQueue {
        http_server_detail::JobQueue& jobs;
        ~CloseQueue() { jobs.close(); }
    } close_queue{impl->jobs};
    for (std::size_t i = 0; i < impl->options.handler_threads; ++i) {
        group.start_new_thread(
            [impl] {
                while (auto job = impl->jobs.pop()) (*job)();
            },
            {.name = fmt::format("http_handler_{}", i)});
    }
    impl->accept_next();
    impl->io.run();
    is_stopping_.store(true);
}

void HttpServer::stop() {
    is_stopping_.store(true);
    // Weak: a stop posted after `run` ended stays queued for good, and must not keep the server alive.
    boost::asio::post(impl_->io, [weak = std::weak_ptr(impl_)] {
        if (auto impl = weak.lock()) impl->begin_stop();
    });
}

}  // namespace drovanel::web
