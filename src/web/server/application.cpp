#include "web/server/application.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <zlib.h>

#include "config/constants.hpp"
#include "core/analytics/posthog.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "database/sql/errors.hpp"
#include "web/auth/session_token.hpp"

namespace drovanel::web {
namespace application_detail {

constexpr std::array<std::string_view, 6> kMaskedQueryParameters = {
    "jwt", "x-session-token", "accessToken", "refreshToken", "code", "state"};
constexpr std::array<std::string_view, 4> kOriginCheckedMethods = {"POST", "PUT", "PATCH", "DELETE"};
constexpr std::string_view kCorsMethods = "DELETE, GET, OPTIONS, PATCH, POST, PUT";
constexpr std::string_view kInternalError = "Internal Server Error";

bool is_same_text_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string detail_body(std::string_view detail) {
    return json::Json{{"detail", detail}}.dump();
}

HttpResponse detail_response(int status, std::string_view detail) {
    HttpResponse response = HttpResponse::json(status, detail_body(detail));
    return response;
}

// The host name of a Host header: "[::1]:5050" -> "[::1]", "localhost:5050" -> "localhost".
std::string_view host_name(std::string_view host) {
    if (host.starts_with('[')) {
        const auto end = host.find(']');
        return end == std::string_view::npos ? host : host.substr(0, end + 1);
    }
    return host.substr(0, host.find(':'));
}

bool is_allowed_host(std::string_view host, const DrovanelSettings& settings) {
    const std::string_view name = host_name(host);
    return name == "localhost" || name == "127.0.0.1" || name == "[::1]" ||
           (!settings.DOMAIN.empty() && is_same_text_ignoring_case(name, settings.DOMAIN));
}

// Whether the client takes gzip: a q of 0 refuses it.
bool accepts_gzip(const HttpRequest& request) {
    for (const auto& header : request.headers.get_all("Accept-Encoding")) {
        std::string_view rest = header;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            const auto semicolon = item.find(';');
            std::string_view coding = item.substr(0, semicolon);
            while (!coding.empty() && coding.front() == ' ') coding.remove_prefix(1);
            while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
            if (!is_same_text_ignoring_case(coding, "gzip") && coding != "*") continue;
            if (semicolon == std::string_view::npos) return true;
            std::string_view parameter = item.substr(semicolon + 1);
            while (!parameter.empty() && parameter.front() == ' ') parameter.remove_prefix(1);
            if (!parameter.starts_with("q=")) return true;
            const std::string q(parameter.substr(2));
            char* end = nullptr;
            const double value = std::strtod(q.c_str(), &end);
            if (end != q.c_str() && value > 0) return true;
        }
    }
    return false;
}

std::string gzip(std::string_view data) {
    z_stream stream{};
    // 16 + 15: a gzip wrapper around the largest window.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw Error("zlib cannot start a gzip stream");
    }
    std::string out = take_answer_buffer();
    out.resize(deflateBound(&stream, data.size()));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw Error("zlib could not compress an answer");
    return out;
}

void add_vary(HttpResponse& response, std::string_view field) {
    if (auto vary = response.headers.get("Vary")) {
        response.headers.set("Vary", *vary + ", " + std::string(field));
    } else {
        response.headers.set("Vary", std::string(field));
    }
}

void compress_if_worth_it(const HttpRequest& request, HttpResponse& response) {
    if (response.body.size() < kMinimumCompressedSize || request.method == "HEAD" || response.status == 204 ||
        response.status == 304 || response.headers.get("Content-Encoding") || !accepts_gzip(request)) {
        return;
    }
    std::string zipped = gzip(response.body);
    give_back_answer_buffer(std::move(response.body));
    response.body = std::move(zipped);
    response.headers.set("Content-Encoding", "gzip");
    add_vary(response, "Accept-Encoding");
}

// "{name}" takes one segment, "{name:path}" the rest of the path.
bool match_path(std::string_view pattern, std::string_view path,
                std::map<std::string, std::string>& parameters) {
    parameters.clear();
    while (true) {
        const auto open = pattern.find('{');
        if (open == std::string_view::npos) return pattern == path;
        if (path.substr(0, open) != pattern.substr(0, open)) return false;
        path.remove_prefix(open);
        pattern.remove_prefix(open);
        const auto close = pattern.find('}');
        std::string_view name = pattern.substr(1, close - 1);
        pattern.remove_prefix(close + 1);
        if (name.ends_with(":path")) {
            name.remove_suffix(5);
            parameters.emplace(std::string(name), std::string(path));
            return pattern.empty();
        }
        const auto end = path.find('/');
        const std::string_view value = path.substr(0, end);
        if (value.empty()) return false;
        parameters.emplace(std::string(name), std::string(value));
        path.remove_prefix(value.size());
    }
}

std::string media_type_of(const std::filesystem::path& file) {
    return known_media_type(file).value_or("application/octet-stream");
}

bool is_within(const std::filesystem::path& root, const std::filesystem::path& path) {
    const auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return root_end == root.end();
}

