#include "providers/docker/image_tarball.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/utsname.h>

#include "config/settings.hpp"
#include "core/http/download.hpp"
#include "core/http/http_client.hpp"
#include "core/ids/uuid_v7.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/enum.hpp"
#include "core/primitives/log_runtime.hpp"
#include "core/processes/process_errors.hpp"
#include "core/utils/text.hpp"
#include "interfaces/environments/environment_errors.hpp"
#include "interfaces/environments/provider.hpp"

namespace drovanel {
namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

std::string hyphenated(const Uuid& uuid) {
    std::string out;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out += fmt::format("{:02x}", uuid[i]);
    }
    return out;
}

std::string host_machine_name() {
    struct utsname names {};
    if (::uname(&names) != 0) return "";
    std::string machine = names.machine;
    std::transform(machine.begin(), machine.end(), machine.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return machine;
}

void check_cdn_base_url(std::string_view url) {
    if (!url.ends_with('/')) throw ValueError(fmt::format("The image download URL must end in '/': {}", url));
    if (!url.starts_with("https://") && !http::is_loopback_http(url)) {
        throw ValueError(fmt::format("Images are downloaded over https only, not from {}",
                                     http::redact_url_credentials(url)));
    }
}

// The published SHA-256 of the object, read before the tarball is fetched.
std::string published_sha256(const std::string& object_url, const TarballSource& source) {
    const std::string url = object_url + std::string(kChecksumSuffix);
    const http::Response response = http::send({.method = "GET",
                                                .url = url,
                                                .timeout = source.connect_timeout + source.stall_timeout,
                                                .connect_timeout = source.connect_timeout,
                                                .max_response_bytes = 4096});
    if (response.status < 200 || response.status >= 300) {
        throw ImageTarballCheckError(
            fmt::format("No checksum published for {} (status {}): the tarball cannot be checked",
                        http::redact_url_credentials(object_url), response.status));
    }
    std::string digest = strip_whitespace(response.body);
    digest = digest.substr(0, digest.find_first_of(" \t"));
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), is_hex_digit)) {
        throw ImageTarballCheckError(fmt::format("The checksum published for {} is not a SHA-256",
                                                 http::redact_url_credentials(object_url)));
    }
    return digest;
}

// Removes every partial download and every tarball of another digest.
void clean_cache_dir(const std::filesystem::path& cache_dir, const std::string& digest) {
    try {
        std::vector<std::filesystem::path> stale;
        for (const auto& entry : std::filesystem::directory_iterator(cache_dir)) {
            const std::string name = entry.path().filename().string();
            if (name.find(".part.") != std::string::npos) {
                log::info("Removing partial download: {}", entry.path().string());
                std::filesystem::remove(entry.path());
            } else if (name.ends_with(".tar")) {
                stale.push_back(entry.path());
            }
        }
        for (const auto& path : stale) {
            if (path.filename().string() != digest + ".tar") {
                log::info("Removing stale image tarball: {}", path.string());
                std::filesystem::remove(path);
            }
        }
    } catch (...) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to cleanup stale tarballs");
    }
}

void log_output_line(const std::string& line, bool /*is_stdout*/) {
    log::debug("{}", strip_whitespace(line));
}

// Runs a Docker command (checked, no time limit). When it fails and Docker itself is down, says so
// with ProviderIsDownError instead of the command's failure.
FinishedProcess run_docker_step(ConcurrencyGroup& group, std::vector<std::string> command,
                                std::string_view down_log_line) {
    try {
        return group.run_process_to_completion(std::move(command), {.on_output = log_output_line});
    } catch (const ProcessError&) {
        const ProviderStatusTypes status = get_docker_status(group);
        if (const auto* down = std::get_if<DownStatus>(&status)) {
            log::debug("{}", down_log_line);
            throw ProviderIsDownError(provider_unavailable_message(*down), std::current_exception());
        }
        throw;
    }
}

// Loads the digest's cached tarball; returns the name to run the loaded image by: the reference's
// name without its digest when the tarball carries it, else the first name the load reported.
std::optional<std::string> load_cached_tarball(const std::string& image_url,
                                               const std::filesystem::path& cache_dir,
                                               ConcurrencyGroup& group) {
    return log_runtime("DockerLoad:" + image_url, [&]() -> std::optional<std::string> {
        const std::filesystem::path tarball = cache_dir / (extract_image_digest(image_url) + ".tar");
        if (!std::filesystem::is_regular_file(tarball)) {
            throw FileNotFoundEnvironmentError(fmt::format(
                "Cached tarball not found at {}. The image should have been downloaded earlier via "
                "background setup. This indicates a temporal dependency issue in the code.",
                tarball.string()));
        }
        log::info("Loading image from cached tarball: {}", tarball.string());
        const FinishedProcess load = run_docker_step(group, {"docker", "load", "-i", tarball.string()},
                                                     "Docker seems to be down, cannot load image");
        log::info("Loaded image from {}, load result: {}", tarball.string(), strip_whitespace(load.stdout));
        log::info("Successfully loaded image from cached tarball, {}", image_url);
        const std::vector<std::string> names = image_tarball_detail::loaded_image_names(load.stdout);
        if (names.empty()) return std::nullopt;
        const std::string name_without_digest = image_url.substr(0, image_url.find('@'));
        if (std::find(names.begin(), names.end(), name_without_digest) != names.end())
            return name_without_digest;
        return names.front();
    });
}

}  // namespace

