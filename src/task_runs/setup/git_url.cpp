#include "task_runs/setup/git_url.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace drovanel {

namespace git_url_detail {

bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return out;
}

std::string_view without_git_suffix(std::string_view path) {
    if (path.ends_with(".git")) path.remove_suffix(4);
    return path;
}

// "<scheme>:" at the start: a letter, then letters, digits, "+", "-" or ".".
std::size_t scheme_end(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        std::isalpha(static_cast<unsigned char>(url[0])) == 0) {
        return std::string_view::npos;
    }
    for (char c : url.substr(0, colon)) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
            return std::string_view::npos;
        }
    }
    return colon;
}

// Any other URL: the network location becomes the host in lower case and the port, if any.
std::optional<std::string> without_user_information(std::string_view url) {
    std::string scheme;
    if (const std::size_t colon = scheme_end(url); colon != std::string_view::npos) {
        scheme = lower(url.substr(0, colon));
        url.remove_prefix(colon + 1);
    }
    if (!url.starts_with("//")) return std::nullopt;
    url.remove_prefix(2);
    const std::size_t netloc_end = std::min(url.find_first_of("/?#"), url.size());
    const std::string_view netloc = url.substr(0, netloc_end);
    const std::string_view rest = url.substr(netloc_end);
    if ((netloc.find('[') == std::string_view::npos) != (netloc.find(']') == std::string_view::npos)) {
        return std::nullopt;
    }
    std::string_view host_and_port = netloc;
    if (const std::size_t at = netloc.rfind('@'); at != std::string_view::npos)
        host_and_port.remove_prefix(at + 1);
    std::string_view host;
    std::string_view port;
    bool is_bracketed = false;
    if (const std::size_t open = host_and_port.find('['); open != std::string_view::npos) {
        const std::size_t close = host_and_port.find(']', open);
        if (close == std::string_view::npos) return std::nullopt;
        host = host_and_port.substr(open + 1, close - open - 1);
        const std::string_view after = host_and_port.substr(close + 1);
        if (const std::size_t colon = after.find(':'); colon != std::string_view::npos)
            port = after.substr(colon + 1);
        is_bracketed = true;
    } else {
        const std::size_t colon = host_and_port.find(':');
        host = host_and_port.substr(0, colon);
        if (colon != std::string_view::npos) port = host_and_port.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    std::string location = lower(host);
    // An IPv6 address keeps its brackets, or its colons would read as a port.
    if (is_bracketed) location = "[" + location + "]";
    if (!port.empty()) {
        if (port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        const int number = std::stoi(std::string(port));
        if (number > 65535) return std::nullopt;
        location += ":" + std::to_string(number);
    }
    return (scheme.empty() ? std::string() : scheme + ":") + "//" + location + std::string(rest);
}

}  // namespace git_url_detail

std::optional<std::string> sanitize_git_url_robust(const std::optional<std::string>& url) {
    using namespace git_url_detail;
    if (!url) return std::nullopt;
    std::string_view text = *url;
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    if (text.starts_with("file://")) return std::string(text);
    if (text.starts_with("git@")) {
        const std::string_view address = text.substr(4);
        const std::size_t colon = address.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        return "https://" + std::string(address.substr(0, colon)) + "/" +
               std::string(without_git_suffix(address.substr(colon + 1)));
    }
    if (text.starts_with("ssh://")) {
        std::string_view address = text.substr(6);
        const std::size_t slash = address.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        std::string_view host = address.substr(0, slash);
        if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
        return "https://" + std::string(host) + "/" +
               std::string(without_git_suffix(address.substr(slash + 1)));
    }
    return without_user_information(text);
}

}  // namespace drovanel
