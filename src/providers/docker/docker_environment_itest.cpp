// The Docker environment on the real engine, in containers of the test base image.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/processes/running_process.hpp"
#include "providers/common/host_ssh.hpp"
#include "providers/docker/docker_environment.hpp"
#include "providers/docker/docker_errors.hpp"
#include "providers/docker/docker_output.hpp"
#include "providers/docker/docker_process.hpp"
#include "services/git_repo/local_git_repos.hpp"
#include "services/git_repo/remote_git_repos.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/failures.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace drovanel {
namespace docker_environment_itest_detail {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Far above what any step takes; only a hang reaches it.
constexpr Seconds kDockerTimeout{120.0};
constexpr auto kPollLimit = std::chrono::seconds(60);

FinishedProcess docker(std::vector<std::string> arguments, bool is_checked = true) {
    arguments.insert(arguments.begin(), "docker");
    return run_blocking(arguments, {.is_checked = is_checked, .timeout = kDockerTimeout});
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Polls `condition` (a state change in another thread, not a time) until it holds.
void wait_until(const std::function<bool()>& condition) {
    ASSERT_TRUE(test::wait_until(condition, kPollLimit)) << "the condition never held";
}

// A running container of the base image with sshd's port published on loopback, driven as a
// DockerEnvironment on its own concurrency group.
class DockerEnvironmentTest : public test::DockerEngineTest {
  protected:
    void SetUp() override {
        test::DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        group->enter();
        name = test::unique_docker_name("drovanel-dockenv");
        container_id = trimmed(
            docker({"run", "-d", "--name", name, "-p", "127.0.0.1::2222", test::test_base_image()}).stdout);
        const auto port = trimmed(
            docker({"inspect", "-f", "{{(index (index .NetworkSettings.Ports \"2222/tcp\") 0).HostPort}}",
                    container_id})
                .stdout);
        environment = make_environment(container_id, {{"sshd", std::stoi(port)}});
    }

    void TearDown() override {
        if (!environment) return;
        docker({"rm", "-f", container_id}, false);
        environment.reset();
        group->exit();
    }

    std::unique_ptr<DockerEnvironment> make_environment(const std::string& id, ServerPortByName ports = {},
                                                        ConcurrencyGroup* environment_group = nullptr) {
        return std::make_unique<DockerEnvironment>(
            DockerEnvironmentFields{
                .container_id = DockerContainerID(id),
                .project_id = project_id,
                .config = {},
                .server_port_by_name = std::move(ports),
                .environment_prefix = "drovanel-itest-",
                .container_user = "drovanel",
                .container_user_home = "/home/drovanel",
            },
            environment_group ? *environment_group : *group);
    }

    // The command lines of the container's processes.
    std::string process_list() {
        return environment->run_process_to_completion({"ps", "-eo", "args"}).stdout;
    }

    std::shared_ptr<ConcurrencyGroup> group = std::make_shared<ConcurrencyGroup>("docker_environment_itest");
    ProjectID project_id;
    std::string name;
    std::string container_id;
    std::unique_ptr<DockerEnvironment> environment;
};

// ---- starting commands ----

TEST_F(DockerEnvironmentTest, TheTagLineGivesThePidAndDockersRefusalsAreTyped) {
    struct Case {
        std::string name;
        std::function<void()> prepare;
        EnvironmentProcessOptions options;
        std::function<void(const std::exception_ptr&)> check;
        bool is_gone = false;
    };
    const auto ghost = make_environment("drovanel-no-such-container");
    const auto expect_text = [](const std::exception_ptr& failure, const std::string& text) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), text);
        }
    };
    const std::vector<Case> cases{
        {"running container", [] {}, {}, [](const std::exception_ptr& failure) { EXPECT_FALSE(failure); }},
        {"gone container: docker's own error first",
         [] {},
         {},
         [&](const std::exception_ptr& failure) {
             ASSERT_TRUE(failure);
             try {
                 std::rethrow_exception(failure);
             } catch (const ProviderError& error) {
                 EXPECT_THAT(error.what(), HasSubstr("Unexpected first line from stderr"));
                 // Names the docker command.
                 EXPECT_THAT(error.what(), HasSubstr("['docker', 'exec', '-u', 'drovanel', '-w', '/code', "
                                                     "'drovanel-no-such-container', 'sh', '-c'"));
                 EXPECT_THAT(error.what(), HasSubstr("No such container: drovanel-no-such-container"));
             }
         },
         true},
        {"paused",
         [&] {
             docker({"pause", container_id});
         },
         {},
         [&](const std::exception_ptr& failure) {
             ASSERT_TRUE(exception_cast<ContainerPausedError>(failure));
             expect_text(failure, "Container " + container_id + " is not running (paused)");
             docker({"unpause", container_id});
         }},
        {"stopped",
         [&] {
             docker({"stop", "-t", "0", container_id});
         },
         {},
         [&](const std::exception_ptr& failure) {
             ASSERT_TRUE(exception_cast<ContainerNotRunningError>(failure));
             EXPECT_FALSE(exception_cast<ContainerPausedError>(failure));
             expect_text(failure, "Container " + container_id + " is not running");
         }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        row.prepare();
        std::exception_ptr failure;
        try {
            const auto process =
                (row.is_gone ? *ghost : *environment).run_process_in_background({"echo", "out"}, row.options);
            const auto* docker_process = dynamic_cast<DockerRunningProcess*>(process.get());
            ASSERT_NE(docker_process, nullptr);
            EXPECT_EQ(process->wait(), 0);
            ASSERT_TRUE(docker_process->inner_pid().has_value());
            EXPECT_GT(*docker_process->inner_pid(), 0);
            // The tag line is not part of the command's output.
            EXPECT_EQ(process->read_stderr(), "");
            EXPECT_EQ(process->read_stdout(), "out\n");
        } catch (...) {
            failure = std::current_exception();
        }
        row.check(failure);
    }
}