std::string file_sha256(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("Cannot read " + path.string());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0)
            EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest, &size);
    std::string out;
    for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

namespace image_tarball_detail {

std::vector<std::string> loaded_image_names(std::string_view load_output) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < load_output.size()) {
        std::size_t end = load_output.find('\n', start);
        if (end == std::string_view::npos) end = load_output.size();
        const std::string line = strip_whitespace(load_output.substr(start, end - start));
        for (std::string_view prefix : {"Loaded image ID: ", "Loaded image: "}) {
            if (line.starts_with(prefix)) {
                names.push_back(line.substr(prefix.size()));
                break;
            }
        }
        start = end + 1;
    }
    return names;
}

}  // namespace image_tarball_detail

std::string extract_image_digest(std::string_view image_url) {
    constexpr std::string_view kMarker = "sha256:";
    for (std::size_t at = image_url.find(kMarker); at != std::string_view::npos;
         at = image_url.find(kMarker, at + 1)) {
        std::size_t end = at + kMarker.size();
        while (end < image_url.size() && is_hex_digit(image_url[end])) ++end;
        if (end > at + kMarker.size())
            return std::string(image_url.substr(at + kMarker.size(), end - at - kMarker.size()));
    }
    throw ValueError(fmt::format("No SHA256 hash found in image URL: {}", image_url));
}

std::string docker_image_url_to_s3_safe_name(std::string_view image_url, std::string_view target_platform) {
    const std::string text = fmt::format("{}_{}", image_url, target_platform);
    std::string name;
    for (char c : text) {
        // One "-" per character: the continuation bytes of a multi-byte character add none.
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
        const bool is_kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_' || c == '/' || c == '.';
        name.push_back(is_kept ? c : '-');
    }
    return name;
}

std::string normalize_platform_architecture(std::string_view architecture) {
    if (architecture == "x86_64" || architecture == "amd64") return "amd64";
    if (architecture == "aarch64" || architecture == "arm64") return "arm64";
    log::info("Unknown architecture {}, defaulting to amd64", architecture);
    return "amd64";
}

std::string get_platform_architecture(ConcurrencyGroup& group, const std::string& docker_program) {
    std::string architecture = host_machine_name();
    try {
        const FinishedProcess docker_info =
            group.run_process_to_completion({docker_program, "info", "--format", "{{.Architecture}}"});
        if (const std::string reported = strip_whitespace(docker_info.stdout); !reported.empty()) {
            architecture = reported;
        }
    } catch (const std::exception& error) {
        log::debug("Docker did not report its architecture ({}); using the host's: {}", error.what(),
                   architecture);
    }
    return normalize_platform_architecture(architecture);
}

std::filesystem::path get_image_cache_dir(const std::filesystem::path& data_folder, ImagePurpose purpose) {
    const auto folder = data_folder / "image_cache" / std::string(enum_text(purpose));
    std::filesystem::create_directories(folder);
    return folder;
}

ImageFetchOptions image_fetch_options_from_settings() {
    return {.data_folder = get_drovanel_folder(),
            .source = {.cdn_base_url = DrovanelSettings::load().IMAGE_CDN_BASE_URL}};
}

std::string ensure_image_available(const std::string& image_url, const std::filesystem::path& cache_dir,
                                   ConcurrencyGroup& group) {
    const std::lock_guard reference_lock(image_reference_lock(image_url));
    return log_runtime("EnsureImageAvailable:" + image_url, [&]() -> std::string {
        log::info("Checking if image {} is available locally", image_url);
        if (group.run_process_to_completion({"docker", "inspect", image_url}, {.is_checked = false})
                .returncode == 0) {
            log::trace("Image {} already available locally", image_url);
            return image_url;
        }
        log::info("Image {} not found locally, loading from cached tarball.", image_url);
        std::optional<std::string> loaded_name;
        try {
            loaded_name = load_cached_tarball(image_url, cache_dir, group);
        } catch (const ProcessError&) {
            throw;  // a broken tarball: pulling would hide it
        } catch (const ProviderError&) {
            throw;
        } catch (const std::exception&) {
            log_exception(
                std::current_exception(),
                "Failed to load image {image_url} from cached tarball, will fallback to docker pull",
                fmt::arg("image_url", image_url));
        }
        try {
            log_runtime("DockerPull:" + image_url, [&] {
                run_docker_step(group, {"docker", "pull", image_url},
                                "Docker seems to be down, cannot pull image");
            });
        } catch (const ProviderError&) {
            throw;
        } catch (const std::exception& error) {
            // Without a reachable registry the pull cannot register the digest reference; the image
            // itself is here all the same.
            if (!loaded_name) throw;
            log::warning("Could not register {} with docker pull; using the loaded image {}: {}", image_url,
                         *loaded_name, error.what());
            return *loaded_name;
        }
        log::success("Successfully ensured image {} is available.", image_url);
        return image_url;
    });
}

