#include "web/server/http_server.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <latch>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <malloc.h>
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
// Once the held bodies fall back to none after this many bytes, the allocator gives back the free
// pages it still keeps.
constexpr std::size_t kTrimAfterBodyBytes = 32 * 1024 * 1024;
constexpr std::size_t kBodyReadBytes = 256 * 1024;
constexpr std::chrono::milliseconds kLingerTime{2'000};
// The lingering ends sooner once nothing came for this long.
constexpr std::chrono::milliseconds kLingerPause{300};
using Clock = std::chrono::steady_clock;

// glibc raises the size from which a block gets a mapping of its own up to the largest block freed
// (32 MB at most): after a burst of large bodies, those land in the handler threads' arenas, whose
// free tops no trim gives back. Held at its default, a large block goes back to the system when freed.
void keep_large_blocks_apart() {
    static const bool is_set = [] { return ::mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1; }();
    (void)is_set;
}

// The parser refused what the client sent (as opposed to the client going away mid-request).
bool is_malformed_request(const beast::error_code& error) {
    if (error.category() != http::make_error_code(http::error::bad_version).category()) return false;
    return error != http::error::end_of_stream && error != http::error::partial_message &&
           error != http::error::need_more && error != http::error::short_read;
}

bool is_temporary_accept_failure(const beast::error_code& error) {
    return error.category() == boost::system::system_category() &&
           drovanel::http::is_temporary_accept_failure(error.value());
}

// The requests waiting for a handler thread. The thread idle the shortest takes the next one: its
// stack and allocator arena are still in the caches, and a few threads do the work of many.
class JobQueue {
  public:
    void push(std::function<void()> job) {
        Waiter* waiter = nullptr;
        {
            const std::lock_guard lock(mutex_);
            if (idle_.empty()) {
                jobs_.push_back(std::move(job));
                return;
            }
            waiter = idle_.back();
            idle_.pop_back();
            waiter->job = std::move(job);
            waiter->is_woken = true;
        }
        // Outside the lock, or the woken thread would wait for it at once. The waiter belongs to the
        // queue, so its thread may leave meanwhile.
        waiter->woken.notify_one();
    }
    // Nothing once closed and drained.
    std::optional<std::function<void()>> pop() {
        std::unique_lock lock(mutex_);
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            return job;
        }
        if (is_closed_) return std::nullopt;
        Waiter& waiter = own_waiter_locked();
        waiter.is_woken = false;
        idle_.push_back(&waiter);
        waiter.woken.wait(lock, [&] { return waiter.is_woken; });
        return std::exchange(waiter.job, std::nullopt);
    }
    void close() {
        std::vector<Waiter*> idle;
        {
            const std::lock_guard lock(mutex_);
            is_closed_ = true;
            idle.swap(idle_);
            for (Waiter* waiter : idle) waiter->is_woken = true;
        }
        for (Waiter* waiter : idle) waiter->woken.notify_one();
    }

  private:
    // Woken by its own condition: a shared one wakes whichever thread waited longest.
    struct Waiter {
        std::condition_variable woken;
        bool is_woken = false;
        std::optional<std::function<void()>> job;  // nothing: the queue closed
    };

    // The calling thread's waiter, made at its first wait.
    Waiter& own_waiter_locked() {
        thread_local std::uint64_t queue_id = 0;
        thread_local Waiter* waiter = nullptr;
        if (queue_id != id_) {
            queue_id = id_;
            waiter = &waiters_.emplace_back();
        }
        return *waiter;
    }

    static inline std::atomic<std::uint64_t> next_id_{1};
    const std::uint64_t id_ = next_id_.fetch_add(1);
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    std::list<Waiter> waiters_;  // one per thread that waited; kept as long as the queue
    std::vector<Waiter*> idle_;  // the most recently idle last
    bool is_closed_ = false;
};

