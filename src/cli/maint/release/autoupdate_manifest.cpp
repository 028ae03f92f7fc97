#include "cli/maint/release/autoupdate_manifest.hpp"

#include <array>
#include <fstream>
#include <memory>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/errors/errors.hpp"

namespace drovanel::maint {

std::string file_sha512_base64(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ExpectedError(fmt::format("Cannot read {}", path.string()));
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1)
        throw Error("SHA-512 is unavailable");
    std::array<char, 1 << 16> buffer{};
    while (in) {
        in.read(buffer.data(), buffer.size());
        if (in.gcount() > 0) EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) throw ExpectedError(fmt::format("Cannot read {}", path.string()));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &size);
    std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest.data(),
                                       static_cast<int>(size));
    encoded.resize(static_cast<size_t>(length));
    return encoded;
}

std::string release_date_text(std::chrono::sys_time<std::chrono::microseconds> when) {
    // fmt prints no fraction for %S here: the microseconds are written out themselves.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}+00:00", seconds, (when - seconds).count());
}

std::string autoupdate_manifest_text(std::string_view semantic_version, const std::filesystem::path& package,
                                     std::chrono::sys_time<std::chrono::microseconds> release_date) {
    return fmt::format("version: {}\nfiles:\n  - url: {}\n    sha512: {}\n    size: {}\nreleaseDate: {}\n",
                       semantic_version, package.filename().string(), file_sha512_base64(package),
                       std::filesystem::file_size(package), release_date_text(release_date));
}

}  // namespace drovanel::maint
