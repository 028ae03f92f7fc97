#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "core/processes/process_errors.hpp"
#include "interfaces/environments/environment_errors.hpp"
#include "providers/docker/control_plane.hpp"
#include "providers/docker/control_plane_manifest.hpp"
#include "providers/docker/image_tarball.hpp"
#include "test_support/control_plane.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_stand_in.hpp"
#include "test_support/image_manifests.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace {

using test::manifest_entry;
using test::manifest_list;
using test::sha256_hex;

using test::kAmd64Digest;
using test::kArm64Digest;

std::string strip_id(const std::string& text) {
    return text.substr(0, text.find_last_not_of("\n") + 1);
}

class ControlPlaneNames : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv(std::string(kControlPlaneVolumeEnvVar).c_str());
        group_.enter();
    }
    void TearDown() override { group_.exit(); }

    void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

    ControlPlaneImageNameProvider names() const {
        return {.control_plane_tag_path = dir_.path() / "control_plane_tag.txt",
                .control_plane_local_tag_path = dir_.path() / "control_plane_local_tag.txt",
                .control_plane_manifest_path = dir_.path() / "control_plane_manifests.json"};
    }

    test::TempDir dir_;
    ConcurrencyGroup group_{"control_plane_test"};
};

TEST_F(ControlPlaneNames, TagFilesDecideTheModeAndTheImageName) {
    const std::string architecture = get_platform_architecture(group_);
    const std::string digest(architecture == "arm64" ? kArm64Digest : kAmd64Digest);
    write(names().control_plane_tag_path, "  0a1b2c3d-dirty\n");
    write(names().control_plane_manifest_path,
          manifest_list({manifest_entry("amd64", kAmd64Digest), manifest_entry("arm64", kArm64Digest)}));
    const std::string published =
        "registry.drovanel.dev/drovanel/drovanelbase_nix:0a1b2c3d-dirty@sha256:" + digest;

    auto published_only = names();
    EXPECT_EQ(published_only.determine_current_run_mode(), ControlPlaneRunMode::TAGGED_RELEASE);
    EXPECT_EQ(published_only.determine_control_plane_image_name(group_), published);
    EXPECT_EQ(published_only.get_control_plane_volume_name(group_),
              "telvo_control_plane_0a1b2c3d-dirty_" + digest);
    EXPECT_THAT(get_control_plane_volume_docker_args(group_, published_only),
                ::testing::ElementsAre("-v", "telvo_control_plane_0a1b2c3d-dirty_" + digest + ":/telvo:ro"));

    write(names().control_plane_local_tag_path, "feed5\n");
    EXPECT_EQ(names().determine_current_run_mode(), ControlPlaneRunMode::LOCALLY_BUILT);
    EXPECT_EQ(names().get_control_plane_git_commit_hash(), "feed5");
    EXPECT_EQ(names().determine_control_plane_image_name(group_), "drovanelbase_nix:local_build_feed5");

    // A forced mode wins over the files.
    auto forced = names();
    forced.predetermined_run_mode = ControlPlaneRunMode::TAGGED_RELEASE;
    EXPECT_EQ(forced.determine_current_run_mode(), ControlPlaneRunMode::TAGGED_RELEASE);
    EXPECT_EQ(forced.determine_control_plane_image_name(group_), published);
    std::filesystem::remove(names().control_plane_local_tag_path);
    forced.predetermined_run_mode = ControlPlaneRunMode::LOCALLY_BUILT;
    EXPECT_THROW(forced.get_control_plane_git_commit_hash(), FileNotFoundError);
}

TEST_F(ControlPlaneNames, AMissingTagFileFailsEveryName) {
    write(names().control_plane_manifest_path, manifest_list({manifest_entry("amd64", kAmd64Digest)}));
    EXPECT_THROW(names().determine_control_plane_image_name(group_), FileNotFoundError);
    EXPECT_THROW(names().get_control_plane_volume_name(group_), FileNotFoundError);
}

TEST_F(ControlPlaneNames, TheVolumeVariableNamesTheVolumeButNeverAHostPath) {
    // No tag or manifest file exists: a set variable needs none.
    {
        test::ScopedEnvironment volume({{std::string(kControlPlaneVolumeEnvVar), "ci_control_plane.v2"}});
        EXPECT_EQ(names().get_control_plane_volume_name(group_), "ci_control_plane.v2");
        EXPECT_THAT(get_control_plane_volume_docker_args(group_, names()),
                    ::testing::ElementsAre("-v", "ci_control_plane.v2:/telvo:ro"));
    }
    {
        test::ScopedEnvironment empty({{std::string(kControlPlaneVolumeEnvVar), ""}});
        EXPECT_THROW(names().get_control_plane_volume_name(group_), FileNotFoundError);
    }
    for (const char* value :
         {"/etc", "./data", "../up", "vol:/telvo", "-v", "name with blank", "x;rm -rf /", ".hidden"}) {
        SCOPED_TRACE(value);
        test::ScopedEnvironment volume({{std::string(kControlPlaneVolumeEnvVar), value}});
        EXPECT_THROW(names().get_control_plane_volume_name(group_), ValueError);
    }
}