// The body bytes held at once across the server. Taken on the I/O thread, given back on any thread
// when a handler is done with its body; `on_room` then runs there.
class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
  public:
    // Gives its bytes back when the last copy goes.
    class Held {
      public:
        Held(std::shared_ptr<BodyBudget> budget, std::size_t bytes)
            : budget_(std::move(budget)), bytes_(bytes) {}
        ~Held() { budget_->release(bytes_); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

      private:
        std::shared_ptr<BodyBudget> budget_;
        std::size_t bytes_;
    };

    BodyBudget(std::size_t limit, std::function<void()> on_room)
        : limit_(limit), on_room_(std::move(on_room)) {}

    // Nothing when `bytes` do not fit; a body alone always fits.
    std::shared_ptr<Held> try_take(std::size_t bytes) {
        {
            const std::lock_guard lock(mutex_);
            if (held_ > 0 && held_ + bytes > limit_) return nullptr;
            held_ += bytes;
            taken_since_trim_ += bytes;
        }
        return std::make_shared<Held>(shared_from_this(), bytes);
    }

  private:
    void release(std::size_t bytes) {
        bool is_trimmed = false;
        {
            const std::lock_guard lock(mutex_);
            held_ -= bytes;
            if (held_ == 0 && taken_since_trim_ >= kTrimAfterBodyBytes) {
                taken_since_trim_ = 0;
                is_trimmed = true;
            }
        }
        if (is_trimmed) ::malloc_trim(0);
        on_room_();
    }

    std::mutex mutex_;
    std::size_t limit_;
    std::size_t held_ = 0;
    std::size_t taken_since_trim_ = 0;
    std::function<void()> on_room_;
};

class Connection;

}  // namespace http_server_detail

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(Handler handler_in, HttpServerOptions options_in, std::atomic<bool>& is_stopping_in)
        : handler(std::move(handler_in)), options(options_in), is_stopping(is_stopping_in) {}

    void accept_next();
    // Closes the connection idle longest; false when every one is handling a request or answering.
    // Under `mutex`.
    bool make_room();
    // The budget for a body of `bytes`, or nothing: the connection then waits in line for
    // `admit_waiting`.
    std::shared_ptr<http_server_detail::BodyBudget::Held> take_body_budget(
        const std::shared_ptr<http_server_detail::Connection>& connection, std::size_t bytes);
    void admit_waiting();
    void begin_stop();
    void forget(const std::shared_ptr<http_server_detail::Connection>& connection);
    // Under `mutex`.
    void finish_if_done();

    // The context of the next connection, in turn.
    boost::asio::io_context& next_context();

    Handler handler;
    HttpServerOptions options;
    std::atomic<bool>& is_stopping;
    // One per I/O thread; a connection lives on one of them. The first also accepts and holds the
    // server's own timers.
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts = [&] {
        std::vector<std::unique_ptr<boost::asio::io_context>> made;
        for (std::size_t i = 0; i < std::max<std::size_t>(1, options.io_threads); ++i) {
            made.push_back(std::make_unique<boost::asio::io_context>(1));
        }
        return made;
    }();
    boost::asio::io_context& io = *contexts.front();
    http_server_detail::tcp::acceptor acceptor{io};
    boost::asio::steady_timer retry_timer{io};
    boost::asio::steady_timer grace_timer{io};
    std::size_t next_context_index = 0;
    bool is_accept_failing = false;
    int port = 0;

    // Guards what follows, shared by the I/O threads, and each connection's place in the lines and
    // its wait for body budget.
    std::mutex mutex;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> works = [&] {
        std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> made;
        for (const auto& context : contexts) made.push_back(boost::asio::make_work_guard(*context));
        return made;
    }();
    std::set<std::shared_ptr<http_server_detail::Connection>> connections;
    // The connections whose place a new one may take, idle longest first: those between requests
    // or in their headers, then those sending a body. Each leaves its line while a request of its
    // is handled or answered, and when it closes.
    std::list<http_server_detail::Connection*> between_requests;
    std::list<http_server_detail::Connection*> sending_bodies;
    std::shared_ptr<http_server_detail::BodyBudget> bodies;
    // The connections waiting for body budget, first come first in.
    std::deque<std::weak_ptr<http_server_detail::Connection>> waiting_for_room;
    bool is_stop_begun = false;

    http_server_detail::JobQueue jobs;
};

