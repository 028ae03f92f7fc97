#pragma once

// Ready-made image tarballs fetched from the product's download host instead of a registry: the
// control-plane image and the default development-container image. A tarball is downloaded once per
// image digest into a cache folder per purpose, checked against the SHA-256 published beside it, and
// only then renamed into place (partial downloads carry a unique name of their own).
//
//   const std::string image = fetch_image_from_cdn(reference, ImagePurpose::CONTROL_PLANE, group,
//                                                  image_fetch_options_from_settings());
//   group.run_process_to_completion({"docker", "run", "--rm", image, ...});

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The SHA-256 of a file's bytes in lower-case hexadecimal, read in pieces. Error when unreadable.
std::string file_sha256(const std::filesystem::path& path);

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

// Where images are fetched from and kept.
struct ImageFetchOptions {
    std::filesystem::path data_folder;
    TarballSource source;
};

// The data folder and the download host of the settings.
ImageFetchOptions image_fetch_options_from_settings();

// Makes the image usable by the local Docker: found by `docker inspect`, else loaded from the
// digest's tarball in `cache_dir`, then registered (or fetched) by `docker pull`. Returns the name to
// run it by: the reference, or the name the load gave when the image was loaded but the pull could
// not register the reference (no registry reachable). ProviderError "Provider is unavailable: ..."
// when Docker is down.
std::string ensure_image_available(const std::string& image_url, const std::filesystem::path& cache_dir,
                                   ConcurrencyGroup& group);

// Downloads the image's tarball when it is not cached, then `ensure_image_available`.
std::string fetch_image_from_cdn(const std::string& image_url, ImagePurpose image_purpose,
                                 ConcurrencyGroup& group, const ImageFetchOptions& options);

// The digest's tarball in `cache_dir`, downloaded first when it is not there. Under the reference's
// lock; after a download (whether it worked or not) every partial file and every other digest's
// tarball is removed from the folder.
std::filesystem::path download_image_tarball_if_needed(const std::string& image_url,
                                                       const std::filesystem::path& cache_dir,
                                                       ConcurrencyGroup& group, const TarballSource& source);

namespace image_tarball_detail {

// The names `docker load` reports ("Loaded image: name:tag" or "Loaded image ID: sha256:..."), in order.
std::vector<std::string> loaded_image_names(std::string_view load_output);

}  // namespace image_tarball_detail

}  // namespace drovanel
