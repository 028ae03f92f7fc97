#include "providers/docker/docker_output.hpp"

#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/utils/text.hpp"

namespace drovanel {

namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string parse_docker_host(std::string_view docker_host) {
    constexpr std::string_view kLoopback = "127.0.0.1";
    const auto scheme_end = docker_host.find("://");
    if (scheme_end == std::string_view::npos || docker_host.substr(0, scheme_end) == "unix") {
        return std::string(kLoopback);
    }
    std::string_view authority = docker_host.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    std::string_view host;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close != std::string_view::npos) host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) return std::string(kLoopback);
    return lower_case(host);
}

std::string host_for_port_suffix(std::string_view host) {
    if (host.find(':') == std::string_view::npos || host.starts_with('[')) return std::string(host);
    return "[" + std::string(host) + "]";
}

std::string format_argument_list(const std::vector<std::string>& arguments) {
    std::string joined = "[";
    for (const auto& argument : arguments) {
        if (joined.size() > 1) joined += ", ";
        joined += quoted_literal(argument);
    }
    return joined + "]";
}

std::optional<std::string> decode_base64(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t digits = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        if (c == '\n') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        int value = -1;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        if (c >= '0' && c <= '9') value = c - '0' + 52;
        if (c == '+') value = 62;
        if (c == '/') value = 63;
        // A digit after padding, or no digit at all.
        if (value < 0 || padding > 0) return std::nullopt;
        ++digits;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    if ((digits + padding) % 4 != 0 || padding > 2 || digits % 4 == 1) return std::nullopt;
    if (padding > 0 && (digits + padding) / 4 * 4 - digits != padding) return std::nullopt;
    // The bits left over must be zero, as an encoder writes them.
    if ((buffer & ((1U << bits) - 1)) != 0) return std::nullopt;
    return bytes;
}

std::string lower_case(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered;
}

std::string_view strip_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

std::optional<int> parse_process_tag_line(std::string_view line, std::string_view tag) {
    const std::string_view stripped = strip_blanks(line);
    const auto marker = stripped.find(kProcessTagMarker);
    if (marker == std::string_view::npos) return std::nullopt;
    if (stripped.substr(marker + kProcessTagMarker.size()) != tag) return std::nullopt;
    const auto pid = parse_whole_number(stripped.substr(0, stripped.find(':')));
    if (!pid || *pid <= 0 || *pid > 0x7fffffff) return std::nullopt;
    return static_cast<int>(*pid);
}

ExecRefusal classify_exec_refusal(std::string_view line) {
    if (!line.starts_with("Error response from daemon:")) return ExecRefusal::OTHER;
    const auto last = line.find_last_not_of(kBlanks);
    const std::string_view trimmed =
        last == std::string_view::npos ? line.substr(0, 0) : line.substr(0, last + 1);
    if (trimmed.ends_with("is paused, unpause the container before exec")) return ExecRefusal::PAUSED;
    if (trimmed.ends_with("is not running")) return ExecRefusal::NOT_RUNNING;
    return ExecRefusal::OTHER;
}

std::optional<std::int64_t> parse_layer_size(std::string_view history, std::string_view image_id) {
    while (!history.empty()) {
        const auto end = history.find('\n');
        const std::string_view line = history.substr(0, end);
        history = end == std::string_view::npos ? std::string_view() : history.substr(end + 1);
        const auto colon = line.rfind(':');
        if (colon == std::string_view::npos || line.substr(0, colon) != image_id) continue;
        const auto size = parse_whole_number(strip_blanks(line.substr(colon + 1)));
        if (size && *size >= 0) return size;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::int64_t> parse_layer_size_json(std::string_view history, std::string_view image_id) {
    const auto layers = nlohmann::json::parse(history, nullptr, /*allow_exceptions=*/false);
    if (!layers.is_array()) return std::nullopt;
    for (const auto& layer : layers) {
        if (!layer.is_object()) continue;
        const auto id = layer.find("Id");
        if (id == layer.end() || !id->is_string() || id->get_ref<const std::string&>() != image_id) continue;
        const auto size = layer.find("Size");
        if (size == layer.end() || !size->is_number_integer() || size->get<std::int64_t>() < 0)
            return std::nullopt;
        return size->get<std::int64_t>();
    }
    return std::nullopt;
}

std::optional<std::string> docker_engine_socket(std::optional<std::string_view> docker_host,
                                                std::optional<std::string_view> docker_context,
                                                std::optional<std::string_view> current_context) {
    constexpr std::string_view kUnix = "unix://";
    if (docker_host && !docker_host->empty()) {
        if (!docker_host->starts_with(kUnix) || docker_host->size() == kUnix.size()) return std::nullopt;
        return std::string(docker_host->substr(kUnix.size()));
    }
    const auto names_another = [](std::optional<std::string_view> context) {
        return context && !context->empty() && *context != "default";
    };
    if (names_another(docker_context) || names_another(current_context)) return std::nullopt;
    return "/var/run/docker.sock";
}

std::optional<int> parse_published_port(std::string_view output) {
    const auto port = parse_whole_number(strip_blanks(output));
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    return static_cast<int>(*port);
}

bool is_plain_user_name(std::string_view name) {
    constexpr std::size_t kMaxLength = 32;
    if (name.empty() || name.size() > kMaxLength) return false;
    const auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!is_lower(name.front()) && name.front() != '_') return false;
    for (const char c : name) {
        if (!is_lower(c) && !is_digit(c) && c != '_' && c != '-') return false;
    }
    return true;
}

}  // namespace drovanel
