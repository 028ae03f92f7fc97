// The host SSH set-up with the host's real ssh-keygen.

#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/processes/process_errors.hpp"
#include "providers/common/host_ssh.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/ssh_server.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::host_ssh_itest {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::vector<std::string> entry_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    return names;
}

ino_t inode(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

TEST(HostSsh, EightThreadsAtOnceMakeExactlyOneKeyPair) {
    test::TempDir data;
    // Each ssh-keygen run leaves a line here, besides running the real one.
    test::TempDir bin;
    const auto counter = bin.path() / "runs";
    {
        std::ofstream script(bin.path() / "ssh-keygen");
        script << "#!/bin/sh\necho run >>'" << counter.string() << "'\nexec /usr/bin/ssh-keygen \"$@\"\n";
    }
    std::filesystem::permissions(bin.path() / "ssh-keygen", std::filesystem::perms::owner_all);
    const std::string path = std::string(bin.path()) + ":" + ::getenv("PATH");
    test::ScopedEnvironment search_path({{"PATH", path}});

    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<std::filesystem::path> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = ensure_local_drovanel_ssh_configured(data.path());
        });
    }
    for (auto& thread : threads) thread.join();

    const auto keypair = data.path() / "task_container_keypair";
    for (const auto& result : results) EXPECT_EQ(result, keypair);
    EXPECT_EQ(test::read_lines(counter).size(), 1u);
    EXPECT_THAT(entry_names(keypair), UnorderedElementsAre("id_rsa", "id_rsa.pub"));
    // The private key is the owner's alone, as ssh demands.
    EXPECT_EQ(std::filesystem::status(keypair / "id_rsa").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto public_key = test::read_file(keypair / "id_rsa.pub");
    EXPECT_EQ(public_key.rfind("ssh-rsa ", 0), 0u);

    // A second call makes nothing new.
    ensure_local_drovanel_ssh_configured(data.path());
    EXPECT_EQ(test::read_lines(counter).size(), 1u);
    EXPECT_EQ(test::read_file(keypair / "id_rsa.pub"), public_key);
}

TEST(HostSsh, AHalfPairIsReplacedWhole) {
    test::TempDir data;
    const auto keypair = data.path() / "task_container_keypair";
    std::filesystem::create_directories(keypair);
    std::ofstream(keypair / "id_rsa.pub") << "ssh-rsa stale\n";
    ensure_local_drovanel_ssh_configured(data.path());
    EXPECT_THAT(entry_names(keypair), UnorderedElementsAre("id_rsa", "id_rsa.pub"));
    EXPECT_NE(test::read_file(keypair / "id_rsa.pub"), "ssh-rsa stale\n");
}

TEST(HostSsh, AFailingKeyGenerationLeavesNoKeyFiles) {
    test::TempDir data;
    test::TempDir bin;
    // Writes part of a pair, then fails.
    {
        std::ofstream script(bin.path() / "ssh-keygen");
        script << "#!/bin/sh\nwhile [ \"$1\" != -f ]; do shift; done\necho half >\"$2\"\necho 'no entropy' "
                  ">&2\nexit 1\n";
    }
    std::filesystem::permissions(bin.path() / "ssh-keygen", std::filesystem::perms::owner_all);
    test::ScopedEnvironment search_path({{"PATH", std::string(bin.path()) + ":" + ::getenv("PATH")}});

    EXPECT_THROW(ensure_local_drovanel_ssh_configured(data.path()), ProcessError);
    EXPECT_THAT(entry_names(data.path() / "task_container_keypair"), IsEmpty());
}

TEST(HostSsh, TheSshFolderIsRewrittenOnlyWhenItsContentChanged) {
    test::TempDir data;
    const auto ssh = data.path() / "ssh" / "ssh";
    ensure_local_drovanel_ssh_configured(data.path());
    ASSERT_TRUE(std::filesystem::exists(ssh));
    EXPECT_NE(std::filesystem::status(ssh).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);
    const ino_t first = inode(ssh);

    // Unchanged: the same file stays (a running ssh keeps its file).
    ensure_local_drovanel_ssh_configured(data.path());
    EXPECT_EQ(inode(ssh), first);

    // Changed: a new file is renamed into place; a reader of the old one keeps reading it whole.
    std::ofstream(ssh, std::ios::trunc) << "#!/bin/sh\nexit 3\n";
    std::ifstream old_reader(ssh);
    const ino_t changed = inode(ssh);
    copy_ssh_config(data.path() / "ssh");
    EXPECT_NE(inode(ssh), changed);
    EXPECT_EQ(test::read_file(ssh), packaged_ssh_config().front().content);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(old_reader)), std::istreambuf_iterator<char>()),
              "#!/bin/sh\nexit 3\n");
}

class PackagedSsh : public test::SshServerTest {};

TEST_F(PackagedSsh, LogsIntoAServerThatTrustsTheTaskKey) {
    test::TempDir data;
    const auto keypair = ensure_local_drovanel_ssh_configured(data.path());
    test::SshServer server;
    // The server trusts the task key alone, as a task image does.
    const auto connection = server.connection();
    std::filesystem::copy_file(keypair / "id_rsa.pub", connection.keyfile->parent_path() / "authorized_keys",
                               std::filesystem::copy_options::overwrite_existing);
    server.start();
    const auto result =
        run_blocking({(data.path() / "ssh" / "ssh").string(), "-p", std::to_string(connection.port), "-o",
                      "BatchMode=yes", connection.user + "@" + connection.host, "echo", "logged in"},
                     {.is_checked = true, .timeout = Seconds(120)});
    EXPECT_EQ(result.stdout, "logged in\n");
}

}  // namespace drovanel::host_ssh_itest
