// The terminal server of task containers, with ttyd's command line (-p PORT, -i INTERFACE, -W,
// -t KEY=VALUE, then the program and its arguments): the terminal page at "/" (page.hpp), and per
// websocket connection on "/ws" the program under a pseudo-terminal of its own, until the connection
// closes. It listens on the interface given, else on loopback only: in a task container nginx in
// front of it checks the terminal's token, and nothing else may reach it.
//
// One process per connection, in ttyd's own process group: a TERM to the group ends every
// connection, and each program's terminal hangs up with its connection.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "page.hpp"
#include "protocol.hpp"

namespace {

using ttyd::frame;

struct Options {
    int port = 7681;
    std::optional<std::string> interface_name;  // none: loopback
    bool is_writable = false;
    std::vector<std::string> command;
};

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr,
                 "ttyd: %s\nusage: ttyd [-p PORT] [-i INTERFACE] [-W] [-t KEY=VALUE]... PROGRAM [ARG]...\n",
                 problem.c_str());
    std::exit(1);
}

Options parse_options(int argc, char** argv) {
    Options options;
    int index = 1;
    for (; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument.empty() || argument[0] != '-') break;
        const auto value = [&]() -> std::string {
            if (index + 1 >= argc) usage(std::string(argument) + " needs a value");
            return argv[++index];
        };
        if (argument == "-p" || argument == "--port") {
            const std::string text = value();
            char* end = nullptr;
            const long port = std::strtol(text.c_str(), &end, 10);
            if (end == text.c_str() || *end != '\0' || port < 0 || port > 65535) usage("bad port " + text);
            options.port = static_cast<int>(port);
        } else if (argument == "-i" || argument == "--interface") {
            options.interface_name = value();
        } else if (argument == "-W" || argument == "--writable") {
            options.is_writable = true;
        } else if (argument == "-t" || argument == "--client-option") {
            if (value().find('=') == std::string::npos) usage("-t needs KEY=VALUE");
        } else {
            usage("unknown option " + std::string(argument));
        }
    }
    if (index >= argc) usage("no program to run");
    options.command.assign(argv + index, argv + argc);
    return options;
}

// The IPv4 address of a network interface ("lo": 127.0.0.1).
in_addr interface_address(const std::string& name) {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) usage("cannot list the network interfaces");
    std::optional<in_addr> found;
    for (const ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET && name == entry->ifa_name) {
            found = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
            break;
        }
    }
    ::freeifaddrs(all);
    if (!found) usage("no IPv4 address on interface " + name);
    return *found;
}

// ---- the connection ----

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t count = ::write(fd, data.data(), data.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

// The request head; `rest` gets what followed it. Absent for a broken or oversized request.
std::optional<ttyd::Request> read_request(int fd, std::string& rest) {
    std::string buffer;
    std::size_t end = std::string::npos;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > ttyd::kMaxHeaderBytes) return std::nullopt;
        char chunk[4096];
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(count));
    }
    rest = buffer.substr(end + 4);
    return ttyd::parse_request_head(std::string_view(buffer).substr(0, end));
}