TEST(DockerRunningProcessStart, ASilentClientReturnsAndAHungOneTimesOut) {
    ConcurrencyGroup group("docker_process_start");
    group.run([&](ConcurrencyGroup& g) {
        // Ends without a word: nothing to wait for.
        auto silent = run_background<DockerRunningProcess>({"true"}, {}, "tag", "container", g);
        silent->wait_until_started();
        EXPECT_EQ(silent->wait(), 0);
        EXPECT_FALSE(silent->inner_pid().has_value());

        // Says nothing and does not end, like a hung daemon: the start gives up and stops it.
        auto hung = run_background<DockerRunningProcess>({"sleep", "600"}, {}, "tag", "container", g);
        try {
            hung->wait_until_started(Seconds(0.2));
            ADD_FAILURE() << "no ProviderError";
        } catch (const ProviderError& error) {
            EXPECT_THAT(error.what(), HasSubstr("Docker did not start ['sleep', '600'] within 0.2 seconds"));
        }
        EXPECT_TRUE(hung->is_finished());
    });
}

TEST_F(DockerEnvironmentTest, SecretsReachTheCommandByNameOnly) {
    const auto process = environment->run_process_in_background(
        {"sh", "-c", "printf %s \"$API_TOKEN\""}, {.secrets = {{"API_TOKEN", Secret("s3cret value")}}});
    EXPECT_EQ(process->wait(), 0);
    EXPECT_EQ(process->read_stdout(), "s3cret value");
    for (const auto& argument : process->command()) EXPECT_THAT(argument, Not(HasSubstr("s3cret")));
    EXPECT_THROW(environment->run_process_to_completion({"true"}, {.secrets = {{"A=B", Secret("x")}}}),
                 ValueError);
}

TEST_F(DockerEnvironmentTest, UsersAndTheWorkingFolder) {
    docker({"exec", container_id, "sh", "-c", "echo drovaneladmin:x:1500: >>/etc/group"});
    struct Case {
        std::string name;
        EnvironmentCompletedProcessOptions options;
        std::string output;
    };
    const std::string host_ids = fmt::format("{} {}", ::getuid(), ::getgid());
    const std::vector<Case> cases{
        {"container user in /code", {}, "drovanel 1000 1000 /code\n"},
        {"root elsewhere", {.cwd = "/tmp", .run_as_root = true}, "root 0 0 /tmp\n"},
        {"sudo privileges: host ids, admin group",
         {.run_with_sudo_privileges = true},
         fmt::format("{} {} /code drovaneladmin\n", ::getuid() == 0 ? "root" : std::to_string(::getuid()),
                     host_ids)},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string script =
            row.name.starts_with("sudo")
                ? "echo \"$(id -un) $(id -u) $(id -g) $(pwd) $(id -Gn | tr ' ' '\\n' | "
                  "grep drovaneladmin)\""
                : "echo \"$(id -un) $(id -u) $(id -g) $(pwd)\"";
        EXPECT_EQ(environment->run_process_to_completion({"sh", "-c", script}, row.options).stdout,
                  row.output);
    }
}

