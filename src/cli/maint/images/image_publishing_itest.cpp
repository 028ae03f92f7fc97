// `drovanel_dev build-control-plane` and `publish-control-plane-and-default-dev-container-to-s3` as a
// maintainer runs them: the built program in a small fixture repository, building on the tests'
// engine through the buildx stand-in (tools/fakes), pushing to a real registry and uploading to a real
// object store, both on loopback; what it published is then fetched back by the program's own
// download path.

#include <algorithm>
#include <filesystem>
#include <functional>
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
#include "cli/maint/images/object_storage.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/http/download.hpp"
#include "core/http/http_client.hpp"
#include "core/processes/running_process.hpp"
#include "core/utils/constants.hpp"
#include "core/utils/process_env.hpp"
#include "providers/docker/container_setup.hpp"
#include "providers/docker/control_plane.hpp"
#include "providers/docker/control_plane_manifest.hpp"
#include "providers/docker/image_tarball.hpp"
#include "test_support/control_plane.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_test_environment.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_stand_in.hpp"
#include "test_support/image_registry.hpp"
#include "test_support/object_store.hpp"
#include "test_support/temp_dir.hpp"

extern char** environ;

namespace drovanel::maint {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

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

    // The program's environment: this suite's registry prefix and store, the test's Docker
    // configuration, `variables` last.
    ProcessEnv environment(const std::map<std::string, std::string>& variables = {}) const {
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
        return env;
    }

    FinishedProcess run(std::vector<std::string> arguments, const fs::path& folder,
                        const std::map<std::string, std::string>& variables = {}) {
        arguments.insert(arguments.begin(), DROVANEL_DEV_PROGRAM);
        return run_blocking(
            arguments,
            {.is_checked = false, .timeout = Seconds(300), .cwd = folder, .env = environment(variables)});
    }

    // The same small image from scratch: for the runs that never start it.
    void commit_tiny_recipe() {
        commit_recipe("FROM scratch\nARG _TELVO_BUILT_FROM_GIT_HASH\nCOPY Dockerfile.base_nix /recipe-" +
                      test::unique_docker_name("tiny") + "\n");
    }

    void expect_pins_untouched() const {
        EXPECT_EQ(test::read_file(tag_file()), kOldTag);
        EXPECT_EQ(test::read_file(manifest_file()), kOldManifest);
    }

    // The objects published for the image's list, one per architecture (empty when none).
    std::vector<std::string> published_keys(const std::string& name) const {
        const std::string manifest = inspect(name);
        std::vector<std::string> keys;
        if (manifest.empty()) return keys;
        for (const std::string platform : {"arm64", "amd64"}) {
            const std::string key = image_tarball_key(
                name + "@sha256:" + control_plane_manifest_digest(manifest, platform), platform);
            if (head(key).first == 200 && head(key + ".sha256").first == 200) keys.push_back(key);
        }
        return keys;
    }