// The request's target as `masked_target` gives it, as a format argument: written straight into
// the text that holds it (the access line), never into one of its own.
struct MaskedTarget {
    const HttpRequest& request;
};

}  // namespace application_detail
}  // namespace drovanel::web

template <>
struct fmt::formatter<drovanel::web::application_detail::MaskedTarget> {
    constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }
    auto format(const drovanel::web::application_detail::MaskedTarget& target,
                fmt::format_context& context) const {
        using namespace drovanel::web;
        auto out = percent_encode_to(context.out(), target.request.path, "/");
        char separator = '?';
        for (const auto& [name, value] : target.request.query) {
            const bool is_masked = std::find(application_detail::kMaskedQueryParameters.begin(),
                                             application_detail::kMaskedQueryParameters.end(),
                                             name) != application_detail::kMaskedQueryParameters.end();
            *out++ = separator;
            out = percent_encode_to(out, name);
            *out++ = '=';
            out = is_masked ? std::copy_n("***", 3, out) : percent_encode_to(out, value);
            separator = '&';
        }
        return out;
    }
};

namespace drovanel::web {

int cors_frontend_port() {
    static const int port = [] {
        const char* value = std::getenv("DROVANEL_FRONTEND_PORT");
        if (value == nullptr || *value == '\0') return DEFAULT_CORS_FRONTEND_PORT;
        int parsed = 0;
        const std::string_view text(value);
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (error != std::errc() || end != text.data() + text.size() || parsed <= 0 || parsed > 65535) {
            log::warning(
                "DROVANEL_FRONTEND_PORT is not a port; cross-origin requests are allowed from port {}",
                DEFAULT_CORS_FRONTEND_PORT);
            return DEFAULT_CORS_FRONTEND_PORT;
        }
        return parsed;
    }();
    return port;
}

std::vector<std::string> allowed_cors_origins(int frontend_port, bool has_session_token) {
    std::vector<std::string> origins = {
        fmt::format("http://localhost:{}", frontend_port),
        fmt::format("http://127.0.0.1:{}", frontend_port),
        "http://localhost:5050",
        "http://127.0.0.1:5050",
    };
    if (has_session_token) origins.emplace_back("null");
    return origins;
}

std::string masked_target(const HttpRequest& request) {
    return fmt::format("{}", application_detail::MaskedTarget{request});
}

std::optional<HttpResponse> respond_with_file(const std::filesystem::path& root, std::string_view relative) {
    std::error_code error;
    const std::filesystem::path real_root = std::filesystem::canonical(root, error);
    if (error) return std::nullopt;
    std::string_view trimmed = relative;
    while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
    std::filesystem::path candidate = std::filesystem::canonical(real_root / std::string(trimmed), error);
    if (error || !application_detail::is_within(real_root, candidate)) return std::nullopt;
    if (std::filesystem::is_directory(candidate, error)) {
        candidate = std::filesystem::canonical(candidate / "index.html", error);
        if (error || !application_detail::is_within(real_root, candidate)) return std::nullopt;
    }
    if (!std::filesystem::is_regular_file(candidate, error)) return std::nullopt;
    std::ifstream file(candidate, std::ios::binary);
    if (!file) return std::nullopt;
    std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::nullopt;
    HttpResponse response{.status = 200, .body = std::move(body)};
    response.headers.set("Content-Type", application_detail::media_type_of(candidate));
    return response;
}

HttpResponse irrecoverable_exception_handler(const HttpRequest& request, const std::exception_ptr& failure) {
    if (sql::is_irrecoverable_exception(failure)) {
        std::string what = "unknown failure";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        log::info("Irrecoverable exception encountered. Terminating the program immediately. ({})", what);
        analytics::send_exception_to_posthog(failure);
        analytics::flush_sentry_and_exit_program(
            DROVANEL_EXIT_CODE_IRRECOVERABLE_ERROR,
            "Irrecoverable exception encountered (see logs for details).");
    }
    log_exception(failure, "Unhandled failure while answering {} {}", request.method, masked_target(request));
    return application_detail::detail_response(500, application_detail::kInternalError);
}

Application::Application(App& app, std::vector<Route> routes, ApplicationOptions options)
    : app_(app),
      routes_(std::move(routes)),
      options_(options),
      frontend_port_(options.cors_frontend_port.value_or(cors_frontend_port())) {
    app_.mount_static_files = [this](App&, const std::filesystem::path& folder) {
        mount_static_files(folder);
    };
}

void Application::mount_static_files(const std::filesystem::path& folder) {
    const std::lock_guard lock(mutex_);
    static_root_ = folder;
}

HttpResponse Application::handle(const HttpRequest& request) {
    HttpResponse response;
    try {
        const DrovanelSettings settings = app_.providers.get_settings();
        response = handle_checked(request, settings);
    } catch (...) {
        response = irrecoverable_exception_handler(request, std::current_exception());
    }
    log::info("\"{} {} HTTP/1.1\" {}", request.method, application_detail::MaskedTarget{request},
              response.status);
    return response;
}

bool Application::is_allowed_origin(std::string_view origin, const DrovanelSettings& settings) const {
    const auto origins = allowed_cors_origins(frontend_port_, settings.SESSION_TOKEN.has_value());
    return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

HttpResponse Application::handle_checked(const HttpRequest& request, const DrovanelSettings& settings) {
    using application_detail::detail_response;
    const std::optional<std::string> host = request.headers.get("Host");
    if (!host || !application_detail::is_allowed_host(*host, settings)) {
        return detail_response(403, "Host not allowed");
    }
    const bool is_checked_method =
        std::find(application_detail::kOriginCheckedMethods.begin(),
                  application_detail::kOriginCheckedMethods.end(),
                  request.method) != application_detail::kOriginCheckedMethods.end() ||
        request.headers.get("Upgrade").has_value();
    if (const auto origin = request.headers.get("Origin"); origin && is_checked_method) {
        if (!is_allowed_origin(*origin, settings) && *origin != "http://" + *host) {
            return detail_response(403, "Origin not allowed");
        }
    }
    if (auto refusal = check_session_token(request, settings)) return *refusal;
    HttpResponse response = handle_cors(request, settings);
    application_detail::compress_if_worth_it(request, response);
    return response;
}

HttpResponse Application::handle_cors(const HttpRequest& request, const DrovanelSettings& settings) {
    const std::optional<std::string> origin = request.headers.get("Origin");
    if (!origin) return handle_routes(request);
    const bool is_allowed = is_allowed_origin(*origin, settings);
    if (request.method == "OPTIONS" && request.headers.get("Access-Control-Request-Method")) {
        const std::string method = *request.headers.get("Access-Control-Request-Method");
        const bool is_allowed_method = method == "GET" || method == "POST" || method == "PUT" ||
                                       method == "DELETE" || method == "PATCH" || method == "OPTIONS";
        HttpResponse response{.status = 200, .body = "OK"};
        response.headers.set("Content-Type", "text/plain; charset=utf-8");
        response.headers.set("Access-Control-Allow-Methods", std::string(application_detail::kCorsMethods));
        response.headers.set("Access-Control-Max-Age", "600");
        response.headers.set("Access-Control-Allow-Credentials", "true");
        if (const auto requested = request.headers.get("Access-Control-Request-Headers")) {
            response.headers.set("Access-Control-Allow-Headers", *requested);
        }
        if (is_allowed) {
            response.headers.set("Access-Control-Allow-Origin", *origin);
            response.headers.set("Vary", "Origin");
        }
        if (!is_allowed || !is_allowed_method) {
            response.status = 400;
            response.body = !is_allowed ? "Disallowed CORS origin" : "Disallowed CORS method";
        }
        return response;
    }
    HttpResponse response = handle_routes(request);
    if (is_allowed) {
        response.headers.set("Access-Control-Allow-Origin", *origin);
        response.headers.set("Access-Control-Allow-Credentials", "true");
        application_detail::add_vary(response, "Origin");
    }
    return response;
}

HttpResponse Application::handle_routes(const HttpRequest& request) {
    using application_detail::detail_response;
    try {
        HttpRequest matched = request;
        // A HEAD request is answered as its GET; the transport sends no body.
        const std::string method = request.method == "HEAD" ? std::string("GET") : request.method;
        for (const auto& route : routes_) {
            if (!application_detail::match_path(route.path, request.path, matched.path_parameters)) continue;
            if (std::find(route.methods.begin(), route.methods.end(), method) == route.methods.end() &&
                std::find(route.methods.begin(), route.methods.end(), request.method) ==
                    route.methods.end()) {
                continue;
            }
            if (!route.is_waiting) return route.endpoint(app_, matched);
            {
                const std::lock_guard lock(mutex_);
                if (waiting_calls_ >= options_.max_waiting_calls) {
                    return detail_response(503, "Too many requests are waiting; try again later");
                }
                ++waiting_calls_;
            }
            struct Leave {
                Application& application;
                ~Leave() {
                    const std::lock_guard lock(application.mutex_);
                    --application.waiting_calls_;
                }
            } leave{*this};
            return route.endpoint(app_, matched);
        }
        if (method != "GET") {
            HttpResponse refusal = detail_response(405, "Method Not Allowed");
            refusal.headers.set("Allow", "GET");
            return refusal;
        }
        std::optional<std::filesystem::path> root;
        {
            const std::lock_guard lock(mutex_);
            root = static_root_;
        }
        if (root) {
            if (auto file = respond_with_file(*root, request.path)) return *file;
        }
        return detail_response(404, "Not Found");
    } catch (const HttpException& e) {
        return e.to_response();
    } catch (const ValidationError& e) {
        json::Json errors = json::Json::array();
        for (const auto& issue : e.issues()) {
            errors.push_back({{"loc", json::Json::array({"body", issue.location})},
                              {"msg", issue.message},
                              {"type", "value_error"}});
        }
        return HttpResponse::json(422, json::Json{{"detail", errors}}.dump());
    }
}

}  // namespace drovanel::web
