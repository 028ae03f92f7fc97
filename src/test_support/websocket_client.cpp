#include "test_support/websocket_client.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>
#include <sys/time.h>

namespace drovanel::test {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
}  // namespace

struct WebsocketClient::Impl {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;
    std::optional<int> close_code;
    std::string close_reason;
    std::chrono::milliseconds timeout{};

    // Read-ahead: a thread runs the event loop, reading frame after frame into `frames` until the
    // connection ends (`ended` says how).
    std::thread reader;
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::string> frames;
    std::optional<beast::error_code> ended;

    ~Impl() { stop_reading(); }

    void read_ahead() {
        ws.async_read(buffer, [this](beast::error_code error, std::size_t) {
            {
                const std::lock_guard lock(mutex);
                if (error) {
                    if (error == websocket::error::closed) note_close();
                    ended = error;
                } else {
                    frames.push_back(beast::buffers_to_string(buffer.data()));
                    buffer.clear();
                }
            }
            arrived.notify_all();
            if (!error) read_ahead();
        });
    }

    std::optional<std::string> take_frame() {
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, timeout, [this] { return !frames.empty() || ended; }))
            throw std::runtime_error("no websocket frame within the time-out");
        if (!frames.empty()) {
            std::string frame = std::move(frames.front());
            frames.pop_front();
            return frame;
        }
        if (is_end(*ended) || *ended == asio::error::operation_aborted) return std::nullopt;
        throw beast::system_error(*ended);
    }

    // Closes the socket on the event loop's thread, where its reads run, then waits for the reader.
    void stop_reading() {
        if (!reader.joinable()) return;
        asio::post(io, [this] { close_socket(); });
        reader.join();
        close_socket();
    }

    void close_socket() {
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    void note_close() {
        close_code = static_cast<int>(ws.reason().code);
        close_reason.assign(ws.reason().reason.data(), ws.reason().reason.size());
    }

    static bool is_end(const beast::error_code& error) {
        return error == websocket::error::closed || error == asio::error::eof ||
               error == asio::error::connection_reset;
    }

    // Runs the operation `start` begins until it ends, on this thread: the event loop rides over
    // interrupted system calls (a child process ending sends a signal) and bounds the wait.
    template <class Start>
    beast::error_code run_bounded(Start start, const char* what) {
        beast::error_code error = asio::error::timed_out;
        start([&error](beast::error_code ended, auto&&...) { error = ended; });
        io.restart();
        io.run_for(timeout);
        if (!io.stopped()) {
            beast::error_code ignored;
            beast::get_lowest_layer(ws).close(ignored);
            io.restart();
            io.run();
            throw std::runtime_error(std::string("no websocket ") + what + " within the time-out");
        }
        return error;
    }
};

WebsocketClient::WebsocketClient(int port, WebsocketCall call) : impl_(std::make_unique<Impl>()) {
    impl_->timeout = call.timeout;
    auto& socket = beast::get_lowest_layer(impl_->ws);
    socket.open(tcp::v4());
    if (call.receive_buffer_bytes) {
        const int bytes = *call.receive_buffer_bytes;
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(call.timeout).count();
    const timeval limit{.tv_sec = static_cast<time_t>(micros / 1'000'000),
                        .tv_usec = static_cast<suseconds_t>(micros % 1'000'000)};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const tcp::endpoint server(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    if (const beast::error_code failed =
            impl_->run_bounded([&](auto done) { socket.async_connect(server, done); }, "connection"))
        throw beast::system_error(failed);

    // The server's frames may be large: a burst of big messages is one frame.
    impl_->ws.read_message_max(0);
    std::string host = "127.0.0.1:" + std::to_string(port);
    impl_->ws.set_option(websocket::stream_base::decorator([&call](websocket::request_type& request) {
        for (const auto& [name, value] : call.headers) {
            if (beast::iequals(name, "Host")) continue;
            request.set(name, value);
        }
    }));
    for (const auto& [name, value] : call.headers) {
        if (beast::iequals(name, "Host")) host = value;
    }
    websocket::response_type response;
    const beast::error_code error = impl_->run_bounded(
        [&](auto done) { impl_->ws.async_handshake(response, host, call.target, done); }, "handshake");
    if (error == websocket::error::upgrade_declined) {
        throw WebsocketRefused(static_cast<int>(response.result_int()), response.body());
    }
    if (error) throw beast::system_error(error);

    if (call.is_read_ahead) {
        impl_->read_ahead();
        impl_->reader = std::thread([impl = impl_.get()] {
            impl->io.restart();
            impl->io.run();
        });
    }
}

WebsocketClient::~WebsocketClient() = default;

std::optional<std::string> WebsocketClient::read_text() {
    if (impl_->reader.joinable()) return impl_->take_frame();
    if (impl_->close_code || !beast::get_lowest_layer(impl_->ws).is_open()) return std::nullopt;
    impl_->buffer.clear();
    beast::error_code error =
        impl_->run_bounded([&](auto done) { impl_->ws.async_read(impl_->buffer, done); }, "frame");
    if (error == websocket::error::closed) impl_->note_close();
    if (Impl::is_end(error)) {
        impl_->close_socket();
        return std::nullopt;
    }
    if (error) throw beast::system_error(error);
    return beast::buffers_to_string(impl_->buffer.data());
}

void WebsocketClient::send_text(const std::string& text) {
    if (impl_->reader.joinable()) throw std::logic_error("a read-ahead websocket client only reads");
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text));
}

std::optional<int> WebsocketClient::close_code() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->close_code;
}

std::string WebsocketClient::close_reason() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->close_reason;
}

void WebsocketClient::drop() {
    impl_->stop_reading();
    impl_->close_socket();
}

}  // namespace drovanel::test