    std::vector<std::string> recorded(const std::string& file) const {
        std::vector<std::string> lines;
        std::istringstream text(fs::exists(folder_.path() / file) ? test::read_file(folder_.path() / file)
                                                                  : "");
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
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

TEST_F(PublishImages, RefusedRunsWriteNothing) {
    if (IsSkipped() || HasFatalFailure()) return;
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::function<fs::path()> arrange;  // returns where the program runs
        std::string error;
    };
    const std::vector<Case> cases{
        {"a dirty tree without --debug",
         {"build-control-plane", "--no-use-depot"},
         [&] {
             test::write_text(repo() / "unique", "changed\n");
             return repo();
         },
         "Git working directory is not clean. Please commit or stash changes first."},
        {"below the root",
         {"build-control-plane", "--no-use-depot"},
         [&] { return repo() / "drovanel"; },
         "This command must be run from the git repo root"},
        {"below the root, locally",
         {"build-control-plane-locally"},
         [&] { return repo() / "drovanel"; },
         "This command must be run from the git repo root"},
        {"Depot asked for but missing",
         {"build-control-plane"},
         [&] { return repo(); },
         "The Depot command-line tool is not installed; run with --no-use-depot"},
        {"Depot asked for but missing, locally",
         {"build-control-plane-locally", "--use-depot"},
         [&] { return repo(); },
         "The Depot command-line tool is not installed; run with --no-use-depot"},
        {"a recipe that fails",
         {"build-control-plane", "--no-use-depot"},
         [&] {
             commit_recipe("FROM scratch\nCOPY missing-file /telvo/\n");
             return repo();
         },
         "Docker build failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::git(repo(), {"reset", "-q", "--hard"});
        test::git(repo(), {"clean", "-qfdx"});
        const FinishedProcess result = run(c.arguments, c.arrange());
        EXPECT_EQ(result.returncode, 1);
        EXPECT_THAT(result.stderr, HasSubstr(c.error));
        expect_pins_untouched();
        EXPECT_FALSE(fs::exists(repo() / kResourcesFolder / CONTROL_PLANE_LOCAL_TAG_PATH));
        EXPECT_EQ(inspect(image()), "");
        if (c.error != "Docker build failed") {
            EXPECT_FALSE(fs::exists(repo() / kControlPlaneContext / "build"));
            EXPECT_THAT(recorded("buildx-record"), ::testing::IsEmpty());
        }
    }
}

TEST_F(PublishImages, AStorageFailureIsTheRunsErrorAndNothingIsPinned) {
    if (IsSkipped() || HasFatalFailure()) return;
    commit_tiny_recipe();
    // A bucket server that stores the first upload and is gone for everything after it: one
    // architecture's tarball published, the other's and every checksum not.
    test::HttpStandIn vanishing;
    vanishing.script({.status = 200});
    vanishing.set_default_answer({.is_closed = true});
    struct Case {
        std::string name;
        std::map<std::string, std::string> variables;
        std::string error;
    };
    const std::vector<Case> cases{
        {"a key the store does not know",
         {{"AWS_ACCESS_KEY_ID", "NOBODY"}},
         "InvalidAccessKeyId: The AWS Access Key Id you provided does not exist in our records."},
        {"the server gone after the first tarball",
         {{"AWS_ENDPOINT_URL_S3", vanishing.base_url()}},
         "Empty reply from server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FinishedProcess result = run({"build-control-plane", "--no-use-depot"}, repo(), c.variables);
        EXPECT_EQ(result.returncode, 1);
        EXPECT_THAT(result.stderr, HasSubstr(c.error));
        EXPECT_NE(inspect(image()), "");
        EXPECT_THAT(published_keys(image()), ::testing::IsEmpty());
        expect_pins_untouched();
    }
    const std::vector<test::StandInRequest> requests = vanishing.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_THAT(requests[0].target, ::testing::EndsWith(".tar"));
}

TEST_F(PublishImages, DebugBuildOfADirtyTreeWithDepotPinsTheDirtyTag) {
    if (IsSkipped() || HasFatalFailure()) return;
    commit_tiny_recipe();
    test::write_text(repo() / "unique", "changed, not committed\n");
    const FinishedProcess result =
        run({"build-control-plane", "--debug"}, repo(),
            {{"PATH", (folder_.path() / "depot-bin").string() + ":" + std::getenv("PATH")},
             {"DROVANEL_DEPOT_RECORD", (folder_.path() / "depot-record").string()}});
    ASSERT_EQ(result.returncode, 0) << result.stdout << result.stderr;
    const std::vector<std::string> depot = recorded("depot-record");
    ASSERT_FALSE(depot.empty());
    EXPECT_EQ(depot[0], "build");
    EXPECT_THAT(depot, ::testing::Contains("_TELVO_BUILT_FROM_GIT_HASH=" + commit_ + "-dirty"));
    EXPECT_EQ(std::vector<std::string>(depot.end() - 8, depot.end()),
              (std::vector<std::string>{"--platform", "linux/amd64,linux/arm64", "-t", image("-dirty"),
                                        "--push", "--save", std::string(kControlPlaneContext), ""}));
    EXPECT_EQ(published_keys(image("-dirty")).size(), 2U);
    EXPECT_EQ(test::read_file(tag_file()), commit_ + "-dirty\n");
    EXPECT_EQ(test::read_file(manifest_file()), pinned_manifest_text(inspect(image("-dirty"))));
}

TEST_F(PublishImages, WithoutUpdatingThePinsItPublishesAndLeavesThemByteForByte) {
    if (IsSkipped() || HasFatalFailure()) return;
    commit_tiny_recipe();
    const FinishedProcess result =
        run({"build-control-plane", "--no-use-depot", "--no-update-pinned-version"}, repo());
    ASSERT_EQ(result.returncode, 0) << result.stdout << result.stderr;
    EXPECT_EQ(published_keys(image()).size(), 2U);
    expect_pins_untouched();
    // The builder got the registry cache flags.
    EXPECT_THAT(recorded("buildx-record"),
                ::testing::IsSupersetOf(std::vector<std::string>{
                    "--cache-from=type=registry,ref=" + prefix() + "/drovnelbase_nix_buildcache:buildcache",
                    "BUILDKIT_INLINE_CACHE=1"}));
}

TEST_F(PublishImages, PublishingThePinsChecksEveryArchitectureBeforeAnyPull) {
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string digest = "sha256:" + std::string(64, 'a');
    test::write_text(tag_file(), commit_ + "\n");
    test::write_text(manifest_file(), R"({"manifests": [{"digest": ")" + digest +
                                          R"(", "platform": {"architecture": "arm64"}}, )"
                                          R"({"digest": ")" +
                                          digest +
                                          R"(", "platform": {"architecture": "amd64"}}, )"
                                          R"({"digest": ")" +
                                          digest +
                                          R"(", "platform": {"architecture": "amd64"}}]})"
                                          "\n");
    const FinishedProcess result = run({"publish-control-plane-and-default-dev-container-to-s3"}, repo());
    EXPECT_EQ(result.returncode, 1);
    EXPECT_THAT(result.stderr, HasSubstr("Expected exactly one value"));
    EXPECT_THAT(result.stderr, HasSubstr("amd64"));
    EXPECT_THAT(result.stdout + result.stderr, Not(HasSubstr("Processing control_plane image")));
}

