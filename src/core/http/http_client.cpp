#include "core/http/http_client.hpp"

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

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool ends_authority(char c) {
    return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace http_detail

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
        std::size_t end = authority;
        while (end < text.size() && !http_detail::ends_authority(text[end])) ++end;
        const std::size_t at = text.substr(authority, end - authority).rfind('@');
        if (scheme_start < separator && at != std::string_view::npos) {
            out.append(text.substr(done, authority - done));
            out.append("[redacted]");
            done = authority + at;
        }
        search = end;
    }
    out.append(text.substr(done));
    return out;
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
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &http_detail::append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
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