TEST_F(ControlPlaneNames, ATagThatWouldMakeAHostPathIsRefused) {
    write(names().control_plane_tag_path, "x/../../etc\n");
    write(names().control_plane_manifest_path,
          manifest_list({manifest_entry("amd64", kAmd64Digest), manifest_entry("arm64", kArm64Digest)}));
    EXPECT_THROW(names().get_control_plane_volume_name(group_), ValueError);
}

TEST_F(ControlPlaneNames, TheShippedResourcesNameOnePublishedImagePerArchitecture) {
    // The published image, whatever a local build (scripts/run.sh) left beside it.
    const ControlPlaneImageNameProvider shipped{.predetermined_run_mode =
                                                    ControlPlaneRunMode::TAGGED_RELEASE};
    ASSERT_TRUE(std::filesystem::is_regular_file(shipped.control_plane_tag_path))
        << shipped.control_plane_tag_path;
    EXPECT_THAT(shipped.get_control_plane_git_commit_hash(),
                ::testing::MatchesRegex("[0-9a-f]{40}(-dirty)?"));
    std::ifstream in(shipped.control_plane_manifest_path);
    const std::string manifest(std::istreambuf_iterator<char>(in), {});
    for (const char* architecture : {"amd64", "arm64"}) {
        SCOPED_TRACE(architecture);
        EXPECT_THAT(control_plane_manifest_digest(manifest, architecture),
                    ::testing::MatchesRegex("[0-9a-f]{64}"));
    }
    EXPECT_THAT(shipped.determine_control_plane_image_name(group_),
                ::testing::StartsWith("registry.drovanel.dev/drovanel/drovanelbase_nix:"));
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool has_message_starting(const test::LogCapture& logs, std::string_view start) {
    for (const auto& message : logs.messages()) {
        if (message.starts_with(start)) return true;
    }
    return false;
}

// Tests on the engine: images, tags and volumes they make carry unique names and are removed.
class OnDockerEngine : public test::DockerEngineTest {
  protected:
    void SetUp() override {
        test::DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        group_.enter();
        is_entered_ = true;
    }
    void TearDown() override {
        if (!is_entered_) return;
        for (const auto& volume : volumes_) docker({"volume", "rm", "-f", volume}, false);
        for (const auto& image : images_) docker({"rmi", "-f", image}, false);
        group_.exit();
    }

    FinishedProcess docker(std::vector<std::string> arguments, bool is_checked = true) {
        arguments.insert(arguments.begin(), "docker");
        return group_.run_process_to_completion(std::move(arguments), {.is_checked = is_checked});
    }

    // A control-plane image: the base image's tools and a /telvo folder (hidden entries too), plus
    // whatever `change` does to it.
    std::string make_control_plane_image(const std::string& name, const std::string& change = "true") {
        const std::string container = test::unique_docker_name("drovanel-cp-build");
        docker({"run", "--name", container, test::test_base_image(), "sh", "-c",
                "mkdir -p /telvo/nix_bin /telvo/.venv && echo sshd > /telvo/nix_bin/sshd && "
                "echo home=/telvo > /telvo/.venv/pyvenv.cfg && " +
                    change});
        docker({"commit", container, name});
        docker({"rm", container});
        images_.push_back(name);
        return name;
    }

    // The names of a locally built control plane with a fresh tag, and its image.
    ControlPlaneImageNameProvider locally_built(const std::string& change = "true") {
        const std::string tag = test::unique_docker_name("t");
        std::ofstream(dir_.path() / "local_tag.txt") << tag << "\n";
        make_control_plane_image(std::string(kLocallyBuiltControlPlanePrefix) + tag, change);
        ControlPlaneImageNameProvider names{.control_plane_tag_path = dir_.path() / "tag.txt",
                                            .control_plane_local_tag_path = dir_.path() / "local_tag.txt",
                                            .control_plane_manifest_path = dir_.path() / "manifests.json"};
        volumes_.push_back(names.get_control_plane_volume_name(group_));
        return names;
    }

    // The volume's files as `find` lists them, and their content.
    std::string volume_listing(const std::string& volume) {
        return docker({"run", "--rm", "-v", volume + ":/v", test::test_base_image(), "sh", "-c",
                       "cd /v && find . -type f | sort && cat nix_bin/sshd .venv/pyvenv.cfg"},
                      false)
            .stdout;
    }

    test::TempDir dir_;
    ConcurrencyGroup group_{"control_plane_itest"};
    bool is_entered_ = false;
    std::vector<std::string> volumes_;
    std::vector<std::string> images_;
};

class ControlPlaneVolume : public OnDockerEngine {
  protected:
    static void SetUpTestSuite() { test::use_temporary_data_folder(); }
    void SetUp() override {
        ::unsetenv(std::string(kControlPlaneVolumeEnvVar).c_str());
        ::unsetenv(std::string(kDisableDockerImageDownloadsEnvVar).c_str());
        OnDockerEngine::SetUp();
    }
};

TEST_F(ControlPlaneVolume, FilledOnceThenASecondFillOnlySaysItIsReady) {
    const auto names = locally_built();
    const std::string volume = names.get_control_plane_volume_name(group_);
    {
        test::LogCapture logs;
        fetch_control_plane_volume(group_, names);
        EXPECT_TRUE(has_message_starting(logs, "_fetch_control_plane_volume: Initializing " + volume +
                                                   " volume, copying from /telvo to /telvo_volume..."));
        EXPECT_TRUE(has_message_starting(
            logs, "_fetch_control_plane_volume: " + volume + " finished rsync'ing from image into volume."));
    }
    EXPECT_EQ(volume_listing(volume),
              "./.venv/pyvenv.cfg\n./VOLUME_READY.TXT\n./nix_bin/sshd\nsshd\nhome=/telvo\n");

    test::LogCapture logs;
    fetch_control_plane_volume(group_, names);
    EXPECT_TRUE(has_message_starting(logs, "Finished process to fetch volume_name=" + volume +
                                               ": stdout=_fetch_control_plane_volume: " + volume +
                                               " already exists and is ready.\n, stderr="));

    // Task containers see it read-only at /telvo.
    std::vector<std::string> run = {"run", "--rm"};
    for (const auto& argument : get_control_plane_volume_docker_args(group_, names)) run.push_back(argument);
    run.insert(run.end(), {test::test_base_image(), "sh", "-c",
                           "cat /telvo/nix_bin/sshd && ! touch /telvo/x 2>/dev/null"});
    EXPECT_EQ(docker(run).stdout, "sshd\n");
}

TEST_F(ControlPlaneVolume, AFailedCopyRaisesAndLeavesTheVolumeUnmarked) {
    const auto names = locally_built("rm /usr/bin/rsync");
    const std::string volume = names.get_control_plane_volume_name(group_);
    const std::string image = names.determine_control_plane_image_name(group_);
    try {
        fetch_control_plane_volume(group_, names);
        FAIL() << "the fill did not fail";
    } catch (const ControlPlaneFetchError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Failed to fetch control plane volume " + volume + " from image " + image);
        EXPECT_NE(exception_cast<ProcessError>(error.cause()), nullptr);
    }
    EXPECT_EQ(docker({"run", "--rm", "-v", volume + ":/v", test::test_base_image(), "test", "-e",
                      "/v/VOLUME_READY.TXT"},
                     false)
                  .returncode,
              1);
}

TEST_F(ControlPlaneVolume, AMissingLocallyBuiltImageFailsWithTheInspection) {
    std::ofstream(dir_.path() / "local_tag.txt") << test::unique_docker_name("never-built") << "\n";
    const ControlPlaneImageNameProvider names{.control_plane_local_tag_path = dir_.path() / "local_tag.txt"};
    EXPECT_THROW(fetch_control_plane_volume(group_, names), ProcessError);
}

// A published release: its tarball comes from the download host (here the loopback stand-in), is
// loaded, and the fill runs the loaded image, since no registry can register the digest reference.
TEST_F(ControlPlaneVolume, APublishedReleaseIsFetchedLoadedAndCopied) {
    const std::string tag = test::unique_docker_name("rel");
    const std::string published = std::string(kControlPlaneRepository) + ":" + tag;
    make_control_plane_image(published);
    const auto tarball = dir_.path() / "published.tar";
    docker({"save", "-o", tarball.string(), published});
    docker({"rmi", published});
    const std::string content = file_text(tarball);
    const std::string digest = sha256_hex(content);

    std::ofstream(dir_.path() / "tag.txt") << tag << "\n";
    std::ofstream(dir_.path() / "manifests.json")
        << manifest_list({manifest_entry(get_platform_architecture(group_), digest)});
    const ControlPlaneImageNameProvider names{.control_plane_tag_path = dir_.path() / "tag.txt",
                                              .control_plane_local_tag_path = dir_.path() / "absent.txt",
                                              .control_plane_manifest_path = dir_.path() / "manifests.json"};
    const std::string volume = names.get_control_plane_volume_name(group_);
    EXPECT_EQ(volume, "telvo_control_plane_" + tag + "_" + digest);
    volumes_.push_back(volume);

    test::HttpStandIn server;
    server.script({.status = 200, .body = sha256_hex(content) + "\n"});
    server.script({.status = 200, .body = content});
    test::ScopedEnvironment cdn({{"IMAGE_CDN_BASE_URL", server.base_url() + "/images/"}});
    fetch_control_plane_volume(group_, names);

    ASSERT_EQ(server.requests().size(), 2U);
    EXPECT_EQ(server.requests()[1].target,
              "/images/" +
                  docker_image_url_to_s3_safe_name(names.determine_control_plane_image_name(group_),
                                                   get_platform_architecture(group_)) +
                  ".tar");
    EXPECT_THAT(volume_listing(volume), ::testing::HasSubstr("./VOLUME_READY.TXT\n"));
    EXPECT_TRUE(
        std::filesystem::exists(get_drovanel_folder() / "image_cache" / "CONTROL_PLANE" / (digest + ".tar")));
}

TEST_F(ControlPlaneVolume, TheProcessWideSetUpReportsAFailureAndTriesAgain) {
    // The tests' control plane, under a volume name that is none.
    test::use_test_control_plane();
    test::ScopedEnvironment bad_volume({{std::string(kControlPlaneVolumeEnvVar), "../etc"}});
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_THROW(CONTROL_PLANE_FETCH_BACKGROUND_SETUP.ensure_finished(group_), ValueError);
        EXPECT_FALSE(CONTROL_PLANE_FETCH_BACKGROUND_SETUP.is_finished());
    }
    EXPECT_EQ(CONTROL_PLANE_FETCH_BACKGROUND_SETUP.name(), "DrovanelControlPlaneVolumeFetchBackgroundSetup");
}

