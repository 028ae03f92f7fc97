#include <optional>
#include <string>
#include <string_view>

#include "web/server/http_server.hpp"

namespace drovanel::web {
namespace request_target_detail {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace request_target_detail

std::optional<HttpRequest> parse_request_target(std::string_view target) {
    if (target.empty() || target.front() != '/') return std::nullopt;
    const auto question = target.find('?');
    auto path = percent_decode(target.substr(0, question), false);
    if (!path || path->find('\0') != std::string::npos) return std::nullopt;
    HttpRequest request;
    request.path = std::move(*path);
    if (question == std::string_view::npos) return request;
    std::string_view query = target.substr(question + 1);
    request.raw_query = std::string(query);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto equals = pair.find('=');
        auto name = percent_decode(pair.substr(0, equals), true);
        auto value = percent_decode(
            equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1), true);
        if (!name || !value) return std::nullopt;
        request.query.emplace(std::move(*name), std::move(*value));
    }
    return request;
}

std::map<std::string, std::string> parse_cookies(std::string_view header) {
    using request_target_detail::trim;
    std::map<std::string, std::string> cookies;
    while (!header.empty()) {
        const auto semicolon = header.find(';');
        const std::string_view pair = trim(header.substr(0, semicolon));
        header = semicolon == std::string_view::npos ? std::string_view{} : header.substr(semicolon + 1);
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        std::string_view value = trim(pair.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        cookies.emplace(std::string(trim(pair.substr(0, equals))), std::string(value));
    }
    return cookies;
}

}  // namespace drovanel::web
