#pragma once

// Anonymous background uploads of report attachments to object storage. An upload never blocks
// and never fails its caller: at most 50 are in flight; beyond that, or before set-up, it is
// skipped and the caller gets no address. Addresses read "s3://<bucket>/<key>".
//
//   setup_s3_uploads({.staging_uploads_bucket = "...", .production_uploads_bucket = "..."}, is_production);
//   auto url = upload_to_s3("task_user_feedback", ".json", text);   // absent when skipped
//   wait_for_s3_uploads(5.0, /*is_shutting_down=*/true);            // at shutdown

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "core/concurrency/background_worker.hpp"
#include "core/errors/reporting_hooks.hpp"

namespace drovanel::reporting {

inline constexpr std::string_view EXTRAS_UPLOADED_FILES_KEY = "uploaded_files";
inline constexpr std::string_view DEFAULT_REGION = "us-west-2";
inline constexpr std::size_t MAXIMUM_QUEUED_S3_UPLOADS = 50;

// Where uploads go. The bucket names are settings; with none configured uploads stay off.
struct S3UploadSettings {
    std::string production_uploads_bucket;  // PRODUCTION_UPLOADS_BUCKET
    std::string staging_uploads_bucket;     // STAGING_UPLOADS_BUCKET
    std::string region = std::string(DEFAULT_REGION);
    // Empty: the provider's regional endpoint, "https://<bucket>.s3.<region>.amazonaws.com/<key>".
    // Else objects go to "<endpoint_url>/<bucket>/<key>".
    std::string endpoint_url;
    std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
};

// One bucket's uploader: unsigned PUTs on its own pool, at most `maximum_concurrency` in flight.
class S3Uploader : public Uploads {
  public:
    S3Uploader(std::string bucket, const S3UploadSettings& settings,
               std::size_t maximum_concurrency = MAXIMUM_QUEUED_S3_UPLOADS);
    ~S3Uploader() override;

    const std::string& bucket() const { return bucket_; }

    std::string get_s3_upload_key(std::string_view key_prefix, std::string_view key_suffix) override;
    std::optional<std::string> get_s3_upload_url(const std::string& key) override;
    std::optional<std::string> upload_to_s3_with_key(const std::string& key, std::string contents) override;

    // Waits for the uploads in flight (no time-out: without limit); true when all finished.
    // When shutting down, uploads not started are cancelled and every later upload is skipped.
    bool wait_for_uploads(std::optional<double> timeout_seconds, bool is_shutting_down);

  private:
    void upload(const std::string& key, const std::string& contents);

    const std::string bucket_;
    const S3UploadSettings settings_;
    const std::size_t maximum_concurrency_;
    std::counting_semaphore<> slots_;
    BackgroundWorker pool_;
};

// Creates the process's uploader with the production or the staging bucket. A second call
// changes nothing; with no bucket configured, uploads stay off.
void setup_s3_uploads(const S3UploadSettings& settings, bool is_production = false);

// "<prefix>_<UTC %Y-%m-%dT%H-%M-%S>_<32 hex digits><suffix>"; works without an uploader.
std::string get_s3_upload_key(std::string_view key_prefix, std::string_view key_suffix);
std::optional<std::string> get_s3_upload_url(const std::string& key);
std::optional<std::string> upload_to_s3_with_key(const std::string& key, std::string contents);
std::optional<std::string> upload_to_s3(std::string_view key_prefix, std::string_view key_suffix,
                                        std::string contents);
// Absent without an uploader; else whether every upload had finished.
std::optional<bool> wait_for_s3_uploads(std::optional<double> timeout_seconds, bool is_shutting_down);

// Forgets the process's uploader, so that a test can set up another one.
void reset_s3_uploads_for_testing();

}  // namespace drovanel::reporting
