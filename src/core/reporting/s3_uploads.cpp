#include "core/reporting/s3_uploads.hpp"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "core/http/http_client.hpp"
#include "core/log/log.hpp"
#include "core/utils/text.hpp"

namespace drovanel::reporting {
namespace uploads_detail {

struct ProcessUploader {
    std::mutex mutex;
    std::shared_ptr<S3Uploader> uploader;
};

ProcessUploader& process_uploader() {
    static auto* state = new ProcessUploader();  // never destroyed: reports may be made at exit
    return *state;
}

std::shared_ptr<S3Uploader> current() {
    auto& state = process_uploader();
    std::lock_guard lock(state.mutex);
    return state.uploader;
}

void log_not_initialized() {
    log::info("S3 upload settings not initialized. Skipping upload.");
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Texts are sent with credentials in URLs redacted; other contents (databases, archives) as they are.
bool is_text_key(std::string_view key) {
    return ends_with(key, ".txt") || ends_with(key, ".json") || ends_with(key, ".jsonl");
}

}  // namespace uploads_detail

S3Uploader::S3Uploader(std::string bucket, const S3UploadSettings& settings, std::size_t maximum_concurrency)
    : bucket_(std::move(bucket)),
      settings_(settings),
      maximum_concurrency_(maximum_concurrency),
      slots_(static_cast<std::ptrdiff_t>(maximum_concurrency)),
      pool_("s3_upload", BackgroundWorker::default_thread_count()) {}

S3Uploader::~S3Uploader() {
    pool_.shutdown(true);
    pool_.join();
}

std::string S3Uploader::get_s3_upload_key(std::string_view key_prefix, std::string_view key_suffix) {
    return reporting::get_s3_upload_key(key_prefix, key_suffix);
}

std::optional<std::string> S3Uploader::get_s3_upload_url(const std::string& key) {
    return fmt::format("s3://{}/{}", bucket_, key);
}

std::optional<std::string> S3Uploader::upload_to_s3_with_key(const std::string& key, std::string contents) {
    if (!slots_.try_acquire()) {
        log::debug("Skipping upload to {key}, maximum concurrent uploads in progress already (limit={limit})",
                   fmt::arg("key", key), fmt::arg("limit", maximum_concurrency_));
        return std::nullopt;
    }
    bool is_queued = false;
    try {
        is_queued = pool_.submit([this, key, contents = std::move(contents)] {
            upload(key, contents);
            slots_.release();
        });
    } catch (const std::exception& e) {
        slots_.release();
        log::debug("Failed to queue a thread for an upload to {key}: {e}", fmt::arg("key", key),
                   fmt::arg("e", e.what()));
        return std::nullopt;
    }
    if (!is_queued) {
        slots_.release();
        log::debug("Failed to queue a thread for an upload to {key}: {e}", fmt::arg("key", key),
                   fmt::arg("e", "the upload pool is shut down"));
        return std::nullopt;
    }
    return get_s3_upload_url(key);
}

void S3Uploader::upload(const std::string& key, const std::string& contents) {
    try {
        log::debug("Uploading to s3://{}/{}", bucket_, key);
        const std::string url =
            settings_.endpoint_url.empty()
                ? fmt::format("https://{}.s3.{}.amazonaws.com/{}", bucket_, settings_.region, key)
                : fmt::format("{}/{}/{}", settings_.endpoint_url, bucket_, key);
        const auto response = http::send({
            .method = "PUT",
            .url = url,
            .body = uploads_detail::is_text_key(key) ? http::redact_url_credentials(contents) : contents,
            .timeout = settings_.request_timeout,
        });
        if (response.status < 200 || response.status > 299) {
            throw Error(fmt::format("status {}: {}", response.status, response.body.substr(0, 1000)));
        }
        log::debug("Done uploading to s3://{}/{}", bucket_, key);
    } catch (const std::exception& e) {
        log::info("Failed to upload {} to S3: {}", key, http::redact_url_credentials(e.what()));
    } catch (...) {
        log::info("Failed to upload {} to S3: {}", key, "unknown failure");
    }
}

bool S3Uploader::wait_for_uploads(std::optional<double> timeout_seconds, bool is_shutting_down) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (timeout_seconds) {
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(*timeout_seconds));
    }
    std::size_t held = 0;
    while (held < maximum_concurrency_ && slots_.try_acquire()) ++held;
    while (held < maximum_concurrency_ && (!deadline || Clock::now() < *deadline)) {
        if (is_shutting_down) {
            log::info("Please stand by: waiting for remaining uploads to finish! Still uploading: {} reports",
                      maximum_concurrency_ - held);
        }
        const bool is_acquired = deadline ? slots_.try_acquire_until(*deadline) : (slots_.acquire(), true);
        if (is_acquired) ++held;
    }
    const bool is_all_done = held == maximum_concurrency_;
    if (is_shutting_down) {
        // Every slot stays taken, so that later uploads are skipped.
        pool_.shutdown(true);
        if (!is_all_done) {
            log::info(
                "Failed to upload the S3 reports after timeout reached (timeout={}), {} reports still "
                "uploading",
                timeout_seconds ? fmt::format("{}", *timeout_seconds) : std::string("None"),
                maximum_concurrency_ - held);
        }
    } else if (held > 0) {
        log::debug("Letting go of {n} slots", fmt::arg("n", held));
        slots_.release(static_cast<std::ptrdiff_t>(held));
    }
    return is_all_done;
}

