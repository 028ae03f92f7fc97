#include "test_support/http_stand_in.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace drovanel::test {
namespace stand_in_detail {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

bool write_all(int socket, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
        if (written <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 413:
            return "Payload Too Large";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

}  // namespace stand_in_detail

HttpStandIn::HttpStandIn() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 256) != 0) {
        const int error = errno;
        ::close(listener_);
        throw std::system_error(error, std::generic_category(), "bind/listen");
    }
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpStandIn::~HttpStandIn() {
    stop();
}

std::string HttpStandIn::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void HttpStandIn::script(StandInAnswer answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
}

void HttpStandIn::set_default_answer(StandInAnswer answer) {
    std::lock_guard lock(mutex_);
    default_answer_ = std::move(answer);
}

void HttpStandIn::release_held() {
    {
        std::lock_guard lock(mutex_);
        is_released_ = true;
    }
    changed_.notify_all();
}

std::vector<StandInRequest> HttpStandIn::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool HttpStandIn::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::size_t HttpStandIn::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

bool HttpStandIn::wait_for_in_flight(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return in_flight_ >= count; });
}

void HttpStandIn::stop() {
    {
        std::lock_guard lock(mutex_);
        if (is_stopping_) return;
        is_stopping_ = true;
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& connection : connections) connection.join();
}

void HttpStandIn::accept_loop() {
    while (true) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex_);
        if (is_stopping_) {
            if (client >= 0) ::close(client);
            return;
        }
        if (client < 0) continue;
        connections_.emplace_back([this, client] { serve(client); });
    }
}

void HttpStandIn::serve(int client) {
    std::string data;
    char buffer[65536];
    auto read_more = [&] {
        const ssize_t count = ::recv(client, buffer, sizeof(buffer), 0);
        if (count <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(count));
        return true;
    };
    std::size_t header_end;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more()) {
            ::close(client);
            return;
        }
    }
    StandInRequest request;
    std::string_view head(data.data(), header_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    const std::size_t first_space = request_line.find(' ');
    const std::size_t second_space = request_line.find(' ', first_space + 1);
    request.method = std::string(request_line.substr(0, first_space));
    request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    while (line_end != std::string_view::npos && line_end < head.size()) {
        const std::size_t next = head.find("\r\n", line_end + 2);
        std::string_view line = head.substr(
            line_end + 2, next == std::string_view::npos ? std::string_view::npos : next - line_end - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            request.headers[stand_in_detail::lower(line.substr(0, colon))] =
                stand_in_detail::trim(line.substr(colon + 1));
        }
        line_end = next;
    }
    std::size_t content_length = 0;
    if (auto found = request.headers.find("content-length"); found != request.headers.end()) {
        content_length = std::stoul(found->second);
    }
    const std::size_t body_start = header_end + 4;
    while (data.size() < body_start + content_length) {
        if (!read_more()) {
            ::close(client);
            return;
        }
    }
    request.body = data.substr(body_start, content_length);

    StandInAnswer answer;
    {
        std::unique_lock lock(mutex_);
        requests_.push_back(std::move(request));
        ++in_flight_;
        if (!script_.empty()) {
            answer = std::move(script_.front());
            script_.pop_front();
        } else {
            answer = default_answer_;
        }
        changed_.notify_all();
        if (answer.delay.count() > 0) {
            changed_.wait_for(lock, answer.delay, [&] { return is_stopping_; });
        }
        if (answer.is_held) changed_.wait(lock, [&] { return is_released_ || is_stopping_; });
    }
    if (answer.is_closed) {
        ::close(client);
        {
            std::lock_guard lock(mutex_);
            --in_flight_;
        }
        changed_.notify_all();
        return;
    }
    std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                           std::string(stand_in_detail::reason_phrase(answer.status));
    bool has_type = false;
    for (const auto& [name, value] : answer.headers) {
        has_type = has_type || strcasecmp(name.c_str(), "Content-Type") == 0;
        response += "\r\n" + name + ": " + value;
    }
    if (!has_type) response += "\r\nContent-Type: application/json";
    response += "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                "\r\nConnection: close\r\n\r\n" + answer.body;
    stand_in_detail::write_all(client, response);
    ::shutdown(client, SHUT_WR);
    ::close(client);
    {
        std::lock_guard lock(mutex_);
        --in_flight_;
    }
    changed_.notify_all();
}

}  // namespace drovanel::test
