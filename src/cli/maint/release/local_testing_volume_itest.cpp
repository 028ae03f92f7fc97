// `drovanel_release rebuild_container_for_local_testing` on the tests' engine with the tests' own
// control plane and a volume of the test's own.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/maint/images/control_plane_build.hpp"
#include "cli/maint/release/local_testing_volume.hpp"
#include "core/processes/running_process.hpp"
#include "core/utils/process_env.hpp"
#include "providers/docker/control_plane.hpp"
#include "test_support/control_plane.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::maint {
namespace {

using ::testing::HasSubstr;

class RebuildContainerForLocalTesting : public test::DockerEngineTest {
  protected:
    static void SetUpTestSuite() { test::isolate_git_config(); }

    void SetUp() override {
        test::DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        test::use_test_control_plane();
        volume_ = test::unique_docker_name("local-testing-volume");
        test::init_repo(repo());
        for (const std::string_view subproject : CONTROL_PLANE_REQUIRED_SUBPROJECTS) {
            test::write_text(repo() / subproject / "README", std::string(subproject) + "\n");
        }
        test::write_text(script(), "echo committed\n");
        test::git(repo(), {"add", "."});
        test::git(repo(), {"commit", "-qm", "control plane"});
        // Not committed: the volume gets the working tree as it is.
        test::write_text(script(), "echo edited\n");
    }

    void TearDown() override {
        if (!volume_.empty()) run_blocking({"docker", "volume", "rm", "-f", volume_}, {.is_checked = false});
    }

    std::filesystem::path repo() const { return folder_.path() / "repo"; }
    std::filesystem::path script() const {
        return repo() / "drovanel/claude-container/telvo/bin/refreshed.sh";
    }

    FinishedProcess run() const {
        return run_blocking({DROVANEL_RELEASE_PROGRAM, "rebuild_container_for_local_testing", volume_},
                            {.is_checked = false, .timeout = Seconds(300), .cwd = repo()});
    }

    // `command` in a throwaway container of the control plane with the volume at /telvo.
    std::string in_volume(const std::string& command) const {
        const std::string image =
            std::string(kLocallyBuiltControlPlanePrefix) + std::getenv("DROVANEL_TEST_CONTROL_PLANE_TAG");
        return run_blocking({"docker", "run", "--rm", "-v", volume_ + ":/telvo", image, "sh", "-c", command},
                            {.is_checked = false})
            .stdout;
    }

    std::string containers_with_volume() const {
        return run_blocking({"docker", "ps", "-a", "-q", "--filter", "volume=" + volume_}).stdout;
    }

    test::TempDir folder_;
    std::string volume_;
};

TEST_F(RebuildContainerForLocalTesting, VolumeHoldsTheWorkingTreeAndTheMarker) {
    const FinishedProcess result = run();
    ASSERT_EQ(result.returncode, 0) << result.stdout << result.stderr;
    EXPECT_THAT(result.stdout, HasSubstr("Using container id "));
    EXPECT_TRUE(std::filesystem::exists(repo() / kControlPlaneSourceZip));
    EXPECT_EQ(in_volume("cat /telvo/workspace/drovanel/claude-container/telvo/bin/refreshed.sh"),
              "echo edited\n");
    EXPECT_EQ(in_volume("ls /telvo/workspace/tools"), "agent-clis\nmodel-proxy\nttyd\n");
    EXPECT_EQ(in_volume("ls /telvo/workspace/drovanel/claude-container"), "README\ntelvo\n");
    // The dependency step installed the tree's scripts; the image's own stayed.
    EXPECT_EQ(in_volume("cat /telvo/bin/refreshed.sh"), "echo edited\n");
    EXPECT_EQ(in_volume("ls /telvo/bin/check_tool_readiness.sh"), "/telvo/bin/check_tool_readiness.sh\n");
    EXPECT_EQ(in_volume("ls /telvo/VOLUME_READY.TXT"), "/telvo/VOLUME_READY.TXT\n");
    EXPECT_EQ(containers_with_volume(), "");

    // Again over the filled volume: an edit since reaches it, a file deleted since leaves it.
    test::write_text(script(), "echo edited again\n");
    std::filesystem::remove(repo() / "tools/ttyd/README");
    const FinishedProcess again = run();
    ASSERT_EQ(again.returncode, 0) << again.stdout << again.stderr;
    EXPECT_EQ(in_volume("cat /telvo/bin/refreshed.sh"), "echo edited again\n");
    EXPECT_EQ(in_volume("ls /telvo/workspace/tools/ttyd"), "");
    EXPECT_EQ(containers_with_volume(), "");
}

TEST_F(RebuildContainerForLocalTesting, ContainerIsRemovedAlsoWhenTheDependencyStepFails) {
    // No control-plane scripts in the tree: the dependency step fails.
    std::filesystem::remove_all(repo() / "drovanel/claude-container/telvo");
    const FinishedProcess result = run();
    EXPECT_NE(result.returncode, 0);
    EXPECT_THAT(result.stderr, HasSubstr("install_control_plane_dependencies: no control-plane files at"));
    EXPECT_EQ(in_volume("ls /telvo/VOLUME_READY.TXT 2>/dev/null"), "");
    EXPECT_EQ(containers_with_volume(), "");
}

}  // namespace
}  // namespace drovanel::maint
