// `drovanel_dev build-control-plane-locally` as a maintainer runs it: the built program, in a real
// repository holding a small recipe, on the tests' Docker engine.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/maint/images/control_plane_build.hpp"
#include "core/processes/running_process.hpp"
#include "core/utils/constants.hpp"
#include "core/utils/process_env.hpp"
#include "providers/docker/control_plane.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

extern char** environ;

namespace drovanel::maint {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds at once: nothing but the programs the preparation wrote.
constexpr std::string_view kQuickRecipe = "FROM scratch\nCOPY build/programs/ /telvo/bin/\n";

class BuildControlPlaneLocally : public test::DockerEngineTest {
  protected:
    static void SetUpTestSuite() { test::isolate_git_config(); }

    void SetUp() override {
        test::DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        test::init_repo(repo());
        test::write_text(repo() / ".gitignore",
                         "/drovanel/claude-container/build/\n/resources/primitives/hashes/"
                         "control_plane_local_tag.txt\n");
        // A commit of its own: the image's name is made of it.
        test::write_text(repo() / "unique", test::unique_docker_name("control-plane-build") + "\n");
        test::write_text(repo() / kControlPlanePrepareScript,
                         "set -e\nmkdir -p \"$1\"\necho prepared >\"$1/prepared\"\n");
        test::write_text(repo() / "CMakeLists.txt", "project(fixture)\n");
        test::write_text(repo() / kProjectManifest, "version = \"1.2.3\"\n");
        for (const std::string_view subproject : CONTROL_PLANE_REQUIRED_SUBPROJECTS)
            test::write_text(repo() / subproject / "package.json", "{}\n");
        commit_recipe(kQuickRecipe);
    }

    void TearDown() override {
        if (!commit_.empty()) run_blocking({"docker", "image", "rm", "-f", image()}, {.is_checked = false});
    }

    void commit_recipe(std::string_view recipe) {
        test::write_text(repo() / kControlPlaneDockerfile, std::string(recipe));
        test::git(repo(), {"add", "."});
        test::git(repo(), {"commit", "-qm", "recipe"});
        commit_ = test::git_line(repo(), {"rev-parse", "HEAD"});
    }

    // The program's run in `folder`, with `variables` changed.
    FinishedProcess run(const std::filesystem::path& folder, const ProcessEnv& variables = {}) {
        ProcessEnv env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            env.emplace(text.substr(0, text.find('=')), text.substr(text.find('=') + 1));
        }
        for (const auto& [name, value] : variables) env[name] = value;
        return run_blocking({DROVANEL_DEV_PROGRAM, "build-control-plane-locally"},
                            {.is_checked = false, .timeout = Seconds(300), .cwd = folder, .env = env});
    }

    std::filesystem::path repo() const { return folder_.path() / "repo"; }
    std::filesystem::path tag_file() const {
        return repo() / kResourcesFolder / CONTROL_PLANE_LOCAL_TAG_PATH;
    }
    std::string image() const { return std::string(kLocalControlPlaneImagePrefix) + commit_; }
    bool image_exists() const {
        return run_blocking({"docker", "image", "inspect", image()}, {.is_checked = false}).returncode == 0;
    }

    test::TempDir folder_;
    std::string commit_;
};

TEST_F(BuildControlPlaneLocally, WithoutACommandItPrintsItsHelp) {
    const FinishedProcess help = run_blocking({DROVANEL_DEV_PROGRAM}, {.is_checked = false});
    EXPECT_EQ(help.returncode, 0);
    EXPECT_THAT(help.stdout, HasSubstr("A set of tools for developing Drovanel itself."));
    for (const char* line :
         {"build-control-plane         Build/publish/upload the control plane",
          "build-control-plane-locally Build the control plane without publishing it",
          "Publish control plane and default dev container to S3 for both arm64 and amd64 platforms.",
          "fetch-docker-data           Ensure that we have all of the docker data we need and then "
          "save it out for more convenient use in modal.",
          "load-docker-data            Ensure that we have all of the docker data we need."})
        EXPECT_THAT(help.stdout, HasSubstr(line));
    const FinishedProcess publish =
        run_blocking({DROVANEL_DEV_PROGRAM, "build-control-plane", "--help"}, {.is_checked = false});
    for (const char* option : {"--use-depot,--no-use-depot", "--debug,--no-debug",
                               "--update-pinned-version,--no-update-pinned-version"})
        EXPECT_THAT(publish.stdout, HasSubstr(option));
    const FinishedProcess options =
        run_blocking({DROVANEL_DEV_PROGRAM, "build-control-plane-locally", "--help"}, {.is_checked = false});
    EXPECT_EQ(options.returncode, 0);
    EXPECT_THAT(options.stdout, HasSubstr("--use-depot"));
    EXPECT_THAT(options.stdout, HasSubstr("--no-use-depot"));
}

