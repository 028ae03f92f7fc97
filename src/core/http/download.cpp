#include "core/http/download.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace drovanel::http {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct Sink {
    CURL* curl;
    const std::filesystem::path* target;
    std::unique_ptr<std::FILE, FileCloser> file;
    bool is_write_failed = false;
    const std::function<bool()>* is_abandoned;
    bool was_abandoned = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* target) {
    auto* sink = static_cast<Sink*>(target);
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) return size * count;  // an error page: not the file's
    if (!sink->file) {
        sink->file.reset(std::fopen(sink->target->c_str(), "wb"));
        if (!sink->file) {
            sink->is_write_failed = true;
            return 0;
        }
    }
    if (std::fwrite(data, 1, size * count, sink->file.get()) != size * count) {
        sink->is_write_failed = true;
        return 0;
    }
    return size * count;
}

int check_progress(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* sink = static_cast<Sink*>(target);
    if (*sink->is_abandoned && (*sink->is_abandoned)()) {
        sink->was_abandoned = true;
        return 1;
    }
    return 0;
}

}  // namespace

long download_to_file(const DownloadRequest& request, const std::filesystem::path& target) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const std::string shown_url = redact_url_credentials(request.url);
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) throw HttpError(fmt::format("GET {} failed: cannot start a transfer", shown_url), false);
    CURL* curl = handle.get();
    Sink sink{.curl = curl, .target = &target, .file = nullptr, .is_abandoned = &request.is_abandoned};
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(
        curl, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::max<std::chrono::milliseconds::rep>(request.connect_timeout.count(), 1)));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(
        curl, CURLOPT_LOW_SPEED_TIME,
        static_cast<long>(std::max<std::chrono::seconds::rep>(request.stall_timeout.count(), 1)));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    if (request.is_abandoned) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &check_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const bool is_ok_status = status >= 200 && status < 300;
    if (sink.file && std::fflush(sink.file.get()) != 0) sink.is_write_failed = true;
    sink.file.reset();
    if (sink.is_write_failed) {
        throw HttpError(fmt::format("GET {} failed: cannot write {}", shown_url, target.string()), false);
    }
    if (code != CURLE_OK) {
        const bool is_timeout = code == CURLE_OPERATION_TIMEDOUT || sink.was_abandoned;
        throw HttpError(fmt::format("GET {} failed: {}", shown_url,
                                    sink.was_abandoned      ? "abandoned"
                                    : error_text[0] != '\0' ? error_text
                                                            : curl_easy_strerror(code)),
                        is_timeout);
    }
    if (is_ok_status && !std::filesystem::exists(target)) {
        // An empty body: the file is still made.
        std::unique_ptr<std::FILE, FileCloser> empty(std::fopen(target.c_str(), "wb"));
        if (!empty)
            throw HttpError(fmt::format("GET {} failed: cannot write {}", shown_url, target.string()), false);
    }
    return status;
}

}  // namespace drovanel::http