// The control plane this repository ships: built from this checkout by build-control-plane (its base
// the one assembled from the host's packages, as the engine reaches no registry), published to the
// loopback registry and bucket, and fetched back through the program's own download path. A task
// container's sshd then starts from the /telvo that filled.
TEST_F(PublishImages, TheShippedControlPlaneOncePublishedAndFetchedBackServesATaskContainer) {
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path source = DROVANEL_SOURCE_DIR;
    std::istringstream bases(run_blocking({"docker", "images", "--format", "{{.Repository}}:{{.Tag}}",
                                           "drovanel-control-plane-base"})
                                 .stdout);
    std::string base;
    ASSERT_TRUE(std::getline(bases, base)) << "no assembled base: scripts/docker-engine.sh start makes it";
    // A checkout with work in progress publishes under "<commit>-dirty"; the pins stay as they are.
    const FinishedProcess published =
        run({"build-control-plane", "--no-use-depot", "--debug", "--no-update-pinned-version"}, source,
            {{"CONTROL_PLANE_BASE", base}});
    ASSERT_EQ(published.returncode, 0) << published.stdout << published.stderr;
    const std::string marker = "Processing control_plane image for amd64 platform: ";
    const std::string output = published.stdout + published.stderr;
    const auto at = output.find(marker);
    ASSERT_NE(at, std::string::npos) << output;
    const std::string reference =
        output.substr(at + marker.size(), output.find('\n', at) - at - marker.size());
    const std::string name = reference.substr(0, reference.find('@'));
    const std::string tag = name.substr(name.rfind(':') + 1);
    const std::string manifest = inspect(name);
    const std::string released = std::string(kControlPlaneRepository) + ":" + tag +
                                 "@sha256:" + control_plane_manifest_digest(manifest, "amd64");

    // The program downloads what the released repository names: the tarball and its checksum go
    // under those keys too, as a publish to that registry puts them.
    const StorageClient client{.access_key_id = std::string(test::kObjectStoreAccessKey),
                               .secret_access_key = std::string(test::kObjectStoreSecretKey),
                               .endpoint = store_->endpoint()};
    for (const std::string suffix : {"", ".sha256"}) {
        const fs::path copy = folder_.path() / ("object" + suffix);
        ASSERT_EQ(http::download_to_file(
                      {.url = store_->bucket_url() + image_tarball_key(reference, "amd64") + suffix}, copy),
                  200);
        upload_file(copy, image_tarball_key(released, "amd64") + suffix, std::string(test::kTestBucket),
                    client);
        fs::remove(copy);
    }
    test::write_text(folder_.path() / "tag.txt", tag + "\n");
    test::write_text(folder_.path() / "manifests.json", pinned_manifest_text(manifest));
    const ControlPlaneImageNameProvider pins{
        .control_plane_tag_path = folder_.path() / "tag.txt",
        .control_plane_local_tag_path = folder_.path() / "absent.txt",
        .control_plane_manifest_path = folder_.path() / "manifests.json"};
    const std::string task_image = test::unique_docker_name("drovanel-shipped-task") + ":t";
    const std::string prefix = test::unique_docker_name("drovanel-shipped") + "-";
    ConcurrencyGroup group("shipped_control_plane");
    group.run([&](ConcurrencyGroup& g) {
        const test::ScopedEnvironment cdn({{"IMAGE_CDN_BASE_URL", store_->bucket_url() + "images/"},
                                           {"DROVANEL_FOLDER", (folder_.path() / "data").string()}});
        fetch_control_plane_volume(g, pins);
        const std::string volume = pins.get_control_plane_volume_name(g);
        // The process-wide set-up is the tests' own; the task's container mounts the fetched volume.
        test::use_test_control_plane();
        const test::ScopedEnvironment mounted({{std::string(kControlPlaneVolumeEnvVar), volume}});
        try {
            const auto built = build_docker_environment(test::build_test_task_image(task_image), {}, g,
                                                        {.task_id = TaskID(), .environment_prefix = prefix});
            EXPECT_THAT(built.environment->run_process_to_completion({"pgrep", "-a", "sshd"}).stdout,
                        HasSubstr("/telvo/nix_bin/sshd"));
        } catch (...) {
            ADD_FAILURE() << "the task container did not come up: "
                          << exception_text(std::current_exception());
        }
        const std::string containers =
            run_blocking({"docker", "ps", "-aq", "--filter", "name=^/" + prefix}, {.is_checked = false})
                .stdout;
        std::vector<std::string> remove{"docker", "rm", "-f"};
        std::istringstream ids(containers);
        for (std::string id; ids >> id;) remove.push_back(id);
        if (remove.size() > 3) run_blocking(remove, {.is_checked = false});
        run_blocking({"docker", "image", "rm", "-f", task_image}, {.is_checked = false});
        run_blocking({"docker", "volume", "rm", "-f", volume}, {.is_checked = false});
    });
}

