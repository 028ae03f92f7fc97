// The pure parts of building and publishing images: the builders' argument lists, the names of
// objects and images, the pinned manifest's text and the storage client's settings.

#include "cli/maint/images/image_publishing.hpp"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/maint/images/control_plane_build.hpp"
#include "cli/maint/images/object_storage.hpp"
#include "core/errors/errors.hpp"
#include "test_support/git_repo.hpp"

namespace drovanel::maint {
namespace {

using Arguments = std::vector<std::string>;

TEST(ControlPlaneBuildCommand, EachBuilderGetsItsOwnArgumentsInOrder) {
    const std::vector<std::pair<std::string, std::string>> build_args = {
        {"_TELVO_BUILT_FROM_GIT_HASH", "c0ffee"}, {"_TELVO_BUILT_ON_HOSTNAME", "box"}};
    const std::string image = "registry.example/team/drovanelbase_nix:c0ffee";
    const Arguments common = {"-f",          "drovanel/claude-container/Dockerfile.base_nix",
                              "--build-arg", "_TELVO_BUILT_FROM_GIT_HASH=c0ffee",
                              "--build-arg", "_TELVO_BUILT_ON_HOSTNAME=box"};
    const auto with = [&](Arguments head, const Arguments& tail) {
        head.insert(head.end(), common.begin(), common.end());
        head.insert(head.end(), tail.begin(), tail.end());
        head.emplace_back("drovanel/claude-container/");
        return head;
    };
    const struct {
        ImageBuilder builder;
        bool push;
        Arguments expected;
    } cases[] = {
        {ImageBuilder::DEPOT, true,
         with({"depot", "build"},
              {"--platform", "linux/amd64,linux/arm64", "-t", image, "--push", "--save"})},
        {ImageBuilder::BUILDX, true,
         with(
             {"docker", "buildx", "build"},
             {"--platform", "linux/amd64,linux/arm64", "-t", image, "--push", "--build-arg",
              "BUILDKIT_INLINE_CACHE=1",
              "--cache-to=type=registry,ref=registry.example/team/"
              "drovnelbase_nix_buildcache:buildcache,mode=max",
              "--cache-from=type=registry,ref=registry.example/team/drovnelbase_nix_buildcache:buildcache"})},
        {ImageBuilder::DEPOT, false, with({"depot", "build"}, {"-t", image, "--load"})},
        {ImageBuilder::BUILDX, false, with({"docker", "buildx", "build"}, {"-t", image, "--load"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.expected[0] << (c.push ? " push" : " load"));
        EXPECT_EQ(control_plane_build_command({.commit = "c0ffee", .image_name = image, .push = c.push},
                                              c.builder, build_args),
                  c.expected);
    }
}

TEST(PinnedManifest, IsTheInspectedDocumentOnOneLineInItsOwnKeyOrder) {
    const std::string inspected = R"({
   "schemaVersion": 2,
   "mediaType": "application/vnd.oci.image.index.v1+json",
   "manifests": [
      {
         "mediaType": "application/vnd.oci.image.manifest.v1+json",
         "size": 1234,
         "digest": "sha256:aa",
         "platform": {"architecture": "amd64", "os": "linux"}
      },
      {"digest": "sha256:bb", "platform": {"os": "unknown", "architecture": "unknown"}, "annotations": {}}
   ],
   "empty": [],
   "text": "caf\u00e9 \"quoted\""
}
)";
    EXPECT_EQ(
        pinned_manifest_text(inspected),
        R"({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.index.v1+json", "manifests": [)"
        R"({"mediaType": "application/vnd.oci.image.manifest.v1+json", "size": 1234, "digest": "sha256:aa", )"
        R"("platform": {"architecture": "amd64", "os": "linux"}}, {"digest": "sha256:bb", "platform": )"
        R"({"os": "unknown", "architecture": "unknown"}, "annotations": {}}], "empty": [], )"
        R"("text": "caf\u00e9 \"quoted\""})"
        "\n");
    EXPECT_THROW(pinned_manifest_text("no manifest for this image"), ValueError);
}