void setup_s3_uploads(const S3UploadSettings& settings, bool is_production) {
    auto& state = uploads_detail::process_uploader();
    std::lock_guard lock(state.mutex);
    if (state.uploader) {
        log::debug("S3 upload settings already initialized, skipping setup");
        return;
    }
    const std::string& bucket =
        is_production ? settings.production_uploads_bucket : settings.staging_uploads_bucket;
    if (bucket.empty()) return;
    state.uploader = std::make_shared<S3Uploader>(bucket, settings);
    register_uploads(state.uploader);
}

std::string get_s3_upload_key(std::string_view key_prefix, std::string_view key_suffix) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H-%M-%S", &utc);
    return fmt::format("{}_{}_{}{}", key_prefix, stamp, generate_id(), key_suffix);
}

std::optional<std::string> get_s3_upload_url(const std::string& key) {
    auto uploader = uploads_detail::current();
    if (!uploader) {
        uploads_detail::log_not_initialized();
        return std::nullopt;
    }
    return uploader->get_s3_upload_url(key);
}

std::optional<std::string> upload_to_s3_with_key(const std::string& key, std::string contents) {
    auto uploader = uploads_detail::current();
    if (!uploader) {
        uploads_detail::log_not_initialized();
        return std::nullopt;
    }
    return uploader->upload_to_s3_with_key(key, std::move(contents));
}

std::optional<std::string> upload_to_s3(std::string_view key_prefix, std::string_view key_suffix,
                                        std::string contents) {
    auto uploader = uploads_detail::current();
    if (!uploader) {
        uploads_detail::log_not_initialized();
        return std::nullopt;
    }
    return uploader->upload_to_s3_with_key(get_s3_upload_key(key_prefix, key_suffix), std::move(contents));
}

std::optional<bool> wait_for_s3_uploads(std::optional<double> timeout_seconds, bool is_shutting_down) {
    log::info("Checking whether S3 uploads are still in progress!");
    auto uploader = uploads_detail::current();
    if (!uploader) return std::nullopt;
    return uploader->wait_for_uploads(timeout_seconds, is_shutting_down);
}

void reset_s3_uploads_for_testing() {
    auto& state = uploads_detail::process_uploader();
    std::lock_guard lock(state.mutex);
    state.uploader.reset();
    register_uploads(nullptr);
}

}  // namespace drovanel::reporting
