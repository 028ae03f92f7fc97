// `drovanel_dev build-control-plane` and `publish-control-plane-and-default-dev-container-to-s3` as a
// maintainer runs them: the built program in a small fixture repository, building on the tests'
// engine through the buildx stand-in (tools/fakes), pushing to a real registry and uploading to a real
// object store, both on loopback; what it published is then fetched back by the program's own
// download path.

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/maint/images/control_plane_build.hpp"
#include "cli/maint/images/image_publishing.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/http/http_client.hpp"
#include "core/processes/running_process.hpp"
#include "core/utils/constants.hpp"
#include "core/utils/process_env.hpp"
#include "providers/docker/control_plane_manifest.hpp"
#include "providers/docker/image_tarball.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/image_registry.hpp"
#include "test_support/object_store.hpp"
#include "test_support/temp_dir.hpp"

extern char** environ;

namespace drovanel::maint {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const fs::path kFakes = fs::path(DROVANEL_SOURCE_DIR) / "tools" / "fakes";
const std::string kOldTag = "0123456789abcdef0123456789abcdef01234567\n";
const std::string kOldManifest = R"({"manifests": []})"
                                 "\n";

class PublishImages : public test::DockerEngineTest {
  protected:
    static void SetUpTestSuite() {
        test::isolate_git_config();
        missing_ = test::missing_image_registry_part();
        if (!missing_) missing_ = test::missing_object_store_part();
        if (missing_) return;
        registry_ = std::make_unique<test::ImageRegistry>();
        registry_->start();
        store_ = std::make_unique<test::ObjectStore>();
        store_->start();
    }
    static void TearDownTestSuite() {
        registry_.reset();
        store_.reset();
    }

    void SetUp() override {
        test::DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (missing_) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string_view(ci) == "true") FAIL() << *missing_;
            GTEST_SKIP() << *missing_;
        }
        // A Docker configuration of its own: the buildx stand-in as it is in this tree, and the
        // manifest lists `docker manifest create` keeps there.
        fs::create_directories(folder_.path() / "docker-config" / "cli-plugins");
        fs::create_symlink(kFakes / "docker-buildx",
                           folder_.path() / "docker-config" / "cli-plugins" / "docker-buildx");
        fs::create_directories(folder_.path() / "depot-bin");
        fs::create_symlink(kFakes / "depot", folder_.path() / "depot-bin" / "depot");

        test::init_repo(repo());
        test::write_text(repo() / ".gitignore",
                         "/drovanel/claude-container/build/\n/resources/primitives/hashes/"
                         "control_plane_local_tag.txt\n");
        // A commit of its own per test: the image's tag is made of it.
        test::write_text(repo() / "unique", test::unique_docker_name("publish-images") + "\n");
        test::write_text(repo() / kControlPlanePrepareScript, "set -e\nmkdir -p \"$1\"\n");
        test::write_text(repo() / "CMakeLists.txt", "project(fixture)\n");
        // The pins of an earlier release, kept under version control as in the real repository.
        test::write_text(tag_file(), kOldTag);
        test::write_text(manifest_file(), kOldManifest);
        for (const std::string_view subproject : CONTROL_PLANE_REQUIRED_SUBPROJECTS)
            test::write_text(repo() / subproject / "package.json", "{}\n");
        commit_recipe("FROM " + test::test_base_image() +
                      "\nARG _TELVO_BUILT_FROM_GIT_HASH\nENV BUILT_FROM=$_TELVO_BUILT_FROM_GIT_HASH\n");
    }

    void TearDown() override {
        if (registry_ == nullptr) return;
        // Whatever the engine pulled from this suite's registry.
        const FinishedProcess listed = run_blocking({"docker", "images", "--digests", "--format",
                                                     "{{.Repository}}@{{.Digest}} {{.Repository}}:{{.Tag}}"},
                                                    {.is_checked = false});
        std::vector<std::string> names{"docker", "image", "rm", "-f"};
        std::istringstream lines(listed.stdout);
        for (std::string name; lines >> name;) {
            if (name.starts_with(registry_->host()) && !name.ends_with("<none>")) names.push_back(name);
        }
        if (names.size() > 4) run_blocking(names, {.is_checked = false});
    }

    void commit_recipe(const std::string& recipe) {
        test::write_text(repo() / kControlPlaneDockerfile, recipe);
        test::git(repo(), {"add", "."});
        test::git(repo(), {"commit", "-qm", "recipe"});
        commit_ = test::git_line(repo(), {"rev-parse", "HEAD"});
    }

    FinishedProcess run(std::vector<std::string> arguments, const fs::path& folder,
                        const std::map<std::string, std::string>& variables = {}) {
        ProcessEnv env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            env.emplace(text.substr(0, text.find('=')), text.substr(text.find('=') + 1));
        }
        env["DOCKER_CONFIG"] = (folder_.path() / "docker-config").string();
        env["DROVANEL_CONTROL_PLANE_REGISTRY"] = prefix();
        env["DROVANEL_BUILDX_RECORD"] = (folder_.path() / "buildx-record").string();
        for (const auto& [name, value] : store_->environment()) env[name] = value;
        for (const auto& [name, value] : variables) env[name] = value;
        arguments.insert(arguments.begin(), DROVANEL_DEV_PROGRAM);
        return run_blocking(arguments,
                            {.is_checked = false, .timeout = Seconds(300), .cwd = folder, .env = env});
    }

    std::string prefix() const { return registry_->host() + "/drovanel-test"; }
    std::string image(const std::string& suffix = "") const {
        return prefix() + std::string(kControlPlaneImageName) + commit_ + suffix;
    }
    fs::path repo() const { return folder_.path() / "repo"; }
    fs::path tag_file() const { return repo() / kResourcesFolder / CONTROL_PLANE_TAG_PATH; }
    fs::path manifest_file() const { return repo() / kResourcesFolder / CONTROL_PLANE_MANIFEST_PATH; }

    // The manifest list the registry holds for `name`; empty when it holds none.
    static std::string inspect(const std::string& name) {
        const FinishedProcess inspected =
            run_blocking({"docker", "manifest", "inspect", "--insecure", name}, {.is_checked = false});
        return inspected.returncode == 0 ? inspected.stdout : "";
    }

    // The status and content type of an object, read back with HEAD.
    static std::pair<long, std::string> head(const std::string& key) {
        const http::Response response = http::send({.method = "HEAD", .url = store_->bucket_url() + key});
        for (const auto& [name, value] : response.headers) {
            if (name == "Content-Type" || name == "content-type") return {response.status, value};
        }
        return {response.status, ""};
    }

    static std::string object(const std::string& key) {
        return http::send({.url = store_->bucket_url() + key}).body;
    }

    static inline std::optional<std::string> missing_;
    static inline std::unique_ptr<test::ImageRegistry> registry_;
    static inline std::unique_ptr<test::ObjectStore> store_;
    test::TempDir folder_;
    std::string commit_;
};

