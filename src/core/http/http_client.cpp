#include "core/http/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace drovanel::http {
namespace http_detail {

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    std::string* body;
    std::size_t max_bytes;
    bool is_too_long = false;
    const std::function<bool()>* is_abandoned;
    bool was_abandoned = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
    auto* transfer = static_cast<Transfer*>(target);
    if (size * count > transfer->max_bytes - transfer->body->size()) {
        transfer->is_too_long = true;
        return 0;  // curl ends the transfer with a write error
    }
    transfer->body->append(data, size * count);
    return size * count;
}

int check_progress(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(target);
    if (*transfer->is_abandoned && (*transfer->is_abandoned)()) {
        transfer->was_abandoned = true;
        return 1;
    }
    return 0;
}

long at_least_one_ms(std::chrono::milliseconds timeout) {
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool ends_token(char c) {
    return c == '"' || c == '\'' || c == '`' || c == '<' || c == '>' ||
           std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool ends_authority(char c) {
    return c == '/' || c == '?' || c == '#' || ends_token(c);
}

bool is_host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

bool is_port(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A user part of an scp-style address counts only when it holds a password: "git@host:org/r.git"
// names no secret.
std::size_t scp_credentials_end(std::string_view token) {
    const std::size_t at = scp_user_information_end(token);
    return at == std::string_view::npos || token.substr(0, at).find(':') == std::string_view::npos
               ? std::string_view::npos
               : at;
}

std::string redact_scp_credentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = start;
        while (end < text.size() && !ends_token(text[end])) ++end;
        const std::string_view token = text.substr(start, end - start);
        const std::size_t at =
            token.find("://") == std::string_view::npos ? scp_credentials_end(token) : std::string_view::npos;
        if (at != std::string_view::npos) {
            out.append("[redacted]");
            out.append(token.substr(at));
        } else {
            out.append(token);
        }
        if (end < text.size()) out += text[end];
        start = end + 1;
    }
    return out;
}

}  // namespace http_detail

std::size_t url_user_information_end(std::string_view text, std::size_t authority) {
    std::size_t end = authority;
    while (end < text.size() && !http_detail::ends_authority(text[end])) ++end;
    const std::size_t at = text.substr(authority, end - authority).rfind('@');
    if (at != std::string_view::npos) return authority + at;
    // "u:SE/CRET@host": a password holding "/", "?" or "#" ends the authority early, leaving a
    // "port" that is no number. Then the user part runs to the URL's last "@".
    const std::string_view early = text.substr(authority, end - authority);
    const std::size_t colon = early.find(':');
    if (colon == std::string_view::npos || early.starts_with('[') ||
        http_detail::is_port(early.substr(colon + 1)))
        return std::string_view::npos;
    std::size_t url_end = end;
    while (url_end < text.size() && !http_detail::ends_token(text[url_end])) ++url_end;
    const std::size_t last_at = text.substr(end, url_end - end).rfind('@');
    return last_at == std::string_view::npos ? std::string_view::npos : end + last_at;
}

std::size_t scp_user_information_end(std::string_view address) {
    for (std::size_t at = address.rfind('@'); at != std::string_view::npos && at > 0;
         at = address.rfind('@', at - 1)) {
        std::size_t host_end = at + 1;
        while (host_end < address.size() && http_detail::is_host_char(address[host_end])) ++host_end;
        if (host_end > at + 1 && host_end < address.size() && address[host_end] == ':') return at;
    }
    return std::string_view::npos;
}

std::string redact_url_credentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    std::size_t search = 0;
    while (true) {
        const std::size_t separator = text.find("://", search);
        if (separator == std::string_view::npos) break;
        std::size_t scheme_start = separator;
        while (scheme_start > 0 && http_detail::is_scheme_char(text[scheme_start - 1])) --scheme_start;
        const std::size_t authority = separator + 3;
        const std::size_t at = url_user_information_end(text, authority);
        search = authority;
        if (scheme_start < separator && at != std::string_view::npos) {
            out.append(text.substr(done, authority - done));
            out.append("[redacted]");
            done = at;
            search = at;
        }
    }
    out.append(text.substr(done));
    return http_detail::redact_scp_credentials(out);
}

Response send(const Request& request) {
    http_detail::ensure_curl_initialised();
    std::unique_ptr<CURL, http_detail::EasyDeleter> handle(curl_easy_init());
    const std::string shown_url = redact_url_credentials(request.url);
    if (!handle)
        throw HttpError(fmt::format("{} {} failed: cannot start a transfer", request.method, shown_url),
                        false);
    CURL* curl = handle.get();

    curl_slist* raw_headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        raw_headers = curl_slist_append(raw_headers, fmt::format("{}: {}", name, value).c_str());
    }
    // Large bodies would otherwise wait for a "100 Continue" first.
    raw_headers = curl_slist_append(raw_headers, "Expect:");
    std::unique_ptr<curl_slist, http_detail::ListDeleter> headers(raw_headers);

    Response response;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, http_detail::at_least_one_ms(request.timeout));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, http_detail::at_least_one_ms(request.connect_timeout));
    http_detail::Transfer transfer{.body = &response.body,
                                   .max_bytes = request.max_response_bytes,
                                   .is_abandoned = &request.is_abandoned};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &http_detail::append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    if (request.is_abandoned) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &http_detail::check_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }

    const CURLcode code = curl_easy_perform(curl);
    if (transfer.is_too_long) {
        throw HttpError(fmt::format("{} {} failed: the answer is longer than {} bytes", request.method,
                                    shown_url, request.max_response_bytes),
                        false);
    }
    if (transfer.was_abandoned) {
        throw HttpError(fmt::format("{} {} failed: abandoned by its caller", request.method, shown_url),
                        true);
    }
    if (code != CURLE_OK) {
        const std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        throw HttpError(
            fmt::format("{} {} failed: {}", request.method, shown_url, redact_url_credentials(reason)),
            code == CURLE_OPERATION_TIMEDOUT);
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace drovanel::http