// ---- terminating ----

TEST_F(DockerEnvironmentTest, TerminateEndsTheWholeProcessGroupAndNothingElse) {
    struct Case {
        std::string name;
        // Ignoring TERM forces the kill of the whole group.
        std::string trap;
        // The command's own, as the agents read it; a forced kill may leave the client's instead.
        std::optional<int> exit_code;
    };
    const std::vector<Case> cases{{"obeys TERM", "", 143}, {"ignores TERM", "trap '' TERM; ", std::nullopt}};
    const auto bystander = environment->run_process_in_background({"sleep", "2000"});
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A child (bash) with a grandchild (sleep 1001), and a child sleep 1000.
        const auto process = environment->run_process_in_background(
            {"bash", "-c", row.trap + "bash -c '" + row.trap + "sleep 1001 & wait' & sleep 1000 & wait"});
        wait_until([&] {
            const auto list = process_list();
            return list.find("sleep 1000") != std::string::npos &&
                   list.find("sleep 1001") != std::string::npos;
        });
        process->terminate(Seconds(1));
        const auto list = process_list();
        EXPECT_THAT(list, Not(HasSubstr("sleep 1000")));
        EXPECT_THAT(list, Not(HasSubstr("sleep 1001")));
        EXPECT_THAT(list, HasSubstr("sleep 2000"));
        EXPECT_TRUE(process->is_finished());
        if (row.exit_code) EXPECT_EQ(process->poll(), row.exit_code);
    }
    EXPECT_FALSE(bystander->is_finished());
}

// ---- the snapshot guard ----

TEST_F(DockerEnvironmentTest, AWaitingCommitGoesBeforeNewCommandStarts) {
    auto held = std::make_optional(environment->get_snapshot_guard().shared_lock());
    std::optional<ImageTypes> image;
    std::thread snapshotter(
        [&] { image = environment->snapshot(UserConfig{.max_snapshot_size_bytes = 1 << 30}); });
    wait_until([&] { return environment->get_snapshot_guard().waiting_excluders() == 1; });
    std::thread starter([&] { environment->run_process_to_completion({"touch", "/tmp/started"}); });
    // The start waits behind the commit, although only a sharer holds the guard.
    wait_until([&] { return environment->get_snapshot_guard().waiting_sharers() == 1; });
    held.reset();
    snapshotter.join();
    starter.join();

    ASSERT_TRUE(image.has_value());
    const auto& image_id = std::get<LocalDockerImage>(*image).image_id.str();
    EXPECT_TRUE(environment->exists("/tmp/started"));
    // The commit came first: the image lacks what the command made.
    EXPECT_EQ(
        docker({"run", "--rm", "--entrypoint", "test", image_id, "-e", "/tmp/started"}, false).returncode, 1);
    docker({"rmi", image_id}, false);
}

// ---- snapshots ----