std::string fetch_image_from_cdn(const std::string& image_url, ImagePurpose image_purpose,
                                 ConcurrencyGroup& group, const ImageFetchOptions& options) {
    const std::filesystem::path cache_dir = get_image_cache_dir(options.data_folder, image_purpose);
    log::info("Downloading {} image from {}", enum_text(image_purpose), image_url);
    download_image_tarball_if_needed(image_url, cache_dir, group, options.source);
    log::info("Ensuring {} image is loaded into Docker: {}", enum_text(image_purpose), image_url);
    return ensure_image_available(image_url, cache_dir, group);
}

std::mutex& image_reference_lock(const std::string& image_url) {
    static std::mutex map_mutex;
    static auto* locks =
        new std::map<std::string, std::unique_ptr<std::mutex>>();  // kept for the process's life
    const std::lock_guard lock(map_mutex);
    auto& entry = (*locks)[image_url];
    if (!entry) entry = std::make_unique<std::mutex>();
    return *entry;
}

std::filesystem::path download_image_tarball_if_needed(const std::string& image_url,
                                                       const std::filesystem::path& cache_dir,
                                                       ConcurrencyGroup& group, const TarballSource& source) {
    const std::string digest = extract_image_digest(image_url);
    const std::lock_guard reference_lock(image_reference_lock(image_url));
    const std::filesystem::path tarball = cache_dir / (digest + ".tar");
    if (std::filesystem::exists(tarball)) {
        log::info("Image tarball already exists at {}", tarball.string());
        return tarball;
    }
    if (std::getenv(std::string(kDisableDockerImageDownloadsEnvVar).c_str()) != nullptr &&
        !image_url.starts_with("test://")) {
        throw CachedTarballMissingError(
            fmt::format("Unable to find cached tarball at {} in test environment. The image should have been "
                        "downloaded as part "
                        "of test setup. Download it beforehand with the download switch unset, or place the "
                        "tarball there.",
                        tarball.string()));
    }
    check_cdn_base_url(source.cdn_base_url);
    const std::filesystem::path partial =
        cache_dir / fmt::format("{}.tar.part.{}", digest, hyphenated(generate_uuid_v7()));
    const std::string platform = source.platform ? *source.platform : get_platform_architecture(group);
    const std::string url =
        source.cdn_base_url + docker_image_url_to_s3_safe_name(image_url, platform) + ".tar";
    try {
        log_runtime("DownloadImageTarball:" + digest, [&] {
            const std::string expected = published_sha256(url, source);
            log::info("Downloading image tarball from {} to {}", http::redact_url_credentials(url),
                      partial.string());
            const long status = http::download_to_file({.url = url,
                                                        .connect_timeout = source.connect_timeout,
                                                        .stall_timeout = source.stall_timeout},
                                                       partial);
            if (status < 200 || status >= 300) {
                throw ImageDownloadError(fmt::format("Downloading {} failed with status {}",
                                                     http::redact_url_credentials(url), status),
                                         status);
            }
            // Checked before it can be loaded: a tarball that is not the published one never enters the
            // cache.
            if (const std::string actual = file_sha256(partial); actual != expected) {
                throw ImageTarballCheckError(
                    fmt::format("The tarball downloaded from {} has SHA-256 {}, not the published {}",
                                http::redact_url_credentials(url), actual, expected));
            }
            std::error_code rename_error;
            std::filesystem::rename(partial, tarball, rename_error);
            if (rename_error && rename_error != std::errc::no_such_file_or_directory) {
                throw std::filesystem::filesystem_error("Cannot publish the image tarball", partial, tarball,
                                                        rename_error);
            }
            log::info("Successfully downloaded image tarball to {}", tarball.string());
        });
    } catch (...) {
        clean_cache_dir(cache_dir, digest);
        throw;
    }
    clean_cache_dir(cache_dir, digest);
    return tarball;
}

}  // namespace drovanel
