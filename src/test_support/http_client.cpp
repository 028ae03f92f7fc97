#include "test_support/http_client.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>
#include <sys/time.h>

namespace drovanel::test {
namespace http_client_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

bool is_same_name(std::string_view a, std::string_view b) {
    return beast::iequals(a, b);
}

}  // namespace http_client_detail

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (http_client_detail::is_same_name(field, name)) return value;
    }
    return std::nullopt;
}

struct HttpClient::Impl {
    boost::asio::io_context io;
    http_client_detail::tcp::socket socket{io};
    boost::beast::flat_buffer buffer;
    int port = 0;
};

HttpClient::HttpClient(int port, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
    using http_client_detail::tcp;
    impl_->port = port;
    // Beast reads no more than the buffer's free room (at least 512 bytes) at a time: a large answer
    // would come in hundreds of bytes per call.
    impl_->buffer.reserve(64 * 1024);
    impl_->socket.connect(
        tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    const timeval limit{.tv_sec = static_cast<time_t>(micros / 1'000'000),
                        .tv_usec = static_cast<suseconds_t>(micros % 1'000'000)};
    ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

HttpClient::~HttpClient() = default;

HttpReply HttpClient::send(const HttpCall& call) {
    namespace http = http_client_detail::http;
    http::request<http::string_body> request;
    request.method_string(call.method);
    request.target(call.target);
    request.version(11);
    bool has_host = false;
    for (const auto& [name, value] : call.headers) {
        if (http_client_detail::is_same_name(name, "Host")) has_host = true;
        request.insert(name, value);
    }
    if (!has_host) request.set(http::field::host, "127.0.0.1:" + std::to_string(impl_->port));
    request.body() = call.body;
    if (!call.body.empty() || call.method == "POST" || call.method == "PUT" || call.method == "PATCH") {
        request.prepare_payload();
    }
    http::write(impl_->socket, request);
    auto reply = read_reply(call.method == "HEAD");
    if (!reply) throw std::runtime_error("The server closed the connection before answering");
    return *reply;
}

void HttpClient::send_raw(std::string_view bytes) {
    boost::asio::write(impl_->socket, boost::asio::buffer(bytes.data(), bytes.size()));
}

std::optional<HttpReply> HttpClient::read_reply(bool is_head) {
    namespace http = http_client_detail::http;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1024 * 1024 * 1024);
    if (is_head) parser.skip(true);
    boost::beast::error_code error;
    // A signal for a child process of the server's handlers may land on this thread: the parser
    // keeps what it read, so reading goes on.
    do {
        error = {};
        http::read(impl_->socket, impl_->buffer, parser, error);
    } while (error == boost::asio::error::interrupted);
    if (error == http::error::end_of_stream || error == boost::asio::error::eof ||
        error == boost::asio::error::connection_reset) {
        return std::nullopt;
    }
    if (error) throw std::runtime_error("Reading the answer failed: " + error.message());
    auto& message = parser.get();
    HttpReply reply{.status = static_cast<int>(message.result_int()), .body = std::move(message.body())};
    for (const auto& field : message) {
        reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return reply;
}

bool HttpClient::is_closed_by_server() {
    char byte = 0;
    boost::beast::error_code error;
    const auto read = impl_->socket.read_some(boost::asio::buffer(&byte, 1), error);
    return read == 0 && (error == boost::asio::error::eof || error == boost::asio::error::connection_reset);
}

std::string HttpClient::read_until_closed() {
    std::string bytes(static_cast<const char*>(impl_->buffer.data().data()), impl_->buffer.size());
    impl_->buffer.consume(impl_->buffer.size());
    char chunk[4096];
    while (true) {
        boost::beast::error_code error;
        const auto read = impl_->socket.read_some(boost::asio::buffer(chunk, sizeof chunk), error);
        bytes.append(chunk, read);
        if (error) return bytes;
    }
}

}  // namespace drovanel::test
