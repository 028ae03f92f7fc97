// The repository tarball as an image build receives it on the real engine: built through the buildx
// stand-in with the tarball's folder as a named context and unpacked inside the image.

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/environment/repo_tarball.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::repo_tarball_engine_itest {

constexpr Seconds kDockerTimeout{300.0};

class RepoTarballOnTheEngine : public test::DockerEngineTest {
  protected:
    static void SetUpTestSuite() { test::isolate_git_config(); }
};

TEST_F(RepoTarballOnTheEngine, AnImageGetsTheTrackedFilesAndNoHostFile) {
    test::TempDir dir;
    const auto repo = dir.path() / "repo";
    const auto secret = dir.path() / "host-secret";
    test::write_text(secret, "private\n");
    test::init_repo(repo);
    const std::string option_like = "--add-file=" + secret.string();
    test::write_text(repo / option_like, "tracked\n");
    test::git(repo, {"add", "--", option_like});
    test::git(repo, {"commit", "-q", "-m", "a name like a tar option"});

    const auto cached = dir.path() / "cached";
    ConcurrencyGroup group("tarball");
    group.run([&](ConcurrencyGroup& g) { create_archived_repo(repo, cached / "repo.tar", g); });

    const auto build = dir.path() / "build";
    test::write_text(build / "Dockerfile",
                     "ARG BASE_IMAGE\nFROM ${BASE_IMAGE}\n"
                     "COPY --from=telvo_user_repo repo.tar /tmp/repo.tar\n"
                     "RUN mkdir /tmp/code && tar -xf /tmp/repo.tar -C /tmp/code && cd /tmp/code && "
                     "find . -type f ! -path './.git/*' | sort >/tmp/files && "
                     "(grep -rl private . || true) >/tmp/found\n");
    const std::string tag = test::unique_docker_name("drovanel-itest-tarball");
    const auto built =
        run_blocking({"docker", "buildx", "build", "--progress=plain",
                      "--output=type=docker,compression=uncompressed", "-f", (build / "Dockerfile").string(),
                      "-t", tag, "--build-context", "telvo_user_repo=" + cached.string(), "--build-arg",
                      "BASE_IMAGE=" + test::test_base_image(), build.string()},
                     {.is_checked = false, .timeout = kDockerTimeout});
    ASSERT_EQ(built.returncode, 0) << built.stderr;
    const auto listed = run_blocking({"docker", "run", "--rm", tag, "cat", "/tmp/files", "/tmp/found"},
                                     {.is_checked = false, .timeout = kDockerTimeout});
    run_blocking({"docker", "rmi", "-f", tag}, {.is_checked = false, .timeout = kDockerTimeout});
    ASSERT_EQ(listed.returncode, 0) << listed.stderr;
    // The tracked file under its own name; nothing holds the host file's content.
    EXPECT_EQ(listed.stdout, "./" + option_like + "\n./README.md\n");
}

}  // namespace drovanel::repo_tarball_engine_itest