namespace http_server_detail {

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // `socket` is on the context the connection lives on; every call but `post` runs there.
    Connection(tcp::socket socket, HttpServer::Impl& server)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), server_(server) {}

    template <typename Call>
    void post(Call call) {
        boost::asio::post(socket_.get_executor(),
                          [self = shared_from_this(), call = std::move(call)]() mutable { call(*self); });
    }

    // Closes the connection unless a request of its is being handled or answered.
    void close_if_idle() {
        if (!is_handling_) close();
    }

    void start() {
        // Handler threads write answers straight away; a write the socket cannot take at once must
        // return rather than wait (the I/O thread finishes it, under the write time-out).
        beast::error_code ignored;
        socket_.non_blocking(true, ignored);
        headers_due_ = Clock::now() + server_.options.header_timeout;
        wait_for_request(server_.options.header_timeout);
    }

    // The body budget came free for this connection: its body is read now.
    void admit(std::shared_ptr<BodyBudget::Held> held) {
        if (is_closed_) return;
        held_body_ = std::move(held);
        read_body();
    }

    void close() {
        if (is_closed_) return;
        is_closed_ = true;
        {
            const std::lock_guard lock(server_.mutex);
            take_place_locked(nullptr);
            room_needed_ = 0;
        }
        held_body_.reset();
        timer_.cancel();
        {
            const std::lock_guard lock(socket_mutex_);
            beast::error_code ignored;
            socket_.shutdown(tcp::socket::shutdown_both, ignored);
            socket_.close(ignored);
        }
        server_.forget(shared_from_this());
    }

  private:
    friend struct HttpServer::Impl;

    // Last in `line` for eviction, or in none.
    void take_place(std::list<Connection*>* line) {
        const std::lock_guard lock(server_.mutex);
        take_place_locked(line);
    }
    void take_place_locked(std::list<Connection*>* line) {
        if (line != nullptr && line_ == line) return;  // keeps its place: idle since it first came
        if (line_ != nullptr) line_->erase(place_);
        line_ = is_evicted_ ? nullptr : line;
        if (line_ != nullptr) place_ = line_->insert(line_->end(), this);
    }

    void arm_until(Clock::time_point deadline) {
        timer_.expires_at(deadline);
        timer_.async_wait([weak = weak_from_this()](beast::error_code error) {
            if (error) return;
            if (auto self = weak.lock()) self->close();
        });
    }
    void arm(std::chrono::milliseconds timeout) { arm_until(Clock::now() + timeout); }

    // Until the first byte of a request the connection is idle; from then on its headers must
    // arrive within the header time-out (on a new connection, counted from its opening), and its
    // body within the read time-out after them.
    void wait_for_request(std::chrono::milliseconds idle_timeout) {
        take_place(&server_.between_requests);
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.options.max_header_bytes));
        parser_->body_limit(server_.options.max_body_bytes);
        if (buffer_.size() > 0) {
            read_header();
            return;
        }
        arm(idle_timeout);
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code error) {
            if (error || self->is_closed_) {
                self->close();
                return;
            }
            self->read_header();
        });
    }

    void read_header() {
        arm_until(headers_due_.value_or(Clock::now() + server_.options.header_timeout));
        headers_due_.reset();
        http::async_read_header(
            socket_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_header(error); });
    }

    // A body over the unbudgeted size is read once the budget has room for it.
    void on_header(beast::error_code error) {
        if (is_closed_) return;
        if (error || parser_->is_done()) {
            on_read(error);
            return;
        }
        take_place(&server_.sending_bodies);
        const std::size_t bytes =
            static_cast<std::size_t>(parser_->content_length().value_or(server_.options.max_body_bytes));
        if (bytes <= server_.options.unbudgeted_body_bytes) {
            read_body();
            return;
        }
        held_body_ = server_.take_body_budget(shared_from_this(), bytes);
        if (held_body_) {
            read_body();
            return;
        }
        timer_.expires_after(server_.options.body_wait_timeout);
        timer_.async_wait([weak = weak_from_this()](beast::error_code waited) {
            if (waited) return;
            auto self = weak.lock();
            if (!self) return;
            {
                // Admitted meanwhile: the admission is on its way.
                const std::lock_guard lock(self->server_.mutex);
                if (self->room_needed_ == 0) return;
                self->room_needed_ = 0;
            }
            self->refuse(503,
                         R"({"detail": "The server is busy with other request bodies; try again later"})");
        });
    }

    void read_body() {
        arm(server_.options.read_timeout);
        // Reads as large as the buffer's room: from a buffer sized for headers, a large body would
        // take a read per half kilobyte.
        buffer_.reserve(std::min(buffer_.size() + kBodyReadBytes, buffer_.max_size()));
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
        if (is_malformed_request(error)) {
            refuse(400, R"({"detail": "Bad Request"})");
            return;
        }
        if (error) {
            close();
            return;
        }
        timer_.cancel();
        buffer_.shrink_to_fit();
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
        take_place(nullptr);
        server_.jobs.push([self = shared_from_this(), request = std::move(*request),
                           held_body = std::move(held_body_)]() mutable {
            HttpResponse response;
            try {
                response = self->server_.handler(request);
            } catch (const std::exception& e) {
                log_exception(e, "Request handler failed");
                response = HttpResponse::json(500, std::string(kInternalErrorBody));
            }
            // The body's room goes to the next one before the answer is written.
            std::string().swap(request.body);
            held_body.reset();
            const bool is_upgrade =
                response.status == 101 && (response.take_over || self->server_.options.upgrade);
            // Written here, the answer reaches the client without waiting for the I/O thread, which
            // only takes up what is left: the rest of a large answer, or the next request.
            std::optional<beast::error_code> written;
            if (!is_upgrade) {
                self->prepare(std::move(response));
                written = self->write_now();
                if (!*written) self->give_back_body();
                // Idle from the moment its client has the answer, not from when the I/O thread
                // takes it up: a new connection at the cap may take its place meanwhile.
                if (!*written && self->keep_alive_ && !self->is_request_unread_)
                    self->take_place(&self->server_.between_requests);
            }
            boost::asio::post(self->socket_.get_executor(),
                              [self, is_upgrade, written, request = std::move(request),
                               response = std::move(response)]() mutable {
                                  self->is_handling_ = false;
                                  if (self->is_closed_) return;
                                  if (is_upgrade) {
                                      self->hand_over(std::move(request), std::move(response.take_over));
                                      return;
                                  }
                                  if (*written == boost::asio::error::would_block) {
                                      self->write_rest();
                                      return;
                                  }
                                  self->on_written(*written);
                              });
        });
    }

    // The connection leaves the server: its descriptor and unread bytes go to the upgrade hook.
    // The answer's own `take_over` first, else the server's hook.
    void hand_over(HttpRequest request, std::function<void(int, std::string)> take_over) {
        is_closed_ = true;
        take_place(nullptr);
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
        is_request_unread_ = true;
        send(HttpResponse::json(status, std::string(body)));
    }

    // The client may still be sending the refused request: a close now would reset the connection,
    // and the answer would be lost on its side. So the sending side closes first, and what comes
    // is read and dropped while it keeps coming, for a moment at most.
    void linger() {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        lingers_until_ = Clock::now() + kLingerTime;
        drop_what_comes();
    }
    void drop_what_comes() {
        arm_until(std::min(Clock::now() + kLingerPause, lingers_until_));
        socket_.async_read_some(buffer_.prepare(kBodyReadBytes),
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    if (self->is_closed_) return;
                                    if (error) {
                                        self->close();
                                        return;
                                    }
                                    self->drop_what_comes();
                                });
    }

    // Makes `answer` the one to write next.
    void prepare(HttpResponse answer) {
        serializer_.reset();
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
        keep_alive_ = keep_alive_ && !server_.is_stopping.load();
        response_->keep_alive(keep_alive_);
        serializer_.emplace(*response_);
    }

    void send(HttpResponse answer) {
        prepare(std::move(answer));
        write_rest();
    }

    // On a handler thread, while the I/O thread leaves the socket alone (but for closing it): as
    // much of the prepared answer as the socket takes at once. `would_block` when some is left.
    beast::error_code write_now() {
        const std::lock_guard lock(socket_mutex_);
        if (!socket_.is_open()) return boost::asio::error::operation_aborted;
        beast::error_code error;
        while (!error && !serializer_->is_done()) http::write_some(socket_, *serializer_, error);
        return error;
    }

    void write_rest() {
        arm(server_.options.write_timeout);
        take_place(nullptr);
        http::async_write(socket_, *serializer_,
                          [self = shared_from_this()](beast::error_code error, std::size_t) {
                              if (self->is_closed_) return;
                              self->on_written(error);
                          });
    }

    // The written answer's buffer, for a later large answer's text.
    void give_back_body() {
        if (response_) give_back_answer_buffer(std::move(response_->body()));
    }

    void on_written(beast::error_code error) {
        give_back_body();
        if (error == boost::asio::error::broken_pipe) {
            log::warning("The client went away before its answer was written: {}", error.message());
        }
        if (!error && is_request_unread_) {
            linger();
            return;
        }
        if (error || !keep_alive_ || server_.is_stopping.load()) {
            close();
            return;
        }
        wait_for_request(server_.options.idle_timeout);
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    HttpServer::Impl& server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    std::optional<http::response_serializer<http::string_body>> serializer_;
    // Held while a handler thread writes, so that a close cannot free the descriptor under it.
    std::mutex socket_mutex_;
    std::shared_ptr<BodyBudget::Held> held_body_;
    std::optional<Clock::time_point> headers_due_;
    Clock::time_point lingers_until_;
    // Under the server's `mutex`: the connection's place in a line, whether a new connection took its
    // place (it closes soon, and takes no place again), and the body budget it waits for.
    std::list<Connection*>* line_ = nullptr;
    std::list<Connection*>::iterator place_;
    bool is_evicted_ = false;
    std::size_t room_needed_ = 0;
    bool keep_alive_ = true;
    bool is_head_ = false;
    bool is_handling_ = false;
    bool is_request_unread_ = false;
    bool is_closed_ = false;
};

}  // namespace http_server_detail