TEST_F(DockerEnvironmentTest, ASnapshotOfTheLimitIsReturnedAndOneByteMoreRestarts) {
    environment->run_process_to_completion({"sh", "-c", "head -c 300000 /dev/urandom >/tmp/payload"});
    std::vector<std::pair<ImageTypes, bool>> told;
    auto told_environment = std::make_unique<DockerEnvironment>(
        DockerEnvironmentFields{
            .container_id = DockerContainerID(container_id),
            .project_id = project_id,
            .container_user = "drovanel",
            .snapshot_callback = [&](const ImageTypes& image,
                                     bool is_persisted) { told.emplace_back(image, is_persisted); }},
        *group);
    const auto first = std::get<LocalDockerImage>(
        told_environment->snapshot(UserConfig{.max_snapshot_size_bytes = 1 << 30}));
    const std::int64_t size = get_unique_snapshot_size_bytes(*group, first.image_id.str());
    EXPECT_GE(size, 300000);
    // The size came from the engine's socket; the command line agrees.
    const char* docker_host = ::getenv("DOCKER_HOST");
    ASSERT_NE(docker_host, nullptr);
    EXPECT_TRUE(docker_engine_socket(docker_host, std::nullopt, std::nullopt).has_value());
    const FinishedProcess history =
        group->run_process_to_completion({"docker", "history", "--human=false", "--no-trunc", "--format",
                                          "{{.ID}}: {{.Size}}", first.image_id.str()});
    EXPECT_EQ(parse_layer_size(history.stdout, first.image_id.str()), size);
    EXPECT_THAT(first.image_id.str(), ::testing::StartsWith("sha256:"));

    const auto at_limit = told_environment->snapshot(UserConfig{.max_snapshot_size_bytes = size});
    std::optional<LocalDockerImage> over;
    try {
        told_environment->snapshot(UserConfig{.max_snapshot_size_bytes = size - 1});
        ADD_FAILURE() << "no EnvironmentRestartRequired";
    } catch (const EnvironmentRestartRequired& restart) {
        over = std::get<LocalDockerImage>(restart.image());
    }
    ASSERT_TRUE(over.has_value());
    // The oversized snapshot is kept and its image exists.
    EXPECT_EQ(get_unique_snapshot_size_bytes(*group, over->image_id.str()), size);
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(std::get<LocalDockerImage>(told[2].first), *over);
    EXPECT_FALSE(told[2].second);
    for (const auto& [image, is_persisted] : told)
        docker({"rmi", std::get<LocalDockerImage>(image).image_id.str()}, false);
    (void)at_limit;
}

TEST_F(DockerEnvironmentTest, TheImagesPackMtimeRestoreRunsBeforeTheCommitOnlyWhereTheSetUpFoundIt) {
    // The image's optional script; what it leaves behind is in the commit when it ran first.
    docker({"exec", "--user", "root", container_id, "sh", "-c",
            "mkdir -p /telvo_addons && printf '#!/bin/sh\\ntouch /tmp/pack_mtimes_restored\\n' > "
            "/telvo_addons/restore_pack_mtimes.sh && chmod 755 /telvo_addons/restore_pack_mtimes.sh"});
    struct Case {
        std::string name;
        bool has_pack_mtime_restore;
        int test_returncode;
    };
    const std::vector<Case> cases{{"found at set-up", true, 0}, {"not found at set-up", false, 1}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        docker({"exec", "--user", "root", container_id, "rm", "-f", "/tmp/pack_mtimes_restored"});
        DockerEnvironment snapshotted(
            DockerEnvironmentFields{.container_id = DockerContainerID(container_id),
                                    .project_id = project_id,
                                    .container_user = "drovanel",
                                    .has_pack_mtime_restore = row.has_pack_mtime_restore},
            *group);
        const std::string image_id =
            image_id_text(snapshotted.snapshot(UserConfig{.max_snapshot_size_bytes = 1 << 30}));
        EXPECT_EQ(docker({"run", "--rm", "--entrypoint", "test", image_id, "-e", "/tmp/pack_mtimes_restored"},
                         false)
                      .returncode,
                  row.test_returncode);
        docker({"rmi", image_id}, false);
    }
}

TEST_F(DockerEnvironmentTest, TheSizeOfAMissingImageIsAProviderError) {
    EXPECT_THROW(get_unique_snapshot_size_bytes(*group, "sha256:" + std::string(64, '0')), ProviderError);
}

// ---- files ----

