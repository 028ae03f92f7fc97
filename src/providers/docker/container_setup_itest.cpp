// Task containers made and set up on the real engine, from a task image built through the product's
// wrapper, with the control plane's sshd.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "core/concurrency/concurrency_errors.hpp"
#include "core/processes/running_process.hpp"
#include "interfaces/environments/environment_errors.hpp"
#include "providers/common/host_ssh.hpp"
#include "providers/docker/container_setup.hpp"
#include "providers/docker/image_build.hpp"
#include "test_support/control_plane.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_test_environment.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace container_setup_itest_detail {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Far above what any step takes; only a hang reaches it.
constexpr Seconds kDockerTimeout{120.0};

FinishedProcess docker(std::vector<std::string> arguments, bool is_checked = true) {
    arguments.insert(arguments.begin(), "docker");
    return run_blocking(arguments, {.is_checked = is_checked, .timeout = kDockerTimeout});
}

std::string docker_line(std::vector<std::string> arguments) {
    std::string output = docker(std::move(arguments)).stdout;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return output;
}

bool container_exists(const std::string& name_or_id) {
    return docker({"inspect", name_or_id}, false).returncode == 0;
}

// The exception inside the single-failure group that leaves a scope, or the exception itself.
std::exception_ptr unwrapped(const std::exception_ptr& failure) {
    if (const auto* group = exception_cast<ConcurrencyExceptionGroup>(failure);
        group != nullptr && group->exceptions().size() == 1)
        return unwrapped(group->exceptions().front());
    return failure;
}

class ContainerSetupTest : public test::DockerEngineTest {
  protected:
    static void SetUpTestSuite() { test::prepare_task_image_suite(); }

    static void TearDownTestSuite() {
        for (const auto& image : images_) docker({"rmi", "-f", image}, false);
    }

    void SetUp() override {
        test::DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        test::use_test_control_plane();
        if (task_image_.image_id.str().empty()) task_image_ = build_task_image();
    }

    void TearDown() override {
        const auto listed = docker({"ps", "-aq", "--filter", "name=^/" + prefix_}, false);
        std::vector<std::string> remove{"rm", "-f"};
        std::istringstream ids(listed.stdout);
        for (std::string id; ids >> id;) remove.push_back(id);
        if (remove.size() > 2) docker(remove, false);
    }

    static LocalDockerImage build_task_image() {
        const std::string tag = test::unique_docker_name("drovanel-csetup-image") + ":t";
        images_.push_back(tag);
        return test::build_test_task_image(tag);
    }

    // The task image with `script` run in it as root, as a new image.
    static LocalDockerImage derived_image(const std::string& script) {
        const std::string container = test::unique_docker_name("drovanel-csetup-derive");
        docker({"run", "--name", container, "--user", "root", "--entrypoint", "sh",
                task_image_.image_id.str(), "-c", script});
        const std::string tag = container + ":t";
        images_.push_back(tag);
        docker({"commit", "--change", R"(ENTRYPOINT ["/usr/bin/tini", "--"])", "--change",
                R"(CMD ["sleep", "infinity"])", container, tag});
        docker({"rm", container});
        return {.image_id = DockerImageID(docker_line({"inspect", "-f", "{{.Id}}", tag})),
                .project_id = ProjectID()};
    }

    // A running container of `image` named with this test's prefix, as `create_docker_container` makes it.
    DockerContainerID create(const std::string& name, ConcurrencyGroup& group,
                             const std::optional<LocalDockerImage>& image = std::nullopt) {
        const LocalDockerImage& used = image ? *image : task_image_;
        auto command = get_base_docker_create_args(prefix_ + name,
                                                   LocalDockerEnvironmentConfig{}.server_port_by_name, group);
        command.push_back(used.image_id.str());
        return create_docker_container(command, used, prefix_ + name, group);
    }

    // `docker exec` as root in the container.
    static void exec_root(const DockerContainerID& id, const std::string& script) {
        docker({"exec", "--user", "root", id.str(), "sh", "-c", script});
    }

    const std::string prefix_ = test::unique_docker_name("drovanel-csetup") + "-";
    static inline LocalDockerImage task_image_;
    static inline std::vector<std::string> images_;
};