TEST_F(PublishImages, PinnedImagesArePublishedThenMovedBetweenEnginesAsFiles) {
    if (IsSkipped() || HasFatalFailure()) return;
    commit_tiny_recipe();
    ASSERT_EQ(run({"build-control-plane", "--no-use-depot"}, repo()).returncode, 0);
    test::git(repo(), {"commit", "-qam", "pins"});
    // The default development-container image, published for both platforms like the control plane.
    const std::string default_name = registry_->host() + "/drovanel-test/default:" + commit_.substr(0, 12);
    const FinishedProcess pushed = run_blocking(
        {"docker", "buildx", "build", "-f", std::string(kControlPlaneDockerfile), "--platform",
         "linux/amd64,linux/arm64", "--push", "-t", default_name, std::string(kControlPlaneContext)},
        {.is_checked = false, .timeout = Seconds(120), .cwd = repo(), .env = environment()});
    ASSERT_EQ(pushed.returncode, 0) << pushed.stderr;
    const http::Response list =
        http::send({.method = "HEAD",
                    .url = "http://" + registry_->host() + "/v2/drovanel-test/default/manifests/" +
                           commit_.substr(0, 12),
                    .headers = {{"Accept", "application/vnd.docker.distribution.manifest.list.v2+json"}}});
    std::string digest;
    for (const auto& [name, value] : list.headers) {
        if (name == "Docker-Content-Digest") digest = value;
    }
    ASSERT_THAT(digest, ::testing::StartsWith("sha256:"));
    const std::string default_image = default_name + "@" + digest;
    const std::map<std::string, std::string> settings{
        {"DEFAULT_DEVCONTAINER_IMAGE", default_image},
        {"PATH", (folder_.path() / "depot-bin").string() + ":" + std::getenv("PATH")},
        {"TMPDIR", folder_.path().string()},
        {"DROVANEL_FOLDER", (folder_.path() / "data").string()},
        {"IMAGE_CDN_BASE_URL", store_->bucket_url() + "images/"}};

    const FinishedProcess published =
        run({"publish-control-plane-and-default-dev-container-to-s3"}, repo(), settings);
    ASSERT_EQ(published.returncode, 0) << published.stdout << published.stderr;
    std::vector<std::string> processed;
    std::istringstream lines(published.stdout + published.stderr);
    for (std::string line; std::getline(lines, line);) {
        if (const auto at = line.find("Processing "); at != std::string::npos)
            processed.push_back(line.substr(at));
    }
    const std::string manifest = test::read_file(manifest_file());
    const auto pinned = [&](const std::string& platform) {
        return image() + "@sha256:" + control_plane_manifest_digest(manifest, platform);
    };
    EXPECT_EQ(processed, (std::vector<std::string>{
                             "Processing control_plane image for arm64 platform: " + pinned("arm64"),
                             "Processing control_plane image for amd64 platform: " + pinned("amd64"),
                             "Processing default_devcontainer image for arm64 platform: " + default_image,
                             "Processing default_devcontainer image for amd64 platform: " + default_image}));
    for (const auto& [reference, platform] :
         std::vector<std::pair<std::string, std::string>>{{pinned("arm64"), "arm64"},
                                                          {pinned("amd64"), "amd64"},
                                                          {default_image, "arm64"},
                                                          {default_image, "amd64"}})
        EXPECT_EQ(head(image_tarball_key(reference, platform)).first, 200) << reference << " " << platform;
    EXPECT_THAT(published.stdout + published.stderr, HasSubstr("Successfully published all images to S3!"));

    // Another machine: the default image comes from the bucket, the control plane is built here.
    commit_recipe("FROM " + test::test_base_image() +
                  "\nARG _TELVO_BUILT_FROM_GIT_HASH\nENV BUILT_FROM=$_TELVO_BUILT_FROM_GIT_HASH\n");
    const std::string local_image = "drovanelbase_nix:local_build_" + commit_;
    run_blocking({"docker", "image", "rm", "-f", default_image, pinned("arm64"), pinned("amd64")},
                 {.is_checked = false});
    const FinishedProcess fetched = run({"fetch-docker-data"}, repo(), settings);
    ASSERT_EQ(fetched.returncode, 0) << fetched.stdout << fetched.stderr;
    for (const std::string_view tarball : {kControlPlaneTransferTarball, kDefaultDevcontainerTransferTarball})
        EXPECT_TRUE(fs::is_regular_file(folder_.path() / tarball)) << tarball;

    run_blocking({"docker", "image", "rm", "-f", default_image, local_image}, {.is_checked = false});
    const FinishedProcess loaded = run({"load-docker-data"}, repo(), settings);
    ASSERT_EQ(loaded.returncode, 0) << loaded.stdout << loaded.stderr;
    EXPECT_EQ(run_blocking({"docker", "run", "--rm", local_image, "printenv", "BUILT_FROM"}).stdout,
              commit_ + "\n");
    EXPECT_EQ(run_blocking({"docker", "image", "inspect", default_image}, {.is_checked = false}).returncode,
              0);
    run_blocking({"docker", "image", "rm", "-f", local_image}, {.is_checked = false});

    // A link where a transfer tarball goes is refused, by both commands, and what it names is kept.
    test::write_text(folder_.path() / "elsewhere", "not a tarball\n");
    fs::remove(folder_.path() / kControlPlaneTransferTarball);
    fs::create_symlink(folder_.path() / "elsewhere", folder_.path() / kControlPlaneTransferTarball);
    for (const std::string command : {"fetch-docker-data", "load-docker-data"}) {
        const FinishedProcess refused = run({command}, repo(), settings);
        EXPECT_EQ(refused.returncode, 1) << command;
        EXPECT_THAT(refused.stderr, HasSubstr("is a symbolic link; refusing to use it")) << command;
    }
    EXPECT_EQ(test::read_file(folder_.path() / "elsewhere"), "not a tarball\n");
    EXPECT_EQ(run_blocking({"docker", "image", "inspect", local_image}, {.is_checked = false}).returncode, 1);
}

}  // namespace
}  // namespace drovanel::maint
