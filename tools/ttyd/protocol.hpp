#pragma once

// What ttyd reads from its clients and writes to them, without any I/O: the HTTP request head, the
// websocket handshake's answer, websocket frames both ways and the terminal size a browser sends.
// Everything here takes any bytes: a client may send anything.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ttyd {

inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxFrameBytes = 1024 * 1024;

inline std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

struct Request {
    std::string method;
    std::string path;                                          // without its query
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

    std::string header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) return value;
        }
        return "";
    }
};

// The request line and headers of `head` (what precedes the blank line); absent without a
// well-formed request line.
inline std::optional<Request> parse_request_head(std::string_view head) {
    Request request;
    std::size_t line_end = std::min(head.find("\r\n"), head.size());
    const std::string_view line = head.substr(0, line_end);
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    request.method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    request.path = target.substr(0, target.find('?'));
    while (line_end < head.size()) {
        // A line end found at `line_end` leaves `start` within the head.
        const std::size_t start = line_end + 2;
        const std::size_t next = std::min(head.find("\r\n", start), head.size());
        const std::string_view header = head.substr(start, next - start);
        line_end = next;
        const std::size_t colon = header.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = header.substr(colon + 1);
        const std::size_t value_start = value.find_first_not_of(" \t");
        value = value_start == std::string_view::npos ? std::string_view() : value.substr(value_start);
        value = value.substr(0, value.find_last_not_of(" \t") + 1);
        request.headers.emplace_back(lower(header.substr(0, colon)), std::string(value));
    }
    return request;
}

// ---- SHA-1 and base64, for the websocket handshake ----

inline std::array<std::uint8_t, 20> sha1(std::string_view data) {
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

inline std::string base64(const std::uint8_t* data, std::size_t size) {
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

// The Sec-WebSocket-Accept answer to a client's Sec-WebSocket-Key.
inline std::string websocket_accept(std::string_view key) {
    const auto digest = sha1(std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    return base64(digest.data(), digest.size());
}

// ---- websocket frames ----

// A frame from us (never masked).
inline std::string frame(std::uint8_t opcode, std::string_view payload) {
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

struct Frame {
    std::uint8_t opcode;
    bool is_final;
    std::string payload;  // unmasked
};

// A complete frame from the front of `buffer` (taken out of it), absent while incomplete;
// `is_broken` for a frame that breaks the protocol (unmasked, oversized).
inline std::optional<Frame> take_frame(std::string& buffer, bool& is_broken) {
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

// ---- the terminal's size ----

struct Size {
    unsigned short columns;
    unsigned short rows;
};

// {"columns": C, "rows": R} without a JSON library: the number after each name. Absent unless both
// are between 1 and 1000.
inline std::optional<Size> parse_size(std::string_view json) {
    const auto number = [&](std::string_view name) -> long {
        const std::size_t at = json.find(name);
        if (at == std::string_view::npos) return 0;
        std::size_t digit = json.find_first_not_of(" \t\r\n:", at + name.size());
        long value = 0;
        for (; digit < json.size() && json[digit] >= '0' && json[digit] <= '9'; ++digit) {
            value = value * 10 + (json[digit] - '0');
            if (value > 1000) return 0;
        }
        return value;
    };
    const long columns = number("\"columns\"");
    const long rows = number("\"rows\"");
    if (columns < 1 || rows < 1) return std::nullopt;
    return Size{static_cast<unsigned short>(columns), static_cast<unsigned short>(rows)};
}

}  // namespace ttyd
