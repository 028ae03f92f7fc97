#include "web/routes/gateway_proxy.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "core/log/log.hpp"

namespace drovanel::web {
namespace {

constexpr std::string_view kSessionTokenName = "x-session-token";

std::string lower_case(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Headers that concern one connection only, never relayed.
bool is_hop_by_hop(const std::string& lower_name) {
    return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "transfer-encoding" ||
           lower_name == "te" || lower_name == "upgrade" || lower_name.starts_with("proxy-");
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The Cookie header's text without the session-token cookie; empty when nothing else is left.
std::string without_session_cookie(std::string_view header) {
    std::string kept;
    while (!header.empty()) {
        const auto semicolon = header.find(';');
        const std::string_view pair = trim(header.substr(0, semicolon));
        header = semicolon == std::string_view::npos ? std::string_view{} : header.substr(semicolon + 1);
        if (pair.empty() || lower_case(trim(pair.substr(0, pair.find('=')))) == kSessionTokenName) continue;
        if (!kept.empty()) kept += "; ";
        kept += pair;
    }
    return kept;
}

// A query parameter's name decoded ("+" a blank, "%xx" a byte); undecodable names stay as they are.
std::string decoded_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '+') {
            out += ' ';
        } else if (name[i] == '%' && i + 2 < name.size() &&
                   std::isxdigit(static_cast<unsigned char>(name[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(name.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

// The query as received, without the session-token parameter in any spelling of its name: any
// case, encoded, and between ";" as well as "&" (targets may split on either).
std::string without_session_parameter(std::string_view raw_query) {
    std::string kept;
    bool is_dropped = false;
    std::string_view rest = raw_query;
    char separator = '&';  // the one before the pair at hand
    while (!rest.empty()) {
        const auto end = rest.find_first_of("&;");
        const std::string_view pair = rest.substr(0, end);
        const char next_separator = end == std::string_view::npos ? '&' : rest[end];
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (lower_case(decoded_name(pair.substr(0, pair.find('=')))) == kSessionTokenName) {
            is_dropped = true;
        } else {
            if (!kept.empty()) kept += separator;
            kept += pair;
        }
        separator = next_separator;
    }
    return is_dropped ? kept : std::string(raw_query);
}

GatewayHttpClientFactory default_factory() {
    return [] { return GatewayHttpClient([](const http::Request& request) { return http::send(request); }); };
}

struct FactorySlot {
    std::mutex mutex;
    GatewayHttpClientFactory factory = default_factory();
};

FactorySlot& factory_slot() {
    static FactorySlot slot;
    return slot;
}

HttpResponse detail_answer(int status, std::string_view detail) {
    return HttpException(status, std::string(detail)).to_response();
}

}  // namespace

GatewayHttpClientFactory get_gateway_http_client_factory() {
    FactorySlot& slot = factory_slot();
    const std::lock_guard lock(slot.mutex);
    return slot.factory;
}

void set_gateway_http_client_factory(GatewayHttpClientFactory factory) {
    FactorySlot& slot = factory_slot();
    const std::lock_guard lock(slot.mutex);
    slot.factory = factory ? std::move(factory) : default_factory();
}

std::optional<std::string> resolve_gateway_target(std::string_view base_url, std::string_view path) {
    const auto base = boost::urls::parse_uri(base_url);
    if (base_url.empty() || !base) throw HttpException(500, "Gateway unavailable");
    // An absolute path ("//host" included), a scheme, or a backslash some clients read as "/".
    if (path.starts_with('/') || path.find('\\') != std::string_view::npos) return std::nullopt;
    if (path.substr(0, path.find('/')).find(':') != std::string_view::npos) return std::nullopt;
    const std::string encoded = percent_encode(path, "/");
    const auto reference = boost::urls::parse_relative_ref(encoded);
    if (!reference) return std::nullopt;
    boost::urls::url target;
    if (!boost::urls::resolve(*base, *reference, target)) return std::nullopt;
    target.remove_query();
    target.remove_fragment();
    const std::string text(target.buffer());
    if (target.scheme() != base->scheme() || target.encoded_authority() != base->encoded_authority() ||
        !target.encoded_path().starts_with(base->encoded_path()) || !text.starts_with(base_url)) {
        return std::nullopt;
    }
    return text;
}

HttpHeaders maybe_rewrite_location_header(const HttpRequest& request, const http::Response& response,
                                          std::string_view base_url) {
    HttpHeaders headers;
    for (const auto& [name, value] : response.headers) headers.add(name, value);
    const std::optional<std::string> location = headers.get("location");
    if (!location || !is_redirect(response.status)) return headers;
    const auto parsed = boost::urls::parse_uri_reference(*location);
    const auto base = boost::urls::parse_uri(base_url);
    if (!parsed || !base || !parsed->has_authority()) return headers;
    if (parsed->encoded_host_and_port() != base->encoded_host_and_port()) return headers;
    const std::string_view base_path = base->encoded_path();
    std::string_view rest = parsed->encoded_path();
    if (!rest.starts_with(base_path)) return headers;
    rest.remove_prefix(base_path.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    std::string rewritten = fmt::format(
        "http://{}/gateway/{}", request.headers.get("host").value_or("127.0.0.1"), std::string_view(rest));
    if (parsed->has_query()) rewritten += "?" + std::string(parsed->encoded_query());
    if (parsed->has_fragment()) rewritten += "#" + std::string(parsed->encoded_fragment());
    log::debug("Rewriting redirect from {} to {}", *location, rewritten);
    headers.set("location", std::move(rewritten));
    return headers;
}

HttpResponse gateway_proxy(const HttpRequest& request, const DrovanelSettings& settings) {
    const std::string& base_url = settings.TELVO_GATEWAY_BASE_URL;
    const auto found = request.path_parameters.find("path");
    const std::string path = found == request.path_parameters.end() ? "" : found->second;
    std::optional<std::string> target = resolve_gateway_target(base_url, path);
    if (!target) return detail_answer(400, "Path outside the gateway");
    const std::string query = without_session_parameter(request.raw_query);
    if (!query.empty()) *target += "?" + query;

    http::Request relayed{.method = request.method,
                          .url = std::move(*target),
                          .timeout = kGatewayTimeout,
                          .connect_timeout = kGatewayTimeout,
                          .max_response_bytes = kMaxGatewayAnswerBytes,
                          .is_raw = true};
    std::set<std::string> seen;
    for (const auto& [name, value] : request.headers.fields()) {
        std::string lower = lower_case(name);
        // The client library sets the body's length itself.
        if (lower == "host" || lower == kSessionTokenName || lower == "content-length" || lower == "expect" ||
            is_hop_by_hop(lower) || !seen.insert(lower).second) {
            continue;
        }
        std::string relayed_value = lower == "cookie" ? without_session_cookie(value) : value;
        if (lower == "cookie" && relayed_value.empty()) continue;
        relayed.headers.emplace_back(std::move(lower), std::move(relayed_value));
    }
    if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        relayed.body = request.body;
    }

    http::Response answer;
    try {
        answer = get_gateway_http_client_factory()()(relayed);
    } catch (const http::HttpError& error) {
        if (error.is_timeout()) return detail_answer(504, "Gateway timeout");
        if (error.is_too_long()) return detail_answer(502, "Bad gateway");
        log::warning("The gateway could not be reached: {}", error.what());
        return detail_answer(500, "Gateway unavailable");
    }
    if (answer.status >= 500 && answer.status <= 599) return detail_answer(502, "Bad gateway");

    HttpResponse response{.status = static_cast<int>(answer.status), .body = std::move(answer.body)};
    const HttpHeaders headers = maybe_rewrite_location_header(request, answer, base_url);
    for (const auto& [name, value] : headers.fields()) {
        if (!is_hop_by_hop(lower_case(name))) response.headers.add(name, value);
    }
    return response;
}

}  // namespace drovanel::web
