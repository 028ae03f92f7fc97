#pragma once

// Uploads to the object storage behind the image download host (S3 or a server speaking its API),
// signed with AWS Signature Version 4 and streamed from the file.
//
//   const StorageClient client = StorageClient::from_environment();
//   upload_file("/tmp/x/docker_save.tar", "images/name-1.0_amd64.tar", image_bucket(), client);
//
// Credentials come from the environment only: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and, for
// temporary credentials, AWS_SESSION_TOKEN; the region from AWS_REGION or AWS_DEFAULT_REGION
// (us-west-2 when neither is set); AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL names another server
// (addressed path-style, "<endpoint>/<bucket>/<key>").

#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors/errors.hpp"

namespace drovanel::maint {

// The bucket behind the image download host; DROVANEL_IMAGE_BUCKET overrides it.
inline constexpr std::string_view kImageBucketVariable = "DROVANEL_IMAGE_BUCKET";
inline constexpr std::string_view kDefaultStorageRegion = "us-west-2";

// The storage answered with an error: the text is its code and message ("SignatureDoesNotMatch:
// The request signature we calculated does not match ...").
class StorageError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// Shared by every thread that uploads: read only after it is made.
struct StorageClient {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;
    std::string region{kDefaultStorageRegion};
    // Empty: the provider's regional endpoint, addressed by bucket host name.
    std::string endpoint;

    // StorageError when a credential is missing.
    static StorageClient from_environment();
    std::string object_url(std::string_view bucket, std::string_view key) const;
};

// DROVANEL_IMAGE_BUCKET, else the host the program downloads images from.
std::string image_bucket();

// The content type registered for the file name's extension; empty when none is known.
std::string content_type_for(const std::filesystem::path& path);

// PUTs the file as `key` of `bucket`, streamed, with its content type. Returns the SHA-256 of what
// was uploaded (hexadecimal), which the signature covers. StorageError for an error answer,
// HttpError when the server does not answer.
std::string upload_file(const std::filesystem::path& local_path, const std::string& key,
                        const std::string& bucket, const StorageClient& client);

}  // namespace drovanel::maint