TEST_F(DockerEnvironmentTest, WritesAppendAndReadsAreByteExact) {
    std::string all_bytes;
    for (int value = 0; value < 256; ++value) all_bytes.push_back(static_cast<char>(value));
    environment->write_file("/code/deep/er/bytes.bin", all_bytes);
    EXPECT_EQ(environment->read_file("/code/deep/er/bytes.bin"), all_bytes);

    environment->write_file("/code/log.txt", "one\n");
    environment->write_file("/code/log.txt", "two\n", FileWriteMode::APPEND);
    EXPECT_EQ(environment->read_file("/code/log.txt"), "one\ntwo\n");
    environment->write_file("/code/log.txt", "three", FileWriteMode::REPLACE);
    EXPECT_EQ(environment->read_file("/code/log.txt"), "three");
    // Written as the container user.
    EXPECT_EQ(environment->run_process_to_completion({"stat", "-c", "%U", "/code/log.txt"}).stdout,
              "drovanel\n");

    // The user cannot write into root's folder.
    EXPECT_THROW(environment->write_file("/root/x", "no"), EnvironmentFailure);
    // A name that looks like an option is a file name.
    EXPECT_THROW(environment->read_file("--help"), FileNotFoundEnvironmentError);
    // Only a regular file is read: a FIFO would hold the reader until a writer comes.
    environment->run_process_to_completion({"mkfifo", "/code/pipe"});
    EXPECT_THROW(environment->read_file("/code/pipe"), FileNotFoundEnvironmentError);
    EXPECT_THROW(environment->read_file("/code/deep"), IsADirectoryEnvironmentError);
    try {
        environment->read_file("/code/missing");
        ADD_FAILURE() << "no FileNotFoundEnvironmentError";
    } catch (const FileNotFoundError& error) {
        EXPECT_THAT(dynamic_cast<const std::exception&>(error).what(),
                    HasSubstr("Failed to read file /code/missing: "));
    }
}

TEST_F(DockerEnvironmentTest, ALargeFileIsHeldOnceWhileRead) {
    constexpr std::size_t kSize = 24 << 20;
    const std::string line = "abcdefghijklmnopqrstuvwxyz0123456789";
    environment->run_process_to_completion(
        {"sh", "-c",
         fmt::format("yes {} | head -c {} > /code/big.txt && ln -s /code/big.txt /code/big-link", line,
                     kSize)});
    const auto peak_mib = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return usage.ru_maxrss / 1024;
    };
    const long before = peak_mib();
    // A relative path from the container's working folder, through a link that only the
    // container can follow.
    const std::string content = environment->read_file("big-link");
    // Base64 text through the runner held it about four times over.
    EXPECT_LT(peak_mib() - before, 2 * static_cast<long>(kSize >> 20));
    ASSERT_EQ(content.size(), kSize);
    std::string expected;
    while (expected.size() < kSize) expected += line + "\n";
    expected.resize(kSize);
    EXPECT_TRUE(content == expected);
}

TEST_F(DockerEnvironmentTest, MovesModificationTimesAndAtomicWrites) {
    environment->write_file("/code/a.txt", "a");
    environment->move_file("/code/a.txt", "/code/new/folder/b.txt");
    EXPECT_FALSE(environment->exists("/code/a.txt"));
    EXPECT_EQ(environment->read_file("/code/new/folder/b.txt"), "a");
    EXPECT_THROW(environment->move_file("/code/a.txt", "/code/c.txt"), FileNotFoundEnvironmentError);

    environment->run_process_to_completion({"touch", "-d", "@1700000000", "/code/new/folder/b.txt"});
    EXPECT_EQ(environment->get_file_mtime("/code/new/folder/b.txt"), 1700000000.0);
    EXPECT_THROW(environment->get_file_mtime("/code/nothing"), FileNotFoundEnvironmentError);

    environment->write_atomically("/code/state.json", ".tmp-1", "{\"v\": 1}");
    environment->write_atomically("/code/state.json", ".tmp-1", "{\"v\": 2}");
    EXPECT_EQ(environment->read_file("/code/state.json"), "{\"v\": 2}");
    EXPECT_FALSE(environment->exists("/code/state.json.tmp-1"));
    // Below a file: no folder can be made, and the failure says so.
    EXPECT_THROW(environment->write_atomically("/code/state.json/inner", ".tmp-1", "x"), EnvironmentFailure);
    EXPECT_EQ(environment->read_file("/code/state.json"), "{\"v\": 2}");
}

