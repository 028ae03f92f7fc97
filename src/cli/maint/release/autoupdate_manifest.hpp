#pragma once

// The YAML file the desktop shell's updater reads beside a package: version, the file with its
// SHA-512 (standard base64) and size, and the release time.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace drovanel::maint {

struct AutoupdateManifestKind {
    // "latest-mac.yml"
    std::string_view manifest_name;
    // "zip", without the dot
    std::string_view package_extension;
};

inline constexpr AutoupdateManifestKind kMacosManifest{.manifest_name = "latest-mac.yml",
                                                       .package_extension = "zip"};
inline constexpr AutoupdateManifestKind kLinuxManifest{.manifest_name = "latest-linux.yml",
                                                       .package_extension = "AppImage"};

// Standard base64 (with padding) of the file's SHA-512 digest.
std::string file_sha512_base64(const std::filesystem::path& path);

// "2026-12-17T09:30:00.123456+00:00"
std::string release_date_text(std::chrono::sys_time<std::chrono::microseconds> when);

std::string autoupdate_manifest_text(std::string_view semantic_version, const std::filesystem::path& package,
                                     std::chrono::sys_time<std::chrono::microseconds> release_date);

}  // namespace drovanel::maint
