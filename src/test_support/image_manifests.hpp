#pragma once

// Manifest lists in the form Docker's manifest inspection prints them, for tests of the code that
// picks one platform's digest.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace drovanel::test {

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