TEST_F(DockerEnvironmentTest, CopiesBothWaysWithArgumentErrorsBeforeDocker) {
    test::TempDir host;
    test::write_text(host.path() / "in" / "sub" / "f.txt", "payload");

    // Argument errors come first: against a container that does not exist they still win.
    const auto ghost = make_environment("drovanel-no-such-container");
    EXPECT_THROW(ghost->copy_from_local(host.path() / "missing", "/code/x"), FileNotFoundEnvironmentError);
    EXPECT_THROW(ghost->copy_from_local(host.path() / "in", "/code/x", false), IsADirectoryEnvironmentError);
    EXPECT_THROW(ghost->copy_from_local(host.path() / "in" / "sub" / "f.txt", "/code/x"), EnvironmentFailure);

    environment->copy_from_local(host.path() / "in", "/code/copied/in");
    EXPECT_EQ(environment->read_file("/code/copied/in/sub/f.txt"), "payload");
    // docker cp makes root's files; they are handed to the container user.
    EXPECT_EQ(
        environment->run_process_to_completion({"stat", "-c", "%U", "/code/copied/in/sub/f.txt"}).stdout,
        "drovanel\n");

    EXPECT_THROW(environment->copy_to_local("/code/copied/nothing", host.path() / "out"),
                 FileNotFoundEnvironmentError);
    EXPECT_THROW(environment->copy_to_local("/code/copied/in", host.path() / "out", false),
                 IsADirectoryEnvironmentError);
    environment->copy_to_local("/code/copied/in", host.path() / "out" / "deeper" / "in");
    EXPECT_EQ(test::read_file(host.path() / "out" / "deeper" / "in" / "sub" / "f.txt"), "payload");

    // A path climbing above the container's root stays inside the container.
    environment->copy_to_local("/../../../etc/hostname", host.path() / "hostname");
    EXPECT_EQ(trimmed(test::read_file(host.path() / "hostname")), container_id.substr(0, 12));
}

TEST_F(DockerEnvironmentTest, CopiedLinksNeverLeadToThisMachinesOwnFiles) {
    test::TempDir host;
    struct Row {
        const char* name;
        std::string link_target;
        bool is_refused;
    };
    const std::vector<Row> rows = {
        {"absolute", "/etc/hostname", true},
        {"climbing out of the tree", "../../etc/hostname", true},
        {"beside the tree", "../elsewhere", true},
        {"inside the tree", "sub/f.txt", false},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const std::string tree = fmt::format("/code/tree{}", i);
        environment->run_process_to_completion(
            {"sh", "-c",
             fmt::format("mkdir -p {0}/sub && echo in > {0}/sub/f.txt && ln -s {1} {0}/link", tree,
                         row.link_target)});
        const fs::path copy = host.path() / fmt::format("tree{}", i);
        const auto failure = test::failure_of([&] { environment->copy_to_local(tree, copy); });
        if (row.is_refused) {
            EXPECT_NE(exception_cast<EnvironmentFailure>(failure), nullptr);
            // The docker client refuses a relative link leading out by itself.
            EXPECT_THAT(exception_text(failure), HasSubstr(row.link_target));
            EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
        } else {
            EXPECT_EQ(failure, nullptr) << exception_text(failure);
            EXPECT_EQ(fs::read_symlink(copy / "link"), row.link_target);
            EXPECT_EQ(test::read_file(copy / "link"), "in\n");
        }
    }
    // Nothing staged is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(host.path()), fs::directory_iterator()), 1);

    // A path that is itself a link is copied as what it leads to in the container.
    environment->run_process_to_completion({"ln", "-s", "/etc/hostname", "/code/top-link"});
    environment->copy_to_local("/code/top-link", host.path() / "top");
    EXPECT_FALSE(fs::is_symlink(host.path() / "top"));
    EXPECT_EQ(trimmed(test::read_file(host.path() / "top")), container_id.substr(0, 12));
}

TEST_F(DockerEnvironmentTest, ExistsAnswersForALiveContainerAndRaisesForAGoneOne) {
    EXPECT_TRUE(environment->exists("/code"));
    EXPECT_FALSE(environment->exists("/code/nothing"));
    EXPECT_TRUE(environment->is_alive());
    docker({"rm", "-f", container_id});
    EXPECT_FALSE(environment->is_alive());
    try {
        environment->exists("/code");
        ADD_FAILURE() << "no EnvironmentFailure";
    } catch (const EnvironmentFailure& failure) {
        EXPECT_THAT(failure.what(), HasSubstr("Failed to check if path exists because docker exec failed"));
        EXPECT_THAT(failure.what(), HasSubstr("No such container"));
    }
}

// ---- health, closing and removal ----