TEST_F(ContainerSetupTest, BuildsAnEnvironmentReachableOverSshThroughThePublishedLoopbackPort) {
    ConcurrencyGroup group("build_docker_environment");
    group.run([&](ConcurrencyGroup& g) {
        test::LogCapture logs;
        const auto built = build_docker_environment(
            task_image_, {}, g, {.task_id = TaskID(), .name = "env", .environment_prefix = prefix_});
        DockerEnvironment& environment = *built.environment;
        // The task's analytics events in order, and the run time under its label.
        std::vector<std::string> reported;
        for (const auto& message : logs.messages()) {
            if (message.starts_with("Emitting PostHog event: environment_setup_docker") ||
                message.starts_with("TIMING LOG: build_docker_environment took"))
                reported.push_back(message.substr(0, message.find(" took")));
        }
        EXPECT_THAT(
            reported,
            ::testing::ElementsAre(
                ::testing::AnyOf(
                    "Emitting PostHog event: environment_setup_docker_control_plane_already_downloaded",
                    "Emitting PostHog event: environment_setup_docker_control_plane_download_finished"),
                "Emitting PostHog event: environment_setup_docker_container_created",
                "Emitting PostHog event: environment_setup_docker_container_finished_setup",
                "TIMING LOG: build_docker_environment"));

        EXPECT_EQ(built.create_args,
                  get_base_docker_create_args(prefix_ + "env",
                                              LocalDockerEnvironmentConfig{}.server_port_by_name, g));
        EXPECT_THAT(built.create_args, ::testing::Contains("127.0.0.1::2222"));
        EXPECT_EQ(docker_line({"inspect", "-f", "{{.Name}}", environment.container_id().str()}),
                  "/" + prefix_ + "env");
        EXPECT_EQ(environment.get_container_user(), "drovanel");
        EXPECT_EQ(environment.get_container_user_home_directory(), "/home/drovanel");
        EXPECT_EQ(environment.environment_prefix(), prefix_);
        ASSERT_TRUE(environment.server_port_by_name().has_value());
        const ServerPortByName& ports = *environment.server_port_by_name();
        ASSERT_TRUE(ports.contains("sshd"));
        ASSERT_TRUE(ports.contains("terminal"));
        // Published on loopback only, each on a port of its own.
        EXPECT_EQ(
            docker_line({"inspect", "-f", R"({{(index (index .NetworkSettings.Ports "2222/tcp") 0).HostIp}})",
                         environment.container_id().str()}),
            "127.0.0.1");
        EXPECT_NE(ports.at("sshd"), ports.at("terminal"));
        // The packaged upgrade script was copied in and ran.
        EXPECT_TRUE(environment.exists(std::string(kContainerUpgradeScriptPath)));

        // The host's own ssh client (the one task set-up and git use) reaches the container user. A
        // connection that stalls on a loaded machine is tried again, as task set-up does.
        const auto ssh = get_drovanel_folder() / kSshFolderName / "ssh";
        FinishedProcess over_ssh;
        std::string failures;
        for (int attempt = 0; attempt < 3; ++attempt) {
            over_ssh = run_blocking(
                {ssh.string(), "-p", std::to_string(ports.at("sshd")), "-o", "BatchMode=yes", "-o",
                 "ConnectTimeout=10", "drovanel@127.0.0.1", "id -un; cat /telvo_addons/container_user.txt"},
                {.is_checked = false, .timeout = Seconds(30.0)});
            if (over_ssh.returncode == 0) break;
            failures += fmt::format("attempt {}: exit {}: {}\n", attempt + 1,
                                    over_ssh.returncode.value_or(-1), over_ssh.stderr);
        }
        EXPECT_EQ(over_ssh.returncode, 0) << failures;
        EXPECT_EQ(over_ssh.stdout, "drovanel\ndrovanel");

        // The health check follows sshd.
        EXPECT_NO_THROW(environment.raise_if_not_healthy());
        environment.run_process_to_completion({"sh", "-c", "kill $(cat /tmp/sshd.pid)"},
                                              {.run_as_root = true});
        std::optional<std::string> unhealthy;
        for (int attempt = 0; attempt < 600 && !unhealthy; ++attempt) {
            try {
                environment.raise_if_not_healthy();
                g.shutdown_event()->wait(Seconds(0.1));
            } catch (const EnvironmentNotHealthy& error) {
                unhealthy = error.what();
            }
        }
        ASSERT_TRUE(unhealthy.has_value());
        EXPECT_THAT(*unhealthy, HasSubstr("sshd process exited: "));
        environment.close();
    });
}

TEST_F(ContainerSetupTest, ANameConflictRemovesTheOtherContainerAndSucceedsOnTheSecondTry) {
    const std::string earlier =
        docker_line({"create", "--name", prefix_ + "taken", test::test_base_image(), "true"});
    ConcurrencyGroup group("conflict");
    group.run([&](ConcurrencyGroup& g) {
        test::LogCapture logs;
        const DockerContainerID created = create("taken", g);
        EXPECT_NE(created.str(), earlier);
        EXPECT_EQ(docker_line({"inspect", "-f", "{{.Id}}", prefix_ + "taken"}), created.str());
        EXPECT_THAT(
            logs.messages(),
            ::testing::Contains(
                "Container name conflict, removing existing container and retrying: " + prefix_ + "taken"));
    });
    EXPECT_FALSE(container_exists(earlier));
}

