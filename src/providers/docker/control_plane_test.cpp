#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/utils/sequences.hpp"
#include "providers/docker/control_plane_manifest.hpp"
#include "providers/docker/image_tarball.hpp"
#include "test_support/image_manifests.hpp"

namespace drovanel {
namespace {

using test::manifest_entry;
using test::manifest_list;

using test::kAmd64Digest;
using test::kArm64Digest;

TEST(ControlPlaneManifest, ExactlyOneEntryOfTheArchitectureGivesTheDigest) {
    const struct {
        const char* name;
        std::string manifest;
        std::optional<std::string> expected;  // none: "Expected exactly one value"
    } rows[] = {
        {"one per architecture",
         manifest_list({manifest_entry("amd64", kAmd64Digest), manifest_entry("arm64", kArm64Digest)}),
         std::string(kAmd64Digest)},
        {"entries without a platform are passed over",
         manifest_list(
             {R"({"digest":"sha256:cc","annotations":{"x":"y"}})", manifest_entry("amd64", kAmd64Digest)}),
         std::string(kAmd64Digest)},
        {"the part after the last sha256:", manifest_list({manifest_entry("amd64", "sha256:dd")}), "dd"},
        {"none for the architecture", manifest_list({manifest_entry("arm64", kArm64Digest)}), std::nullopt},
        {"no entries at all", manifest_list({}), std::nullopt},
        {"two for the architecture",
         manifest_list({manifest_entry("amd64", kAmd64Digest), manifest_entry("amd64", kArm64Digest)}),
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.expected) {
            EXPECT_EQ(control_plane_manifest_digest(row.manifest, "amd64"), *row.expected);
        } else {
            EXPECT_THAT([&] { control_plane_manifest_digest(row.manifest, "amd64"); },
                        ::testing::ThrowsMessage<TelvoItertoolsValueError>(
                            ::testing::StartsWith("Expected exactly one value")));
        }
    }
}

TEST(ControlPlaneManifest, MalformedManifestsAreRefusedClearly) {
    for (const char* text :
         {"", "{", "[]", R"({"manifests": {}})", R"({"manifests": [1]})",
          R"({"manifests": [{"platform": {"architecture": "amd64"}}]})",
          R"({"manifests": [{"digest": "md5:ab", "platform": {"architecture": "amd64"}}]})",
          R"({"manifests": [{"digest": "sha256:", "platform": {"architecture": "amd64"}}]})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(control_plane_manifest_digest(text, "amd64"), ValueError);
    }
}

TEST(DockerLoadOutput, LoadedNamesInOrder) {
    const struct {
        const char* output;
        std::vector<std::string> expected;
    } rows[] = {
        {"Loaded image: team/base:1.2\n", {"team/base:1.2"}},
        {"Loaded image ID: sha256:ab12\r\n", {"sha256:ab12"}},
        {"noise\nLoaded image: a:1\nLoaded image: b:2", {"a:1", "b:2"}},
        {"", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.output);
        EXPECT_EQ(image_tarball_detail::loaded_image_names(row.output), row.expected);
    }
}

}  // namespace
}  // namespace drovanel
