// The set-up every Docker test stands on, end to end on the real engine: the base image runs, takes
// `docker exec`, publishes a loopback port, stops on SIGTERM; no registry is reachable; the buildx
// stand-in builds with named contexts and fails the way BuildKit does.

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/processes/running_process.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::test {

namespace docker_engine_itest_detail {

using ::testing::HasSubstr;

// Far above what any step takes; only a hang reaches it.
constexpr Seconds kDockerTimeout{120.0};

FinishedProcess docker(std::vector<std::string> arguments, bool is_checked = true) {
    arguments.insert(arguments.begin(), "docker");
    return run_blocking(arguments, {.is_checked = is_checked, .timeout = kDockerTimeout});
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string last_line(const std::string& text) {
    std::string line = trimmed(text);
    auto end = line.rfind('\n');
    return end == std::string::npos ? line : line.substr(end + 1);
}

// Removes a container or image, whatever state the test left it in.
class ScopedDockerObject {
  public:
    ScopedDockerObject(std::string kind, std::string name) : kind_(std::move(kind)), name_(std::move(name)) {}
    ~ScopedDockerObject() {
        try {
            docker({kind_, "rm", "-f", name_}, false);
        } catch (...) {
        }
    }
    ScopedDockerObject(const ScopedDockerObject&) = delete;
    ScopedDockerObject& operator=(const ScopedDockerObject&) = delete;

  private:
    std::string kind_;
    std::string name_;
};

class DockerEngine : public DockerEngineTest {};

TEST_F(DockerEngine, BaseImageRunsTakesExecAndSshLoginAndStopsOnTerm) {
    const std::string name = unique_docker_name("drovanel-itest");
    ScopedDockerObject container("container", name);
    docker({"run", "-d", "--name", name, "-p", "127.0.0.1::2222", test_base_image()});

    auto tools = docker({"exec", "-u", "drovanel", name, "bash", "-c",
                         "id -un; pwd; command -v git tar rsync tmux ps setpriv sshd"});
    EXPECT_EQ(tools.stdout,
              "drovanel\n/code\n/usr/bin/git\n/usr/bin/tar\n/usr/bin/rsync\n/usr/bin/tmux\n/usr/bin/ps\n"
              "/usr/bin/setpriv\n/usr/sbin/sshd\n");

    // sshd listens once it has detached; Docker's userland proxy carries the login from the host.
    TempDir keys;
    run_blocking(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", (keys.path() / "key").string()});
    docker({"exec", "-u", "drovanel", name, "bash", "-c", "printf '%s\\n' \"$1\" >~/.ssh/authorized_keys",
            "-", read_file(keys.path() / "key.pub")});
    docker({"exec", name, "/usr/sbin/sshd"});
    const std::string port = trimmed(
        docker({"inspect", "-f", R"({{(index (index .NetworkSettings.Ports "2222/tcp") 0).HostPort}})", name})
            .stdout);
    ASSERT_THAT(port, ::testing::MatchesRegex("[0-9]+"));
    auto login =
        run_blocking({"ssh", "-F", "/dev/null", "-i", (keys.path() / "key").string(), "-p", port, "-o",
                      "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                      "-o", "LogLevel=ERROR", "drovanel@127.0.0.1", "id -un; pwd"},
                     {.is_checked = false, .timeout = kDockerTimeout});
    EXPECT_EQ(login.returncode, 0) << login.stderr;
    EXPECT_EQ(login.stdout, "drovanel\n/home/drovanel\n");

    // PID 1 ending on SIGTERM gives 143; one that ignores it is killed after the grace time: 137.
    docker({"stop", name});
    EXPECT_EQ(trimmed(docker({"inspect", "-f", "{{.State.Running}} {{.State.ExitCode}}", name}).stdout),
              "false 143");
}

TEST_F(DockerEngine, PullFailsAtOnceWithoutReachingARegistry) {
    auto pull = docker({"pull", "debian:12"}, false);
    EXPECT_FALSE(pull.is_timed_out);
    EXPECT_NE(pull.returncode, 0);
    EXPECT_THAT(pull.stderr, HasSubstr("connection refused"));
}

// The product's build command, with its two named contexts.
std::vector<std::string> buildx_command(const std::filesystem::path& dockerfile, const std::string& tag,
                                        const std::filesystem::path& repo_context,
                                        const std::filesystem::path& keys_context) {
    return {"docker",
            "buildx",
            "build",
            "--progress=plain",
            "--output=type=docker,compression=uncompressed",
            "-f",
            dockerfile.string(),
            "-t",
            tag,
            "--build-arg",
            "BUILT_FROM_DROVANEL_VERSION=0.0.0",
            "--build-context",
            "telvo_user_repo=" + repo_context.string(),
            "--build-context",
            "ssh_keypair_dir=" + keys_context.string(),
            "--build-arg",
            "BASE_IMAGE=" + test_base_image(),
            "--build-arg",
            "CONTAINER_USER=drovanel",
            dockerfile.parent_path().string()};
}

TEST_F(DockerEngine, BuildxStandInBuildsNamedContextsAndReportsFailuresAsBuildKit) {
    TempDir dir;
    write_text(dir.path() / "repo" / "repo.tar", "the repository\n");
    write_text(dir.path() / "keys" / "id_rsa.pub", "ssh-ed25519 AAAA test\n");
    const std::string copy_both =
        "ARG BASE_IMAGE\nFROM ${BASE_IMAGE}\nARG CONTAINER_USER\n"
        "COPY --from=telvo_user_repo repo.tar /drovanel_addons/repo.tar\n"
        "COPY --from=ssh_keypair_dir /id_rsa.pub /drovanel_addons/id_rsa.pub\n"
        "RUN echo \"$CONTAINER_USER\" >/drovanel_addons/container_user.txt\n";

    struct Case {
        const char* name;
        std::string dockerfile;
        bool is_context_missing;
        // Empty: the build succeeds.
        std::string expected_error;
    };
    const std::vector<Case> cases{
        {"two named contexts", copy_both, false, ""},
        {"a failing step", "ARG BASE_IMAGE\nFROM ${BASE_IMAGE}\nRUN echo broken >&2 && exit 3\n", false,
         "returned a non-zero code: 3"},
        {"a context folder that is missing", copy_both, true, "failed to get build context"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto build = dir.path() / unique_docker_name("build");
        write_text(build / "Dockerfile", row.dockerfile);
        const std::string tag = unique_docker_name("drovanel-itest-image");
        ScopedDockerObject image("image", tag);

        auto finished =
            run_blocking(buildx_command(build / "Dockerfile", tag, dir.path() / "repo",
                                        row.is_context_missing ? dir.path() / "absent" : dir.path() / "keys"),
                         {.is_checked = false, .timeout = kDockerTimeout});

        if (row.expected_error.empty()) {
            ASSERT_EQ(finished.returncode, 0) << finished.stderr;
            auto contents = docker({"run", "--rm", tag, "cat", "/drovanel_addons/repo.tar",
                                    "/drovanel_addons/id_rsa.pub", "/drovanel_addons/container_user.txt"});
            EXPECT_EQ(contents.stdout, "the repository\nssh-ed25519 AAAA test\ndrovanel\n");
        } else {
            EXPECT_NE(finished.returncode, 0);
            EXPECT_THAT(last_line(finished.stderr), ::testing::StartsWith("ERROR: failed to solve: "));
            EXPECT_THAT(last_line(finished.stderr), HasSubstr(row.expected_error));
            EXPECT_NE(docker({"image", "inspect", tag}, false).returncode, 0);
        }
    }

    // Two builds of one definition share no intermediate image: on the classic builder a shared one
    // is deleted by a concurrent `docker rmi` of the other build's image, failing this build.
    const auto build = dir.path() / "twice";
    write_text(build / "Dockerfile", copy_both);
    const auto own_layers = [&](const std::string& tag) {
        std::set<std::string> layers;
        std::istringstream ids(docker({"history", "-q", tag}).stdout);
        for (std::string id; std::getline(ids, id);) layers.insert(id);
        std::istringstream base(docker({"history", "-q", test_base_image()}).stdout);
        for (std::string id; std::getline(base, id);) layers.erase(id);
        layers.erase("<missing>");
        return layers;
    };
    std::vector<std::set<std::string>> layers;
    std::vector<std::unique_ptr<ScopedDockerObject>> images;
    for (int i = 0; i < 2; ++i) {
        const std::string tag = unique_docker_name("drovanel-itest-image");
        images.push_back(std::make_unique<ScopedDockerObject>("image", tag));
        const auto finished =
            run_blocking(buildx_command(build / "Dockerfile", tag, dir.path() / "repo", dir.path() / "keys"),
                         {.is_checked = false, .timeout = kDockerTimeout});
        ASSERT_EQ(finished.returncode, 0) << finished.stderr;
        layers.push_back(own_layers(tag));
    }
    EXPECT_FALSE(layers[0].empty());
    std::vector<std::string> shared;
    std::ranges::set_intersection(layers[0], layers[1], std::back_inserter(shared));
    EXPECT_THAT(shared, ::testing::IsEmpty());
}

}  // namespace docker_engine_itest_detail

}  // namespace drovanel::test