TEST_F(DockerEnvironmentTest, HealthCoversTheChecksAndTheConcurrencyGroup) {
    environment->raise_if_not_healthy();
    auto child = group->make_concurrency_group("environment");
    child->enter();
    auto in_child = make_environment(container_id, {}, child.get());
    in_child->raise_if_not_healthy();
    child->shutdown();
    try {
        in_child->raise_if_not_healthy();
        ADD_FAILURE() << "no EnvironmentNotHealthy";
    } catch (const EnvironmentNotHealthy& error) {
        EXPECT_EQ(std::string(error.what()), "Environment concurrency group is not healthy");
        EXPECT_TRUE(error.cause());
    }
    child->exit();

    environment->register_healthcheck([] { return std::optional<std::string>("sshd process exited: 255"); });
    try {
        environment->raise_if_not_healthy();
        ADD_FAILURE() << "no EnvironmentNotHealthy";
    } catch (const EnvironmentNotHealthy& error) {
        EXPECT_THAT(error.what(), HasSubstr("is not healthy: sshd process exited: 255"));
    }
}

TEST_F(DockerEnvironmentTest, CloseStopsCommandsAndContainerDestroyRemovesIt) {
    const auto process = environment->run_process_in_background({"sleep", "1000"});
    environment->close();
    EXPECT_EQ(process->wait(Seconds(30)), 143);
    EXPECT_FALSE(environment->is_alive());
    EXPECT_EQ(trimmed(docker({"inspect", "-f", "{{.State.Status}}", container_id}).stdout), "exited");

    docker({"start", container_id});
    environment->destroy();
    EXPECT_NE(docker({"inspect", container_id}, false).returncode, 0);
    // Gone already: stopping, killing and removing are quiet.
    stop_docker_container(container_id, *group);
    stop_docker_container(container_id, *group, true);
    remove_docker_container(container_id, *group);
}

// ---- the repository over the container's sshd ----

TEST_F(DockerEnvironmentTest, ACommitInTheContainerReachesTheHostRepositoryOverSshd) {
    test::isolate_git_config();
    // git reaches the container through the data folder's ssh, with the task key pair.
    const auto keypair = ensure_local_drovanel_ssh_configured(test::use_temporary_data_folder());
    environment->write_file("/home/drovanel/.ssh/authorized_keys", test::read_file(keypair / "id_rsa.pub"));
    const auto sshd =
        environment->run_process_in_background({"/usr/sbin/sshd", "-D", "-e"}, {.run_as_root = true});

    // The workspace repository; a push goes to a branch that is not checked out.
    environment->run_process_to_completion({"git", "init", "-q", "-b", "main", "/code"});
    environment->run_process_to_completion(
        {"sh", "-c", "git config user.name Agent && git config user.email agent@example.com"});
    test::TempDir host;
    const auto user_repo_path = host.path() / "user";
    test::init_repo(user_repo_path);
    LocalWritableGitRepo user_repo(user_repo_path, *group);
    // Docker's proxy may take a moment to forward the published port.
    std::string push_failure;
    wait_until([&] {
        try {
            environment->push_into_environment_repo(user_repo, "main", "task");
            return true;
        } catch (const std::exception& error) {
            push_failure = error.what();
            return false;
        }
    });
    ASSERT_FALSE(HasFatalFailure()) << push_failure;
    EXPECT_THAT(environment->get_repo_url(),
                ::testing::MatchesRegex("ssh://drovanel@127\\.0\\.0\\.1:[0-9]+/code"));

    RemoteWritableGitRepo workspace(*environment);
    workspace.run_git({"checkout", "-q", "task"});
    environment->write_file("/code/agent.txt", "made inside\n");
    workspace.run_git({"add", "agent.txt"});
    workspace.run_git({"commit", "-q", "-m", "agent change"});
    const std::string inside = trimmed(workspace.run_git({"rev-parse", "HEAD"}));

    user_repo.fetch_remote_branch_into_local("from-task", environment->get_repo_url(), "task");
    EXPECT_EQ(test::git_line(user_repo_path, {"rev-parse", "from-task"}), inside);
    EXPECT_EQ(test::git_line(user_repo_path, {"show", "from-task:agent.txt"}), "made inside");
    EXPECT_FALSE(sshd->is_finished());
}

}  // namespace docker_environment_itest_detail
}  // namespace drovanel