TEST_F(PublishImages, BuildControlPlanePushesPublishesBothTarballsAndPinsThem) {
    if (IsSkipped() || HasFatalFailure()) return;
    const FinishedProcess result = run({"build-control-plane", "--no-use-depot"}, repo());
    ASSERT_EQ(result.returncode, 0) << result.stdout << result.stderr;
    EXPECT_THAT(result.stdout + result.stderr,
                HasSubstr("Successfully published control plane image to S3!"));

    const std::string manifest = inspect(image());
    ASSERT_FALSE(manifest.empty());
    std::map<std::string, std::string> references;
    for (const std::string platform : {"amd64", "arm64"}) {
        SCOPED_TRACE(platform);
        const std::string reference =
            image() + "@sha256:" + control_plane_manifest_digest(manifest, platform);
        references[platform] = reference;
        const std::string key = image_tarball_key(reference, platform);
        EXPECT_THAT(key, HasSubstr("_" + platform + ".tar"));
        EXPECT_EQ(head(key), std::make_pair(200L, std::string("application/x-tar")));
        // As sha256sum writes it; the download below checks the digest itself.
        EXPECT_THAT(object(key + ".sha256"),
                    MatchesRegex("[0-9a-f]{64}  " + fs::path(key).filename().string() + "\n"));
    }
    EXPECT_NE(references["amd64"], references["arm64"]);
    EXPECT_EQ(test::read_file(tag_file()), commit_ + "\n");
    EXPECT_EQ(test::read_file(manifest_file()), pinned_manifest_text(manifest));
    EXPECT_EQ(test::git(repo(), {"status", "--porcelain", "--", "resources"}),
              " M resources/primitives/hashes/control_plane_manifests.json\n M "
              "resources/primitives/hashes/control_plane_tag.txt\n");

    // What the program itself downloads: the amd64 tarball, checked against its checksum and loaded.
    run_blocking({"docker", "image", "rm", "-f", references["amd64"], references["arm64"]},
                 {.is_checked = false});
    ConcurrencyGroup group("publish_images_itest");
    group.run([&](ConcurrencyGroup& g) {
        const test::TempDir data;
        const std::string loaded = fetch_image_from_cdn(
            references["amd64"], ImagePurpose::CONTROL_PLANE, g,
            {.data_folder = data.path(),
             .source = {.cdn_base_url = store_->bucket_url() + "images/", .platform = "amd64"}});
        EXPECT_EQ(run_blocking({"docker", "run", "--rm", loaded, "printenv", "BUILT_FROM"}).stdout,
                  commit_ + "\n");
    });
}

}  // namespace
}  // namespace drovanel::maint
