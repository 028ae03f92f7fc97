// A stand-in for ttyd in the tests' containers, where the real one is not available: the same
// command line (-p PORT, -i INTERFACE, -W, -t KEY=VALUE, then the program and its arguments), a
// page at "/", and per websocket connection on "/ws" the program under a pseudo-terminal of its
// own, until the connection closes. Messages on the socket follow ttyd's: a first byte '0' is
// terminal data (output from us, input from the browser, taken only with -W), '1' from the browser
// a size as JSON ({"columns": C, "rows": R}); a text frame starting with '{' is the browser's
// greeting, whose size is taken too.
//
// One process per connection, in ttyd's own process group: a TERM to the group ends every
// connection, and each program's terminal hangs up with its connection.

#include <algorithm>
#include <array>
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

namespace {

struct Options {
    int port = 7681;
    std::optional<std::string> interface_name;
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

// ---- SHA-1 and base64, for the websocket handshake ----

std::array<std::uint8_t, 20> sha1(std::string_view data) {
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string message(data);
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    message.push_back(static_cast<char>(0x80));
    while (message.size() % 64 != 56) message.push_back('\0');
    for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<char>((bits >> shift) & 0xFF));
    const auto rotate = [](std::uint32_t value, int count) {
        return (value << count) | (value >> (32 - count));
    };
    for (std::size_t chunk = 0; chunk < message.size(); chunk += 64) {
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(message.data() + chunk + 4 * i);
            w[i] = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                   (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
        }
        for (int i = 16; i < 80; ++i) w[i] = rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f = 0, k = 0;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const std::uint32_t next = rotate(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotate(b, 30);
            b = a;
            a = next;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    std::array<std::uint8_t, 20> digest{};
    for (int i = 0; i < 20; ++i) digest[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

std::string base64(const std::uint8_t* data, std::size_t size) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        const std::uint32_t group = (std::uint32_t{data[i]} << 16) |
                                    (i + 1 < size ? std::uint32_t{data[i + 1]} << 8 : 0) |
                                    (i + 2 < size ? std::uint32_t{data[i + 2]} : 0);
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out.push_back(i + 1 < size ? kAlphabet[(group >> 6) & 63] : '=');
        out.push_back(i + 2 < size ? kAlphabet[group & 63] : '=');
    }
    return out;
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

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

struct Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

    std::string header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) return value;
        }
        return "";
    }
};

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxFrameBytes = 1024 * 1024;

// The request head; `rest` gets what followed it. Absent for a broken or oversized request.
std::optional<Request> read_request(int fd, std::string& rest) {
    std::string buffer;
    std::size_t end = std::string::npos;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeaderBytes) return std::nullopt;
        char chunk[4096];
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(count));
    }
    rest = buffer.substr(end + 4);
    Request request;
    std::size_t line_end = buffer.find("\r\n");
    const std::string line = buffer.substr(0, line_end);
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return std::nullopt;
    request.method = line.substr(0, first);
    request.path = line.substr(first + 1, second - first - 1);
    request.path = request.path.substr(0, request.path.find('?'));
    while (line_end < end) {
        const std::size_t next = buffer.find("\r\n", line_end + 2);
        const std::string header = buffer.substr(line_end + 2, next - line_end - 2);
        line_end = next;
        const std::size_t colon = header.find(':');
        if (colon == std::string::npos) continue;
        std::string value = header.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        request.headers.emplace_back(lower(header.substr(0, colon)), value);
    }
    return request;
}

void respond(int fd, std::string_view status, std::string_view type, std::string_view body) {
    write_all(fd, "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                      std::string(body));
}

constexpr std::string_view kPage =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>ttyd - Terminal</title></head>\n"
    "<body><div id=\"terminal-container\"></div>\n"
    "<script>const socket = new WebSocket(location.href.replace(/^http/, 'ws').replace(/\\/?(\\?.*)?$/, "
    "'/ws'), "
    "['tty']);</script>\n</body></html>\n";

std::string frame(std::uint8_t opcode, std::string_view payload) {
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
        out.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() < 65536) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(payload.size() >> 8));
        out.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF));
        }
    }
    out.append(payload);
    return out;
}

// Frames from the browser, taken out of `buffer` as they complete.
struct Frame {
    std::uint8_t opcode;
    bool is_final;
    std::string payload;
};

// A complete frame from the front of `buffer`, absent while incomplete; `is_broken` for a frame
// that breaks the protocol (unmasked, oversized).
std::optional<Frame> take_frame(std::string& buffer, bool& is_broken) {
    if (buffer.size() < 2) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer[i]); };
    const bool is_masked = (byte(1) & 0x80) != 0;
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t offset = 2;
    if (length == 126) {
        if (buffer.size() < 4) return std::nullopt;
        length = (std::uint64_t{byte(2)} << 8) | byte(3);
        offset = 4;
    } else if (length == 127) {
        if (buffer.size() < 10) return std::nullopt;
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
        offset = 10;
    }
    if (!is_masked || length > kMaxFrameBytes) {
        is_broken = true;
        return std::nullopt;
    }
    if (buffer.size() < offset + 4 + length) return std::nullopt;
    Frame result{static_cast<std::uint8_t>(byte(0) & 0x0F), (byte(0) & 0x80) != 0,
                 buffer.substr(offset + 4, static_cast<std::size_t>(length))};
    for (std::size_t i = 0; i < result.payload.size(); ++i) {
        result.payload[i] = static_cast<char>(result.payload[i] ^ buffer[offset + i % 4]);
    }
    buffer.erase(0, offset + 4 + static_cast<std::size_t>(length));
    return result;
}

// {"columns": C, "rows": R} without a JSON library: the two numbers after their names.
void resize(int master, std::string_view json) {
    const auto number = [&](std::string_view name) -> int {
        const std::size_t at = json.find(name);
        if (at == std::string_view::npos) return 0;
        const std::size_t digits = json.find_first_of("0123456789", at + name.size());
        return digits == std::string_view::npos ? 0 : std::atoi(std::string(json.substr(digits, 6)).c_str());
    };
    winsize size{};
    size.ws_col = static_cast<unsigned short>(number("\"columns\""));
    size.ws_row = static_cast<unsigned short>(number("\"rows\""));
    if (size.ws_col > 0 && size.ws_row > 0) ::ioctl(master, TIOCSWINSZ, &size);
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
        while (auto next = take_frame(buffer, is_broken)) {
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
    if (request->path == "/ws" && lower(request->header("upgrade")) == "websocket") {
        const std::string key = request->header("sec-websocket-key");
        if (key.empty()) {
            respond(fd, "400 Bad Request", "text/plain", "no Sec-WebSocket-Key\n");
            std::_Exit(0);
        }
        const auto digest = sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
        std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            base64(digest.data(), digest.size()) + "\r\n";
        if (request->header("sec-websocket-protocol").find("tty") != std::string::npos) {
            answer += "Sec-WebSocket-Protocol: tty\r\n";
        }
        if (!write_all(fd, answer + "\r\n")) std::_Exit(0);
        serve_terminal(fd, options, std::move(rest));
    }
    if (request->method != "GET" && request->method != "HEAD") {
        respond(fd, "405 Method Not Allowed", "text/plain", "method not allowed\n");
    } else if (request->path == "/") {
        respond(fd, "200 OK", "text/html; charset=utf-8", kPage);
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
    address.sin_addr.s_addr = htonl(INADDR_ANY);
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