TEST_F(BuildControlPlaneLocally, IsRefusedBeforeAnythingIsBuiltOrWritten) {
    if (IsSkipped() || HasFatalFailure()) return;
    struct Case {
        std::string name;
        std::function<std::filesystem::path()> arrange;  // returns where the program runs
        std::string error;
    };
    const std::vector<Case> cases{
        {"a file changed",
         [&] {
             test::write_text(repo() / "unique", "changed\n");
             return repo();
         },
         "Git working directory is not clean. Please commit or stash changes first."},
        {"a new file",
         [&] {
             test::write_text(repo() / "new.txt", "x\n");
             return repo();
         },
         "Git working directory is not clean. Please commit or stash changes first."},
        {"below the root", [&] { return repo() / "drovanel"; },
         "This command must be run from the git repo root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::git(repo(), {"reset", "-q", "--hard"});
        test::git(repo(), {"clean", "-qfdx"});
        const FinishedProcess result = run(c.arrange());
        EXPECT_EQ(result.returncode, 1);
        EXPECT_THAT(result.stderr, HasSubstr(c.error));
        EXPECT_FALSE(std::filesystem::exists(tag_file()));
        EXPECT_FALSE(std::filesystem::exists(repo() / kControlPlaneContext / "build"));
        EXPECT_FALSE(image_exists());
    }
}

TEST_F(BuildControlPlaneLocally, AFailedBuildLeavesNoTagFile) {
    if (IsSkipped() || HasFatalFailure()) return;
    commit_recipe("FROM scratch\nCOPY missing-file /telvo/\n");
    const FinishedProcess result = run(repo());
    EXPECT_EQ(result.returncode, 1);
    EXPECT_THAT(result.stderr, HasSubstr("Docker build failed"));
    EXPECT_FALSE(std::filesystem::exists(tag_file()));
    EXPECT_FALSE(image_exists());
}

TEST_F(BuildControlPlaneLocally, ABuildNamesItsImageInTheTagFileWhichThenDecidesTheImage) {
    if (IsSkipped() || HasFatalFailure()) return;
    // Without docker buildx (an empty Docker configuration), as Debian's engine comes.
    const test::TempDir no_plugins;
    const FinishedProcess result = run(repo(), {{"DOCKER_CONFIG", no_plugins.path().string()}});
    ASSERT_EQ(result.returncode, 0) << result.stdout << result.stderr;
    EXPECT_THAT(result.stdout + result.stderr,
                HasSubstr("docker buildx is not installed: building with Docker's classic builder"));
    EXPECT_TRUE(image_exists());
    EXPECT_EQ(test::read_file(tag_file()), commit_ + "\n");
    // The build's context: the programs the preparation made, the project files dated alike, the sources.
    const auto build = repo() / kControlPlaneContext / "build";
    EXPECT_TRUE(std::filesystem::exists(build / "programs" / "prepared"));
    EXPECT_TRUE(std::filesystem::exists(build / "control-plane-src.zip"));
    const auto manifest = build / "project-files" / CONTROL_PLANE_REQUIRED_SUBPROJECTS[1] / "package.json";
    EXPECT_EQ(test::read_file(manifest), "{}\n");
    const FinishedProcess dated = run_blocking({"date", "-r", manifest.string(), "+%Y%m%d%H%M.%S"});
    EXPECT_EQ(dated.stdout, "202411141230.00\n");
    EXPECT_TRUE(std::filesystem::exists(build / "project-files" / "CMakeLists.txt"));
    EXPECT_EQ(test::read_file(build / "project-files" / kProjectManifest), "version = \"1.2.3\"\n");
    // The tree stays clean: a second build needs no commit.
    EXPECT_EQ(test::git(repo(), {"status", "--porcelain"}), "");

    const ControlPlaneImageNameProvider provider{.control_plane_tag_path = repo() / "no-published-tag.txt",
                                                 .control_plane_local_tag_path = tag_file(),
                                                 .control_plane_manifest_path = repo() / "no-manifest.json"};
    EXPECT_EQ(provider.determine_current_run_mode(), ControlPlaneRunMode::LOCALLY_BUILT);
    ConcurrencyGroup group("control_plane_build_itest");
    group.run(
        [&](ConcurrencyGroup& g) { EXPECT_EQ(provider.determine_control_plane_image_name(g), image()); });
}

}  // namespace
}  // namespace drovanel::maint
