#include "web/server/websocket.hpp"

#include <algorithm>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <unistd.h>

#include "core/log/log.hpp"

namespace drovanel::web {
namespace websocket_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// The handshake as the client sent it, for Beast to read again. The target is left out: the
// server already routed the request, and its decoded path may no longer parse.
std::string handshake_bytes(const HttpRequest& request) {
    std::string bytes = request.method + " / HTTP/1.1\r\n";
    for (const auto& [name, value] : request.headers.fields()) bytes += name + ": " + value + "\r\n";
    bytes += "\r\n";
    return bytes;
}

template <class T>
bool wait_for(std::future<T>& future, std::chrono::milliseconds limit) {
    return future.wait_for(limit) == std::future_status::ready;
}

}  // namespace websocket_detail

struct BeastWebsocketConnection::Impl : std::enable_shared_from_this<BeastWebsocketConnection::Impl> {
    Impl(websocket_detail::Strand strand_in, const WebsocketOptions& options_in)
        : strand(std::move(strand_in)), ws(websocket_detail::tcp::socket(strand)), options(options_in) {}

    // On the strand: the peer is gone or the connection was closed here.
    void drop() {
        if (!gone.is_set()) gone.set();
        boost::beast::error_code ignored;
        auto& socket = boost::beast::get_lowest_layer(ws);
        if (socket.is_open()) {
            socket.shutdown(websocket_detail::tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
    }

    // Reads and drops client messages; Beast answers pings and closes while a read is under way.
    void read_next() {
        ws.async_read(read_buffer, [self = shared_from_this()](boost::beast::error_code error, std::size_t) {
            self->read_buffer.clear();
            if (error) {
                if (error != boost::beast::websocket::error::closed && error != boost::asio::error::eof &&
                    error != boost::asio::error::operation_aborted) {
                    log::debug("Websocket read ended: {}", error.message());
                }
                // A close we started completes on its own; anything else leaves the connection.
                if (!self->is_closing) self->drop();
                return;
            }
            self->read_next();
        });
    }

    websocket_detail::Strand strand;
    boost::beast::websocket::stream<websocket_detail::tcp::socket> ws;
    boost::beast::flat_buffer read_buffer;
    WebsocketOptions options;
    Event gone;
    bool is_closing = false;
    // The frame whose send timed out, still being written; only the sending thread touches it.
    std::future<bool> pending_write;
};

BeastWebsocketConnection::BeastWebsocketConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

BeastWebsocketConnection::~BeastWebsocketConnection() {
    boost::asio::post(impl_->strand, [impl = impl_] { impl->drop(); });
}

const ReadOnlyEvent& BeastWebsocketConnection::gone() const {
    return impl_->gone;
}

SendResult BeastWebsocketConnection::send_text(std::string text) {
    if (impl_->gone.is_set()) return SendResult::PEER_GONE;
    auto done = std::make_shared<std::promise<bool>>();
    auto future = done->get_future();
    auto frame = std::make_shared<std::string>(std::move(text));
    boost::asio::post(impl_->strand, [impl = impl_, done, frame] {
        if (impl->gone.is_set() || impl->is_closing) {
            done->set_value(false);
            return;
        }
        impl->ws.text(true);
        impl->ws.async_write(boost::asio::buffer(*frame),
                             [impl, done, frame](boost::beast::error_code error, std::size_t) {
                                 if (error) impl->drop();
                                 done->set_value(!error);
                             });
    });
    if (!websocket_detail::wait_for(future, impl_->options.write_timeout)) {
        impl_->pending_write = std::move(future);
        return SendResult::TIMED_OUT;
    }
    return future.get() ? SendResult::SENT : SendResult::PEER_GONE;
}

void BeastWebsocketConnection::close(int code, std::string_view reason) {
    if (impl_->gone.is_set()) return;
    // A close frame must not cut a frame under way short: the client would read it as the frame's
    // rest. When the frame does not finish either, the connection is dropped without one.
    if (impl_->pending_write.valid()) {
        auto pending = std::move(impl_->pending_write);
        if (!websocket_detail::wait_for(pending, impl_->options.close_timeout) || !pending.get()) {
            boost::asio::post(impl_->strand, [impl = impl_] { impl->drop(); });
            impl_->gone.wait(std::chrono::duration<double>(impl_->options.close_timeout));
            return;
        }
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    boost::asio::post(impl_->strand, [impl = impl_, done, code, reason = std::string(reason)] {
        if (impl->gone.is_set() || impl->is_closing) {
            done->set_value();
            return;
        }
        impl->is_closing = true;
        boost::beast::websocket::close_reason close_reason(static_cast<std::uint16_t>(code));
        close_reason.reason.assign(reason.data(), std::min(reason.size(), close_reason.reason.max_size()));
        impl->ws.async_close(close_reason, [impl, done](boost::beast::error_code) {
            impl->drop();
            done->set_value();
        });
    });
    if (!websocket_detail::wait_for(future, impl_->options.close_timeout)) {
        boost::asio::post(impl_->strand, [impl = impl_] { impl->drop(); });
    }
    impl_->gone.wait(std::chrono::duration<double>(impl_->options.close_timeout));
}

struct WebsocketTransport::Impl {
    explicit Impl(WebsocketOptions options_in) : options(options_in) {}

    WebsocketOptions options;
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        io.get_executor()};
    std::mutex mutex;
    std::list<std::weak_ptr<BeastWebsocketConnection::Impl>> connections;
    bool is_stopped = false;
};

WebsocketTransport::WebsocketTransport(WebsocketOptions options) : impl_(std::make_shared<Impl>(options)) {}

WebsocketTransport::~WebsocketTransport() = default;

void WebsocketTransport::run() {
    impl_->io.run();
}

void WebsocketTransport::stop() {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->is_stopped) return;
    impl_->is_stopped = true;
    for (const auto& weak : impl_->connections) {
        if (auto connection = weak.lock()) {
            boost::asio::post(connection->strand, [connection] { connection->drop(); });
        }
    }
    impl_->connections.clear();
    boost::asio::post(impl_->io, [impl = impl_] { impl->work.reset(); });
}

void WebsocketTransport::stop_after_closes() {
    std::vector<std::shared_ptr<BeastWebsocketConnection::Impl>> open;
    {
        const std::lock_guard lock(impl_->mutex);
        for (const auto& weak : impl_->connections) {
            if (auto connection = weak.lock()) open.push_back(std::move(connection));
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + impl_->options.stop_grace;
    for (const auto& connection : open) {
        connection->gone.wait(std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()));
    }
    stop();
}

std::shared_ptr<WebsocketConnection> WebsocketTransport::accept(const HttpRequest& request, int descriptor,
                                                                std::string leftover) {
    namespace websocket = websocket_detail::websocket;
    auto connection =
        std::make_shared<BeastWebsocketConnection::Impl>(boost::asio::make_strand(impl_->io), impl_->options);
    {
        const std::lock_guard lock(impl_->mutex);
        if (impl_->is_stopped) {
            ::close(descriptor);
            throw WebsocketAcceptError("The server is stopping");
        }
        std::erase_if(impl_->connections, [](const auto& weak) { return weak.expired(); });
        impl_->connections.push_back(connection);
    }
    boost::beast::error_code error;
    boost::beast::get_lowest_layer(connection->ws).assign(websocket_detail::tcp::v4(), descriptor, error);
    if (error) {
        ::close(descriptor);
        throw WebsocketAcceptError("Cannot take over the connection: " + error.message());
    }
    connection->ws.read_message_max(impl_->options.max_message_bytes);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = impl_->options.close_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    connection->ws.set_option(timeouts);

    auto done = std::make_shared<std::promise<boost::beast::error_code>>();
    auto future = done->get_future();
    auto bytes = std::make_shared<std::string>(websocket_detail::handshake_bytes(request) + leftover);
    boost::asio::post(connection->strand, [connection, done, bytes] {
        connection->ws.async_accept(boost::asio::buffer(*bytes),
                                    [connection, done, bytes](boost::beast::error_code accept_error) {
                                        if (accept_error) {
                                            connection->drop();
                                        } else {
                                            connection->read_next();
                                        }
                                        done->set_value(accept_error);
                                    });
    });
    if (!websocket_detail::wait_for(future, impl_->options.write_timeout)) {
        boost::asio::post(connection->strand, [connection] { connection->drop(); });
        throw WebsocketAcceptError("The handshake's answer was not written in time");
    }
    if (const auto accept_error = future.get()) {
        throw WebsocketAcceptError("The websocket handshake failed: " + accept_error.message());
    }
    return std::make_shared<BeastWebsocketConnection>(std::move(connection));
}

}  // namespace drovanel::web