TEST(ImageNames, TarballKeysAndTheRegistryPrefix) {
    EXPECT_EQ(image_tarball_key("name:1.0@sha256:ab", "amd64"), "images/name-1.0-sha256-ab_amd64.tar");
    {
        const test::ScopedEnvironment unset{{std::string(kControlPlaneRegistryVariable), ""}};
        // The same place the program pulls its control plane from.
        EXPECT_EQ(control_plane_registry_prefix() + std::string(kControlPlaneImageName) + "abc",
                  "registry.drovanel.dev/drovanel/drovanelbase_nix:abc");
    }
    const test::ScopedEnvironment set{{std::string(kControlPlaneRegistryVariable), "127.0.0.1:5000/test"}};
    EXPECT_EQ(control_plane_registry_prefix(), "127.0.0.1:5000/test");
    {
        // The bucket behind the host the program downloads images from.
        const test::ScopedEnvironment unset{{std::string(kImageBucketVariable), ""}};
        EXPECT_EQ(image_bucket(), "downloads.drovanel.dev");
    }
    const test::ScopedEnvironment bucket{{std::string(kImageBucketVariable), "elsewhere"}};
    EXPECT_EQ(image_bucket(), "elsewhere");
}

TEST(ObjectStorage, ContentTypeFollowsTheExtension) {
    const struct {
        const char* path;
        const char* type;
    } cases[] = {{"/tmp/x/docker_save.tar", "application/x-tar"},
                 {"a.json", "application/json"},
                 {"docker_save.tar.sha256", ""},
                 {"no-extension", ""}};
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(ObjectStorage, ClientSettingsComeFromTheEnvironment) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> variables;
        std::string region;
        std::string url;  // of key "images/a b.tar" in bucket "bucket"
    } cases[] = {
        {"defaults", {}, "us-west-2", "https://bucket.s3.us-west-2.amazonaws.com/images/a%20b.tar"},
        {"AWS_REGION before AWS_DEFAULT_REGION",
         {{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "eu-central-1"}},
         "eu-west-1",
         "https://bucket.s3.eu-west-1.amazonaws.com/images/a%20b.tar"},
        {"AWS_DEFAULT_REGION",
         {{"AWS_DEFAULT_REGION", "eu-central-1"}},
         "eu-central-1",
         "https://bucket.s3.eu-central-1.amazonaws.com/images/a%20b.tar"},
        {"an endpoint: path-style",
         {{"AWS_ENDPOINT_URL", "http://127.0.0.1:9000/"}},
         "us-west-2",
         "http://127.0.0.1:9000/bucket/images/a%20b.tar"},
        {"the S3 endpoint before the general one",
         {{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9001"}, {"AWS_ENDPOINT_URL", "http://127.0.0.1:9000"}},
         "us-west-2",
         "http://127.0.0.1:9001/bucket/images/a%20b.tar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empty counts as unset.
        std::map<std::string, std::string> variables = {
            {"AWS_ACCESS_KEY_ID", "key"}, {"AWS_SECRET_ACCESS_KEY", "secret"}, {"AWS_SESSION_TOKEN", ""},
            {"AWS_REGION", ""},           {"AWS_DEFAULT_REGION", ""},          {"AWS_ENDPOINT_URL_S3", ""},
            {"AWS_ENDPOINT_URL", ""}};
        for (const auto& [name, value] : c.variables) variables[name] = value;
        const test::ScopedEnvironment environment(variables);
        const StorageClient client = StorageClient::from_environment();
        EXPECT_EQ(client.region, c.region);
        EXPECT_EQ(client.object_url("bucket", "images/a b.tar"), c.url);
    }
    const test::ScopedEnvironment no_secret{{"AWS_ACCESS_KEY_ID", "key"}, {"AWS_SECRET_ACCESS_KEY", ""}};
    EXPECT_THROW(StorageClient::from_environment(), StorageError);
}

}  // namespace
}  // namespace drovanel::maint
