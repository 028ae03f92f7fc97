#include "core/http/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>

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

// One header line of the answer: a status line starts the headers afresh (an interim answer's
// or, with redirects followed, an earlier answer's are dropped).
std::size_t append_header(char* data, std::size_t size, std::size_t count, void* target) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(target);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        headers->clear();
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return size * count;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return size * count;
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
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace http_detail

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
    if (!request.unix_socket_path.empty()) {
        curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket_path.c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    }
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, http_detail::at_least_one_ms(request.timeout));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, http_detail::at_least_one_ms(request.connect_timeout));
    http_detail::Transfer transfer{.body = &response.body,
                                   .max_bytes = request.max_response_bytes,
                                   .is_abandoned = &request.is_abandoned};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &http_detail::append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &http_detail::append_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
    if (request.is_raw) curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    if (request.is_abandoned) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &http_detail::check_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    if (!request.aws_signature.provider.empty()) {
        curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, request.aws_signature.provider.c_str());
        curl_easy_setopt(curl, CURLOPT_USERNAME, request.aws_signature.access_key_id.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, request.aws_signature.secret_access_key.c_str());
    }
    std::unique_ptr<std::FILE, http_detail::FileCloser> body_file;
    if (!request.body_file.empty()) {
        std::error_code size_error;
        const auto size = std::filesystem::file_size(request.body_file, size_error);
        body_file.reset(size_error ? nullptr : std::fopen(request.body_file.c_str(), "rb"));
        if (!body_file) {
            throw HttpError(fmt::format("{} {} failed: cannot read {}", request.method, shown_url,
                                        request.body_file.string()),
                            false);
        }
        // curl's own read function takes the FILE* and reads it with fread.
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READDATA, body_file.get());
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        if (request.method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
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
                        false, true);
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

bool is_loopback_http(std::string_view url) {
    for (std::string_view prefix :
         {"http://127.", "http://localhost:", "http://localhost/", "http://[::1]"}) {
        if (url.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace drovanel::http