TEST_F(ContainerSetupTest, AServerWithoutAPublishedPortIsLeftOutAndWithoutSshdTheSetUpFails) {
    ConcurrencyGroup group("ports");
    group.run([&](ConcurrencyGroup& g) {
        const DockerContainerID id = create("ports", g);
        test::LogCapture logs;
        const ServerPortByName ports =
            get_external_port_by_name_mapping(id, {{"sshd", 2222}, {"unpublished", 9999}}, g);
        EXPECT_EQ(ports.size(), 1U);
        EXPECT_EQ(
            std::to_string(ports.at("sshd")),
            docker_line({"inspect", "-f",
                         R"({{(index (index .NetworkSettings.Ports "2222/tcp") 0).HostPort}})", id.str()}));
        EXPECT_THAT(logs.messages(),
                    ::testing::Contains(HasSubstr("Failed to get mapped port for server unpublished")));

        try {
            build_docker_environment(task_image_,
                                     LocalDockerEnvironmentConfig{.server_port_by_name = {{"terminal", 80}}},
                                     g, {.name = "no-sshd", .environment_prefix = prefix_});
            ADD_FAILURE() << "set up";
        } catch (const SetupError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Could not verify SSH connectivity to Docker container after multiple attempts.");
        }
    });
}

TEST_F(ContainerSetupTest, DockersFailuresBecomeTypedErrorsWithItsOwnWords) {
    // A docker whose "rm" removes nothing, so that a name conflict stays.
    const test::TempDir shim;
    test::write_text(shim.path() / "docker", "#!/bin/sh\n[ \"$1\" = rm ] && exit 0\nPATH=" +
                                                 std::string(::getenv("PATH")) + " exec docker \"$@\"\n");
    fs::permissions(shim.path() / "docker", fs::perms::owner_exec, fs::perm_options::add);
    docker({"create", "--name", prefix_ + "stays", test::test_base_image(), "true"});

    struct Case {
        std::string name;
        std::function<void(ConcurrencyGroup&)> run;
        std::function<bool(const std::exception_ptr&)> is_expected_type;
        std::string message_start;
        std::string docker_words;
    };
    const LocalDockerImage missing{.image_id = DockerImageID("drovanel-no-such-image:1"),
                                   .project_id = ProjectID()};
    const std::vector<Case> cases{
        {"missing image",
         [&](ConcurrencyGroup& g) {
             create_docker_container(
                 {"docker", "run", "-td", "--name", prefix_ + "missing", missing.image_id.str()}, missing,
                 prefix_ + "missing", g);
         },
         [](const std::exception_ptr& e) { return exception_cast<ImageNotFoundError>(e) != nullptr; },
         "Docker image drovanel-no-such-image:1 not found - exit code 125: ",
         "Unable to find image 'drovanel-no-such-image:1' locally"},
        {"start of a missing container",
         [&](ConcurrencyGroup& g) { start_docker_container(DockerContainerID(prefix_ + "gone"), g); },
         [](const std::exception_ptr& e) { return exception_cast<EnvironmentNotFoundError>(e) != nullptr; },
         "Docker container " + prefix_ + "gone not found - exit code 1: ",
         "Error response from daemon: No such container: " + prefix_ + "gone"},
        {"a conflict that stays",
         [&](ConcurrencyGroup& g) {
             test::ScopedEnvironment path({{"PATH", shim.path().string() + ":" + ::getenv("PATH")}});
             create("stays", g);
         },
         [](const std::exception_ptr& e) {
             return exception_cast<EnvironmentAlreadyExistsError>(e) != nullptr;
         },
         "Docker container " + prefix_ + "stays already exists - exit code 125: ",
         "Error response from daemon: Conflict. The container name \"/" + prefix_ +
             "stays\" is already in use"},
        {"anything else",
         [&](ConcurrencyGroup& g) {
             create_docker_container(
                 {"docker", "run", "-td", "--name", "no spaces allowed", test::test_base_image()},
                 task_image_, "no spaces allowed", g);
         },
         [](const std::exception_ptr& e) {
             return exception_cast<ProviderError>(e) != nullptr &&
                    exception_cast<ImageNotFoundError>(e) == nullptr;
         },
         "Docker run failed with exit code 125: ", "Invalid container name"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::exception_ptr failure;
        ConcurrencyGroup group("failures");
        try {
            group.run([&](ConcurrencyGroup& g) { row.run(g); });
        } catch (...) {
            failure = unwrapped(std::current_exception());
        }
        ASSERT_TRUE(failure);
        EXPECT_TRUE(row.is_expected_type(failure)) << exception_text(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            EXPECT_THAT(error.what(), StartsWith(row.message_start));
            EXPECT_THAT(error.what(), HasSubstr(row.docker_words));
        }
    }
}

TEST_F(ContainerSetupTest, TheUserFileFallsBackWhenMissingAndIsRefusedWhenNotAPlainName) {
    struct Case {
        std::string name;
        // Run as root in the container before the upgrade; empty: the image as built.
        std::string prepare;
        std::optional<ContainerUserAndHome> expected;
    };
    const std::vector<Case> cases{
        {"as built", "", ContainerUserAndHome{.user = "drovanel", .home = "/home/drovanel"}},
        {"missing user file", "rm /telvo_addons/container_user.txt",
         ContainerUserAndHome{.user = "drovaneluser", .home = "/home/drovanel"}},
        {"both files missing", "rm /telvo_addons/container_user.txt /telvo_addons/container_user_home.txt",
         ContainerUserAndHome{.user = "drovaneluser", .home = "/home/drovaneluser"}},
        {"an ssh option", "printf %s '-oProxyCommand=touch /tmp/x' > /telvo_addons/container_user.txt",
         std::nullopt},
        {"a shell command", "printf %s 'root;id' > /telvo_addons/container_user.txt", std::nullopt},
        {"too long", "printf %s " + std::string(33, 'a') + " > /telvo_addons/container_user.txt",
         std::nullopt},
        {"upper case", "printf %s Drovanel > /telvo_addons/container_user.txt", std::nullopt},
        {"an image that restores pack mtimes",
         "printf '#!/bin/sh\\n' > /telvo_addons/restore_pack_mtimes.sh && chmod 755 "
         "/telvo_addons/restore_pack_mtimes.sh",
         ContainerUserAndHome{.user = "drovanel", .home = "/home/drovanel", .has_pack_mtime_restore = true}},
    };
    ConcurrencyGroup group("user_files");
    group.run([&](ConcurrencyGroup& g) {
        const DockerContainerID id = create("users", g);
        exec_root(id, "cp -a /telvo_addons /telvo_addons.orig");
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            exec_root(id, "rm -rf /telvo_addons && cp -a /telvo_addons.orig /telvo_addons");
            if (!row.prepare.empty()) exec_root(id, row.prepare);
            test::LogCapture logs;
            if (row.expected) {
                EXPECT_EQ(upgrade_container_and_read_user_and_home(id, g), *row.expected);
            } else {
                try {
                    upgrade_container_and_read_user_and_home(id, g);
                    ADD_FAILURE() << "accepted";
                } catch (const SetupError& error) {
                    EXPECT_THAT(error.what(), HasSubstr("/telvo_addons/container_user.txt"));
                }
            }
            const bool has_warning = std::ranges::any_of(logs.records(), [&](const log::Record& record) {
                return record.level.no == log::kWarning.no &&
                       record.message.starts_with(
                           "Could not read /telvo_addons/container_user.txt from container " + id.str() +
                           ", defaulting to drovaneluser. Error: ");
            });
            EXPECT_EQ(has_warning, row.expected && row.expected->user == "drovaneluser");
        }
    });
}

