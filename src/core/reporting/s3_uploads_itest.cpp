#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/reporting/s3_uploads.hpp"
#include "test_support/http_stand_in.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel::reporting::s3_uploads_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool has_message_starting(const test::LogCapture& capture, const std::string& prefix) {
    for (const auto& message : capture.messages()) {
        if (message.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

class S3UploadsTest : public ::testing::Test {
  protected:
    S3UploadSettings settings() const {
        return {.staging_uploads_bucket = "staging-bucket", .endpoint_url = server.base_url()};
    }
    void TearDown() override {
        server.release_held();
        reset_s3_uploads_for_testing();
    }
    test::HttpStandIn server;
};

TEST_F(S3UploadsTest, BeforeSetUpNothingIsUploadedButKeysAreMade) {
    test::LogCapture capture;
    EXPECT_FALSE(upload_to_s3("stripped_envelope", ".txt", "x"));
    EXPECT_FALSE(get_s3_upload_url("some_key.txt"));
    EXPECT_FALSE(wait_for_s3_uploads(1.0, false));
    EXPECT_TRUE(has_message_starting(capture, "S3 upload settings not initialized. Skipping upload."));
    const std::string key = get_s3_upload_key("stripped_envelope", ".txt");
    EXPECT_TRUE(std::regex_match(
        key, std::regex(R"(stripped_envelope_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d_[0-9a-f]{32}\.txt)")))
        << key;
    setup_s3_uploads({});  // no bucket configured: uploads stay off
    EXPECT_FALSE(get_s3_upload_url("some_key.txt"));
}

TEST_F(S3UploadsTest, UploadsInTheBackgroundAndRedactsTexts) {
    setup_s3_uploads(settings());
    setup_s3_uploads({.staging_uploads_bucket = "other"});  // a second set-up changes nothing
    const auto url = upload_to_s3_with_key("trace.txt", "cloned https://me:hunter2@git.example/r.git");
    const auto binary = upload_to_s3_with_key("database.db", "https://me:hunter2@x");
    EXPECT_EQ(url, "s3://staging-bucket/trace.txt");
    ASSERT_EQ(wait_for_s3_uploads(10.0, false), true);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    std::sort(requests.begin(), requests.end(),
              [](const auto& a, const auto& b) { return a.target < b.target; });
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].target, "/staging-bucket/database.db");
    EXPECT_EQ(requests[0].body, "https://me:hunter2@x");
    EXPECT_EQ(requests[1].target, "/staging-bucket/trace.txt");
    EXPECT_EQ(requests[1].body, "cloned https://[redacted]@git.example/r.git");
}

TEST_F(S3UploadsTest, BeyondFiftyInFlightUploadsAreSkippedAtOnce) {
    setup_s3_uploads(settings());
    server.set_default_answer({.is_held = true});
    for (int index = 0; index < 50; ++index) {
        ASSERT_TRUE(upload_to_s3("held", ".txt", "x")) << index;
    }
    test::LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(upload_to_s3("one_too_many", ".txt", "x"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
    EXPECT_TRUE(has_message_starting(capture, "Skipping upload to one_too_many_"));

    server.release_held();
    ASSERT_EQ(wait_for_s3_uploads(10.0, false), true);
    EXPECT_TRUE(server.wait_for_requests(50, milliseconds(5000)));
    // All 50 slots are free again.
    server.set_default_answer({});
    for (int index = 0; index < 50; ++index) {
        ASSERT_TRUE(upload_to_s3("again", ".txt", "x")) << index;
    }
    EXPECT_EQ(wait_for_s3_uploads(10.0, false), true);
}

TEST_F(S3UploadsTest, AFailedTransferIsLoggedAndFreesItsSlot) {
    setup_s3_uploads(settings());
    server.script({.status = 500, .body = "internal"});
    test::LogCapture capture;
    ASSERT_TRUE(upload_to_s3_with_key("failing.txt", "x"));
    EXPECT_EQ(wait_for_s3_uploads(10.0, false), true);
    EXPECT_TRUE(has_message_starting(capture, "Failed to upload failing.txt to S3: "));
}

TEST_F(S3UploadsTest, ShutdownWaitIsBoundedAndSkipsEveryLaterUpload) {
    setup_s3_uploads(settings());
    server.set_default_answer({.is_held = true});
    ASSERT_TRUE(upload_to_s3_with_key("never_finishes.txt", "x"));
    ASSERT_TRUE(server.wait_for_in_flight(1, milliseconds(5000)));
    test::LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_s3_uploads(1.0, true), false);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, milliseconds(900));
    EXPECT_LT(waited, milliseconds(3000));
    EXPECT_TRUE(has_message_starting(capture, "Please stand by: waiting for remaining uploads to finish!"));
    EXPECT_TRUE(has_message_starting(
        capture,
        "Failed to upload the S3 reports after timeout reached (timeout=1), 1 reports still uploading"));
    EXPECT_FALSE(upload_to_s3_with_key("after_shutdown.txt", "x"));
}

}  // namespace drovanel::reporting::s3_uploads_test