void respond(int fd, std::string_view status, std::string_view type, std::string_view body) {
    write_all(fd, "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                      std::string(body));
}

// Sets the terminal's size from the browser's JSON; other text changes nothing.
void resize(int master, std::string_view json) {
    const auto size = ttyd::parse_size(json);
    if (!size) return;
    winsize window{};
    window.ws_col = size->columns;
    window.ws_row = size->rows;
    ::ioctl(master, TIOCSWINSZ, &window);
}

// The program under its own terminal, relayed to the websocket until either side ends.
[[noreturn]] void serve_terminal(int fd, const Options& options, std::string buffer) {
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
    if (child < 0) {
        std::perror("ttyd: forkpty");
        std::_Exit(1);
    }
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGCHLD, SIG_DFL);
        ::setenv("TERM", "xterm-256color", 1);
        std::vector<char*> arguments;
        for (const auto& argument : options.command) arguments.push_back(const_cast<char*>(argument.c_str()));
        arguments.push_back(nullptr);
        ::execvp(arguments[0], arguments.data());
        std::fprintf(stderr, "ttyd: cannot run %s: %s\n", arguments[0], std::strerror(errno));
        std::_Exit(127);
    }
    std::string message;  // a fragmented message being put together
    std::uint8_t message_opcode = 0;
    bool is_open = true;
    while (is_open) {
        bool is_broken = false;
        while (auto next = ttyd::take_frame(buffer, is_broken)) {
            if (next->opcode == 0x8) {
                write_all(fd, frame(0x8, ""));
                is_open = false;
                break;
            }
            if (next->opcode == 0x9) {
                write_all(fd, frame(0xA, next->payload));
                continue;
            }
            if (next->opcode == 0xA) continue;
            if (next->opcode != 0x0) message_opcode = next->opcode;
            message += next->payload;
            if (!next->is_final) continue;
            if (message_opcode == 0x1 && message.starts_with("{")) {
                resize(master, message);
            } else if (message.starts_with("0") && options.is_writable) {
                write_all(master, std::string_view(message).substr(1));
            } else if (message.starts_with("1")) {
                resize(master, std::string_view(message).substr(1));
            }
            message.clear();
        }
        if (is_broken || !is_open) break;
        pollfd watched[2] = {{fd, POLLIN, 0}, {master, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char chunk[16384];
        if (watched[1].revents != 0) {
            const ssize_t count = ::read(master, chunk, sizeof chunk);
            if (count <= 0 && errno != EINTR) {
                // The program ended.
                write_all(fd, frame(0x8, ""));
                break;
            }
            if (count > 0 &&
                !write_all(fd, frame(0x2, "0" + std::string(chunk, static_cast<std::size_t>(count))))) {
                break;
            }
        }
        if (watched[0].revents != 0) {
            const ssize_t count = ::read(fd, chunk, sizeof chunk);
            if (count <= 0 && errno != EINTR) break;
            if (count > 0) buffer.append(chunk, static_cast<std::size_t>(count));
        }
    }
    // The terminal hangs up: its session (a shell, tmux attach) ends as with a closed window.
    ::kill(-child, SIGHUP);
    ::close(master);
    ::close(fd);
    ::waitpid(child, nullptr, 0);
    std::_Exit(0);
}

[[noreturn]] void serve_connection(int fd, const Options& options) {
    std::string rest;
    const auto request = read_request(fd, rest);
    if (!request) {
        ::close(fd);
        std::_Exit(0);
    }
    if (request->path == "/ws" && ttyd::lower(request->header("upgrade")) == "websocket") {
        const std::string key = request->header("sec-websocket-key");
        if (key.empty()) {
            respond(fd, "400 Bad Request", "text/plain", "no Sec-WebSocket-Key\n");
            std::_Exit(0);
        }
        std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            ttyd::websocket_accept(key) + "\r\n";
        if (request->header("sec-websocket-protocol").find("tty") != std::string::npos) {
            answer += "Sec-WebSocket-Protocol: tty\r\n";
        }
        if (!write_all(fd, answer + "\r\n")) std::_Exit(0);
        serve_terminal(fd, options, std::move(rest));
    }
    if (request->method != "GET" && request->method != "HEAD") {
        respond(fd, "405 Method Not Allowed", "text/plain", "method not allowed\n");
    } else if (request->path == "/") {
        respond(fd, "200 OK", "text/html; charset=utf-8", ttyd::kPage);
    } else if (request->path == "/token") {
        respond(fd, "200 OK", "application/json;charset=utf-8", "{\"token\": \"\"}");
    } else {
        respond(fd, "404 Not Found", "text/plain", "not found\n");
    }
    ::close(fd);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    // Connections end by themselves; nobody waits for them.
    ::signal(SIGCHLD, SIG_IGN);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (options.interface_name) address.sin_addr = interface_address(*options.interface_name);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        std::fprintf(stderr, "ttyd: cannot listen on port %d: %s\n", options.port, std::strerror(errno));
        return 1;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::fprintf(stderr, "ttyd: Listening on port: %d\n", ntohs(address.sin_port));
    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("ttyd: accept");
            return 1;
        }
        const pid_t handler = ::fork();
        if (handler == 0) {
            ::close(listener);
            serve_connection(connection, options);
        }
        if (handler < 0) std::perror("ttyd: fork");
        ::close(connection);
    }
}