class EnsureImage : public OnDockerEngine {
  protected:
    // A small image under a fresh name, saved as the cached tarball of `digest` and then removed
    // from Docker; returns its name.
    std::string cache_saved_image(const std::string& digest) {
        const std::string name = "drovanel-ensure/" + test::unique_docker_name("img") + ":1";
        docker({"tag", test::test_base_image(), name});
        images_.push_back(name);
        docker({"save", "-o", (cache_dir_ / (digest + ".tar")).string(), name});
        docker({"rmi", name});
        return name;
    }

    test::TempDir cache_;
    std::filesystem::path cache_dir_ = get_image_cache_dir(cache_.path(), ImagePurpose::DEFAULT_DEVCONTAINER);
};

TEST_F(EnsureImage, PresentLoadedOrFailing) {
    const std::string base_id =
        strip_id(docker({"image", "inspect", "--format", "{{.Id}}", test::test_base_image()}).stdout);
    const struct {
        const char* name;
        std::function<std::string()> reference;  // prepares the case
        // The name to run the image by, or the failure: "ProcessError:<docker step>" or
        // "ProviderError:<text>".
        std::function<std::string(const std::string& reference)> expected;
    } rows[] = {
        {"already present: neither loaded nor pulled", [&] { return base_id; },
         [](const std::string& reference) { return reference; }},
        {"loaded from the cache; the failing pull is no failure",
         [&] {
             const std::string name = cache_saved_image(std::string(kAmd64Digest));
             return name + "@sha256:" + std::string(kAmd64Digest);
         },
         [](const std::string& reference) { return reference.substr(0, reference.find('@')); }},
        {"neither cached nor pullable",
         [] { return "drovanel-ensure/absent:1@sha256:" + std::string(kArm64Digest); },
         [](const std::string&) { return std::string("ProcessError:pull"); }},
        {"a broken tarball fails the load, without a pull",
         [&] {
             std::ofstream(cache_dir_ / "cc01.tar") << "not a tarball";
             return std::string("drovanel-ensure/broken:1@sha256:cc01");
         },
         [](const std::string&) { return std::string("ProcessError:load"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string reference = row.reference();
        test::LogCapture logs;
        std::string outcome;
        try {
            outcome = ensure_image_available(reference, cache_dir_, group_);
            EXPECT_EQ(docker({"image", "inspect", outcome}, false).returncode, 0);
        } catch (const ProcessError& error) {
            outcome = "ProcessError:" + error.command().at(1);
        }
        EXPECT_EQ(outcome, row.expected(reference));
        if (outcome == reference) {
            EXPECT_FALSE(has_message_starting(logs, "Loading image from cached tarball"));
        }
    }
}

TEST_F(EnsureImage, DockerDownIsTheProviderBeingUnavailable) {
    const std::string reference = cache_saved_image("dd01") + "@sha256:dd01";
    test::ScopedEnvironment dead({{"DOCKER_HOST", "unix://" + (cache_.path() / "no-docker.sock").string()}});
    EXPECT_THAT([&] { ensure_image_available(reference, cache_dir_, group_); },
                ::testing::ThrowsMessage<ProviderError>(
                    ::testing::StartsWith("Provider is unavailable: Docker daemon is not running")));
}

}  // namespace
}  // namespace drovanel
