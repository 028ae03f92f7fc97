#pragma once

// Where published desktop packages go: each channel is a bucket and a key made from the version,
// and an upload copies the package there with its extension appended.
//
//   upload_to_channel(group, dmg, channel_named("latest"), "1.4.0", FileExtension::DMG);
//   // aws s3 cp <dmg> s3://<releases bucket>/drovanel-1.4.0.dmg
//
// Buckets come from the environment: S3_BUCKET_RELEASES (default "drovanel-releases") and
// S3_BUCKET_CHANNELS (default: the bucket of the image tarballs). AWS_ENDPOINT_URL, when set,
// is passed to aws as --endpoint-url; credentials are aws's own business (its environment).

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/concurrency/concurrency_group.hpp"
#include "core/errors/errors.hpp"

namespace drovanel::maint {

inline constexpr std::string_view kReleasesBucketVariable = "S3_BUCKET_RELEASES";
inline constexpr std::string_view kChannelsBucketVariable = "S3_BUCKET_CHANNELS";
inline constexpr std::string_view kDefaultReleasesBucket = "drovanel-releases";

enum class FileExtension { TARGZ, DMG };

// ".tar.gz", ".dmg".
std::string_view extension_text(FileExtension extension);

enum class ChannelBucket { RELEASES, CHANNELS };

struct ReleaseChannel {
    std::string_view name;
    ChannelBucket bucket;
    // The key before the extension; a versioned channel appends the version to it.
    std::string_view key;
    bool is_versioned = false;

    // "s3://<bucket>/<key>" without the extension.
    std::string destination_prefix(std::string_view version) const;
};

inline constexpr std::array<ReleaseChannel, 3> RELEASE_CHANNELS{{
    {.name = "latest", .bucket = ChannelBucket::RELEASES, .key = "drovanel-", .is_versioned = true},
    {.name = "stable", .bucket = ChannelBucket::CHANNELS, .key = "drovanel"},
    {.name = "internal", .bucket = ChannelBucket::CHANNELS, .key = "internal/drovanel"},
}};

class ReleaseChannelError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// ReleaseChannelError for a name not in RELEASE_CHANNELS.
const ReleaseChannel& channel_named(std::string_view name);

std::string bucket_name(ChannelBucket bucket);

// ReleaseChannelError when no `aws` is on the PATH.
void require_aws_cli();

// The aws command line of one upload.
std::vector<std::string> upload_command(const std::filesystem::path& artifact, const ReleaseChannel& channel,
                                        std::string_view version, FileExtension extension);

// Runs the upload with aws's output passed through; ProcessError when aws fails.
void upload_to_channel(ConcurrencyGroup& group, const std::filesystem::path& artifact,
                       const ReleaseChannel& channel, std::string_view version, FileExtension extension);

}  // namespace drovanel::maint