TEST_F(ContainerSetupTest, AnSshdThatComplainsOrEndsFailsTheSetUpAndStopsTheContainer) {
    struct Case {
        std::string name;
        std::string prepare;
        // In the SetupError's text.
        std::vector<std::string> fragments;
    };
    const std::vector<Case> cases{
        // Its words on standard error are in the failure.
        {"sshd cannot open its log",
         "mkdir /tmp/sshd_log.txt",
         {" stderr: Couldn't open logfile /tmp/sshd_log.txt: Is a directory"}},
        // Without a configuration sshd ends at once: the wait ends with it.
        {"sshd ends", "rm /sshd_config/sshd_config", {"sshd_config"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const LocalDockerImage image = derived_image(row.prepare);
        const std::string name = test::unique_docker_name("env");
        ConcurrencyGroup group("sshd_check");
        group.run([&](ConcurrencyGroup& g) {
            try {
                build_docker_environment(image, {}, g, {.name = name, .environment_prefix = prefix_});
                ADD_FAILURE() << "set up";
            } catch (const SetupError& error) {
                EXPECT_THAT(error.what(), StartsWith("Immediate sshd startup check failed! log: "));
                for (const auto& fragment : row.fragments) EXPECT_THAT(error.what(), HasSubstr(fragment));
            }
        });
        // Closed, not removed: a restart may take it up again.
        EXPECT_EQ(docker_line({"inspect", "-f", "{{.State.Running}}", prefix_ + name}), "false");
    }
}

}  // namespace container_setup_itest_detail
}  // namespace drovanel
