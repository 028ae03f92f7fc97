// Signed uploads to a real S3-compatible store (s3rver on loopback), and the tarball's checksum object
// as the program's own download path reads it back.

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/maint/images/image_publishing.hpp"
#include "cli/maint/images/object_storage.hpp"
#include "core/http/http_client.hpp"
#include "providers/docker/image_tarball.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/object_store.hpp"
#include "test_support/ssh_server.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::maint {
namespace {

using ::testing::HasSubstr;

class UploadFile : public test::ObjectStoreTest {
  protected:
    StorageClient client() const {
        const test::ScopedEnvironment environment(store().environment());
        return StorageClient::from_environment();
    }

    std::string header(const http::Response& response, std::string_view name) const {
        for (const auto& [key, value] : response.headers) {
            if (key.size() == name.size() &&
                std::equal(key.begin(), key.end(), name.begin(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
                return value;
        }
        return "";
    }

    test::TempDir folder_;
};

TEST_F(UploadFile, StreamsTheFileWithTheContentTypeOfItsExtension) {
    if (IsSkipped() || HasFatalFailure()) return;
    // Larger than curl's upload buffer: the body goes out in many reads.
    std::string bytes;
    for (int i = 0; bytes.size() < 3 * 1024 * 1024; ++i) bytes += std::to_string(i) + '\n';
    const auto tarball = folder_.path() / "docker_save.tar";
    test::write_text(tarball, bytes);
    test::write_text(folder_.path() / "notes", "no extension\n");
    const std::string bucket = std::string(test::kTestBucket);

    EXPECT_EQ(upload_file(tarball, "images/a_amd64.tar", bucket, client()), file_sha256(tarball));
    upload_file(folder_.path() / "notes", "images/notes", bucket, client());

    const auto head = http::send({.method = "HEAD", .url = store().bucket_url() + "images/a_amd64.tar"});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(header(head, "Content-Type"), "application/x-tar");
    const auto body = http::send(
        {.url = store().bucket_url() + "images/a_amd64.tar", .max_response_bytes = bytes.size() + 1});
    EXPECT_EQ(body.body, bytes);
    // A content type none was given for is the store's own default, never a guess of ours.
    const auto notes = http::send({.method = "HEAD", .url = store().bucket_url() + "images/notes"});
    EXPECT_NE(header(notes, "Content-Type"), "application/x-tar");
}

TEST_F(UploadFile, TheStoresErrorIsTheCommandsError) {
    if (IsSkipped() || HasFatalFailure()) return;
    const auto file = folder_.path() / "x.tar";
    test::write_text(file, "x");
    StorageClient unknown_key = client();
    unknown_key.access_key_id = "NOBODY";
    EXPECT_THAT([&] { upload_file(file, "images/x.tar", std::string(test::kTestBucket), unknown_key); },
                ::testing::ThrowsMessage<StorageError>(
                    "InvalidAccessKeyId: The AWS Access Key Id you provided does not exist in our records."));
    EXPECT_THAT([&] { upload_file(file, "images/x.tar", "no-such-bucket", client()); },
                ::testing::ThrowsMessage<StorageError>(HasSubstr("NoSuchBucket: ")));
    StorageClient nobody_listens = client();
    nobody_listens.endpoint = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    EXPECT_THROW(upload_file(file, "images/x.tar", std::string(test::kTestBucket), nobody_listens),
                 http::HttpError);
    EXPECT_EQ(http::send({.method = "HEAD", .url = store().bucket_url() + "images/x.tar"}).status, 404);
}

}  // namespace
}  // namespace drovanel::maint
