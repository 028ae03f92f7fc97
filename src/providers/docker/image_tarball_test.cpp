#include "providers/docker/image_tarball.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/log_capture.hpp"

namespace drovanel {
namespace {

TEST(ImageTarball, DigestIsTheHexRunAfterTheFirstSha256ThatHasOne) {
    const struct {
        const char* reference;
        const char* digest;  // null: refused
    } rows[] = {
        {"team/base:1.2@sha256:ab12", "ab12"},
        {"registry.invalid:5000/a/b@sha256:0123456789abcdef", "0123456789abcdef"},
        {"x@sha256:ZZ@sha256:beef", "beef"},
        {"x@sha256:abcDEF", "abc"},
        {"team/base:1.2", nullptr},
        {"team/base@sha256:", nullptr},
        {"team/base@SHA256:ab12", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reference);
        if (row.digest != nullptr) {
            EXPECT_EQ(extract_image_digest(row.reference), row.digest);
        } else {
            EXPECT_THAT([&] { extract_image_digest(row.reference); },
                        ::testing::ThrowsMessage<ValueError>(
                            std::string("No SHA256 hash found in image URL: ") + row.reference));
        }
    }
}

TEST(ImageTarball, SafeNamesKeepSlashesAndReplaceTheRest) {
    EXPECT_EQ(docker_image_url_to_s3_safe_name("team/base:1.2@sha256:ab12", "arm64"),
              "team/base-1.2-sha256-ab12_arm64");
    EXPECT_EQ(docker_image_url_to_s3_safe_name("reg.invalid:5000/a_b/c.d@sha256:00", "amd64"),
              "reg.invalid-5000/a_b/c.d-sha256-00_amd64");
    EXPECT_EQ(docker_image_url_to_s3_safe_name("a b+c~é", "amd64"), "a-b-c--_amd64");
}

TEST(ImageTarball, ArchitecturesMapToTheTwoPublishedOnes) {
    const struct {
        const char* reported;
        const char* platform;
    } rows[] = {{"x86_64", "amd64"}, {"amd64", "amd64"},   {"aarch64", "arm64"},
                {"arm64", "arm64"},  {"riscv64", "amd64"}, {"", "amd64"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reported);
        EXPECT_EQ(normalize_platform_architecture(row.reported), row.platform);
    }
    test::LogCapture logs;
    normalize_platform_architecture("riscv64");
    EXPECT_THAT(logs.messages(), ::testing::Contains("Unknown architecture riscv64, defaulting to amd64"));
}

}  // namespace
}  // namespace drovanel
