// The product version's rewrite in drovanel.toml, and the release channels' destinations.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/maint/release/project_version.hpp"
#include "cli/maint/release/release_channels.hpp"
#include "test_support/git_repo.hpp"

namespace drovanel::maint {
namespace {

TEST(ProjectVersion, RewritesOnlyTheProjectVersionValue) {
    struct Case {
        std::string name;
        std::string manifest;
        std::string rewritten;  // empty: refused
    };
    const std::vector<Case> cases{
        {"comments and layout stay",
         "# The product\n[project]\nname = \"drovanel\"\n  version   =  \"1.4.0\"   # bumped by releases\n",
         "# The product\n[project]\nname = \"drovanel\"\n  version   =  \"1.5.0rc1\"   # bumped by "
         "releases\n"},
        {"other tables' versions are left alone",
         "[tool.x]\nversion = \"7\"\n\n[project] # ours\nversion = \"1.4.0\"\n[other]\nversion = \"8\"",
         "[tool.x]\nversion = \"7\"\n\n[project] # ours\nversion = \"1.5.0rc1\"\n[other]\nversion = \"8\""},
        {"no [project] version", "[tool.x]\nversion = \"7\"\n", ""},
        {"a multi-line string", "[project]\nversion = \"\"\"1.4.0\"\"\"\n", ""},
        {"an escape in the value", "[project]\nversion = \"1.4\\u002e0\"\n", ""},
        {"a look-alike key", "[project]\nversions = \"1\"\nversion = \"1.4.0\"\n",
         "[project]\nversions = \"1\"\nversion = \"1.5.0rc1\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rewritten.empty()) {
            EXPECT_THROW(with_project_version(c.manifest, "1.5.0rc1"), ProjectManifestError);
        } else {
            EXPECT_EQ(with_project_version(c.manifest, "1.5.0rc1"), c.rewritten);
        }
    }
}

TEST(ReleaseChannels, UploadToTheirBucketAndKeyWithTheExtension) {
    const test::ScopedEnvironment environment{{"S3_BUCKET_RELEASES", "rel"},
                                              {"S3_BUCKET_CHANNELS", "chan"},
                                              {"AWS_ENDPOINT_URL", "http://127.0.0.1:9"}};
    struct Case {
        std::string channel;
        FileExtension extension;
        std::string destination;
    };
    const std::vector<Case> cases{
        {"latest", FileExtension::DMG, "s3://rel/drovanel-1.4.0.dmg"},
        {"stable", FileExtension::TARGZ, "s3://chan/drovanel.tar.gz"},
        {"internal", FileExtension::DMG, "s3://chan/internal/drovanel.dmg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        EXPECT_EQ(upload_command("/d/Drovanel.dmg", channel_named(c.channel), "1.4.0", c.extension),
                  (std::vector<std::string>{"aws", "s3", "cp", "/d/Drovanel.dmg", c.destination,
                                            "--endpoint-url", "http://127.0.0.1:9"}));
    }
    EXPECT_THROW(channel_named("beta"), ReleaseChannelError);
}

}  // namespace
}  // namespace drovanel::maint
