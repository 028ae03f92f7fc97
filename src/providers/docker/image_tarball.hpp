#pragma once

// Ready-made image tarballs fetched from the product's download host instead of a registry: the
// control-plane image and the default development-container image. A tarball is downloaded once per
// image digest into a cache folder per purpose, checked against the SHA-256 published beside it, and
// only then renamed into place (partial downloads carry a unique name of their own).
//
//   const auto tarball = download_image_tarball_if_needed(
//       reference, get_image_cache_dir(data_folder, ImagePurpose::CONTROL_PLANE), group,
//       {.cdn_base_url = settings.image_cdn_base_url});

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/enum.hpp>

#include "core/concurrency/concurrency_group.hpp"
#include "core/errors/errors.hpp"
#include "core/errors/platform_errors.hpp"

namespace drovanel {

// What an image is for; also the name of its cache sub-folder.
enum class ImagePurpose { CONTROL_PLANE, DEFAULT_DEVCONTAINER };
BOOST_DESCRIBE_ENUM(ImagePurpose, CONTROL_PLANE, DEFAULT_DEVCONTAINER)

// Present (with any value): nothing is downloaded; only cached tarballs serve ("test://" references
// excepted).
inline constexpr std::string_view kDisableDockerImageDownloadsEnvVar =
    "TELVO_DROVANEL_DISABLE_DOCKER_IMAGE_DOWNLOADS";

// The published checksum of an object: the object's URL followed by this, holding the tarball's
// SHA-256 in hexadecimal (optionally followed by blanks and a file name, as sha256sum writes it).
inline constexpr std::string_view kChecksumSuffix = ".sha256";

// The digest of a digest-pinned reference: the lower-case hexadecimal digits after the first
// "sha256:" that some follow. ValueError "No SHA256 hash found in image URL: <reference>" otherwise.
std::string extract_image_digest(std::string_view image_url);

// The reference, "_" and the platform, every character but ASCII letters, digits, "-", "_", "/" and
// "." replaced by "-": team/base:1.2@sha256:ab12 on arm64 is team/base-1.2-sha256-ab12_arm64.
std::string docker_image_url_to_s3_safe_name(std::string_view image_url, std::string_view target_platform);

// "amd64" or "arm64" from an architecture name as `uname` or `docker info` give it; an unknown one
// is logged and taken as "amd64".
std::string normalize_platform_architecture(std::string_view architecture);

// The architecture whose tarballs this machine uses: Docker's own report ({{.Architecture}}), else
// the host's machine name, normalised. `docker_program` names the client to run.
std::string get_platform_architecture(ConcurrencyGroup& group, const std::string& docker_program = "docker");

// `<data_folder>/image_cache/<purpose>`, made with its parents.
std::filesystem::path get_image_cache_dir(const std::filesystem::path& data_folder, ImagePurpose purpose);

// The process-wide lock of one image reference (made on first use, kept for the process's life).
std::mutex& image_reference_lock(const std::string& image_url);

struct TarballSource {
    // Ends in "/"; https, or plain http to a loopback address (the tests' stand-in).
    std::string cdn_base_url;
    // None: `get_platform_architecture`.
    std::optional<std::string> platform;
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
    std::chrono::seconds stall_timeout = std::chrono::seconds(120);
};

// A downloaded tarball is not what was published (its SHA-256 differs, or none was published). The
// download was deleted.
class ImageTarballCheckError : public Error {
  public:
    using Error::Error;
};

// The download switch is set and nothing is cached.
class CachedTarballMissingError : public Error, public FileNotFoundError {
  public:
    using Error::Error;
};

// The download host answered with an error status.
class ImageDownloadError : public Error {
  public:
    ImageDownloadError(const std::string& message, long status) : Error(message), status_(status) {}
    long status() const { return status_; }

  private:
    long status_;
};

// The digest's tarball in `cache_dir`, downloaded first when it is not there. Under the reference's
// lock; after a download (whether it worked or not) every partial file and every other digest's
// tarball is removed from the folder.
std::filesystem::path download_image_tarball_if_needed(const std::string& image_url,
                                                       const std::filesystem::path& cache_dir,
                                                       ConcurrencyGroup& group, const TarballSource& source);

}  // namespace drovanel