boost::asio::io_context& HttpServer::Impl::next_context() {
    auto& context = *contexts[next_context_index];
    next_context_index = (next_context_index + 1) % contexts.size();
    return context;
}

void HttpServer::Impl::accept_next() {
    acceptor.async_accept(
        next_context(),
        [self = shared_from_this()](boost::beast::error_code error, http_server_detail::tcp::socket socket) {
            if (!error) {
                self->is_accept_failing = false;
                if (self->is_stopping.load()) return;
                std::shared_ptr<http_server_detail::Connection> connection;
                {
                    const std::lock_guard lock(self->mutex);
                    if (self->connections.size() < self->options.max_connections || self->make_room()) {
                        connection =
                            std::make_shared<http_server_detail::Connection>(std::move(socket), *self);
                        self->connections.insert(connection);
                    }
                }
                if (connection) {
                    connection->post([](http_server_detail::Connection& started) { started.start(); });
                } else {
                    boost::beast::error_code ignored;
                    socket.close(ignored);
                }
                self->accept_next();
                return;
            }
            if (self->is_stopping.load() || !self->acceptor.is_open()) return;
            if (http_server_detail::is_temporary_accept_failure(error)) {
                if (!self->is_accept_failing) {
                    log::warning("Server on port {} cannot accept a connection ({}); trying again",
                                 self->port, error.message());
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

bool HttpServer::Impl::make_room() {
    for (auto* line : {&between_requests, &sending_bodies}) {
        if (line->empty()) continue;
        // It no longer counts; it closes on its own thread.
        auto* evicted = line->front();
        line->pop_front();
        evicted->line_ = nullptr;
        evicted->is_evicted_ = true;
        auto kept = evicted->shared_from_this();
        connections.erase(kept);
        kept->post([](http_server_detail::Connection& connection) { connection.close(); });
        return true;
    }
    return false;
}

std::shared_ptr<http_server_detail::BodyBudget::Held> HttpServer::Impl::take_body_budget(
    const std::shared_ptr<http_server_detail::Connection>& connection, std::size_t bytes) {
    const std::lock_guard lock(mutex);
    while (!waiting_for_room.empty()) {
        const auto first = waiting_for_room.front().lock();
        if (first && first->room_needed_ > 0) break;
        waiting_for_room.pop_front();
    }
    if (waiting_for_room.empty()) {
        if (auto held = bodies->try_take(bytes)) return held;
    }
    connection->room_needed_ = bytes;
    waiting_for_room.push_back(connection);
    return nullptr;
}

void HttpServer::Impl::admit_waiting() {
    const std::lock_guard lock(mutex);
    while (!waiting_for_room.empty()) {
        const auto first = waiting_for_room.front().lock();
        if (!first || first->room_needed_ == 0) {
            waiting_for_room.pop_front();
            continue;
        }
        auto held = bodies->try_take(first->room_needed_);
        if (!held) return;
        waiting_for_room.pop_front();
        first->room_needed_ = 0;
        first->post([held = std::move(held)](http_server_detail::Connection& admitted) mutable {
            admitted.admit(std::move(held));
        });
    }
}

void HttpServer::Impl::begin_stop() {
    const std::lock_guard lock(mutex);
    if (is_stop_begun) return;
    is_stop_begun = true;
    boost::beast::error_code ignored;
    acceptor.close(ignored);
    retry_timer.cancel();
    for (const auto& connection : connections) {
        connection->post([](http_server_detail::Connection& stopped) { stopped.close_if_idle(); });
    }
    grace_timer.expires_after(options.shutdown_grace);
    grace_timer.async_wait([self = shared_from_this()](boost::beast::error_code error) {
        if (error) return;
        const std::lock_guard lock(self->mutex);
        for (const auto& connection : self->connections) {
            connection->post([](http_server_detail::Connection& stopped) { stopped.close(); });
        }
    });
    finish_if_done();
}

void HttpServer::Impl::forget(const std::shared_ptr<http_server_detail::Connection>& connection) {
    const std::lock_guard lock(mutex);
    connections.erase(connection);
    finish_if_done();
}

void HttpServer::Impl::finish_if_done() {
    if (!is_stop_begun || !connections.empty() || works.empty()) return;
    // The grace timer belongs to the accepting thread. Weak: once the contexts ran out of work, what
    // is posted to them stays queued until they go.
    boost::asio::post(io, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->grace_timer.cancel();
    });
    works.clear();
}

HttpServer::HttpServer(Handler handler, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options, is_stopping_)) {
    using http_server_detail::tcp;
    http_server_detail::keep_large_blocks_apart();
    // Weak: a budget given back after the server went has nobody left to admit.
    impl_->bodies = std::make_shared<http_server_detail::BodyBudget>(
        options.max_held_body_bytes, [weak = std::weak_ptr(impl_)] {
            if (auto impl = weak.lock()) {
                boost::asio::post(impl->io, [weak] {
                    if (auto held = weak.lock()) held->admit_waiting();
                });
            }
        });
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
    // The other I/O threads end with their contexts' work, which ends when every connection closed.
    // Shared: should this thread leave by an exception, they still count down.
    const auto others_ended =
        std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(impl->contexts.size() - 1));
    for (std::size_t i = 1; i < impl->contexts.size(); ++i) {
        group.start_new_thread(
            [impl, i, others_ended] {
                impl->contexts[i]->run();
                others_ended->count_down();
            },
            {.name = fmt::format("http_io_{}", i)});
    }
    impl->accept_next();
    impl->io.run();
    others_ended->wait();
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
