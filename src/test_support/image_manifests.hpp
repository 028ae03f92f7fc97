#pragma once

// Published images for tests: manifest lists in the form Docker's manifest inspection prints them,
// digests, and the SHA-256 published beside a tarball.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace drovanel::test {

inline constexpr std::string_view kAmd64Digest =
    "aaaa000000000000000000000000000000000000000000000000000000000001";
inline constexpr std::string_view kArm64Digest =
    "bbbb000000000000000000000000000000000000000000000000000000000002";

// The SHA-256 of the bytes in hexadecimal.
inline std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// One entry of a manifest list; `digest` without "sha256:".
inline std::string manifest_entry(std::string_view architecture, std::string_view digest) {
    return fmt::format(R"({{"mediaType":"application/vnd.oci.image.manifest.v1+json","size":1,)"
                       R"("digest":"sha256:{}","platform":{{"architecture":"{}","os":"linux"}}}})",
                       digest, architecture);
}

inline std::string manifest_list(const std::vector<std::string>& entries) {
    std::string joined;
    for (const auto& item : entries) joined += (joined.empty() ? "" : ",") + item;
    return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)" +
           joined + "]}\n";
}

}  // namespace drovanel::test
