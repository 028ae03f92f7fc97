// The Docker status check and the health guard against the real engine and the real docker client:
// the texts they classify are Docker's own.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/models/json.hpp"
#include "interfaces/environments/provider.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/host_folder_environment.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::provider_itest {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A unix socket that takes connections into its backlog and never answers: a hung daemon.
class SilentSocket {
  public:
    explicit SilentSocket(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string text = path.string();
        EXPECT_LT(text.size(), sizeof(address.sun_path));
        text.copy(address.sun_path, sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
    }
    ~SilentSocket() { ::close(fd_); }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

  private:
    int fd_;
};

void write_program(const std::filesystem::path& path, const std::string& body) {
    {
        std::ofstream out(path);
        out << "#!/bin/sh\n" << body << "\n";
    }
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
}

std::string docker_client() {
    for (const char* candidate : {"/usr/local/bin/docker", "/usr/bin/docker"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    ADD_FAILURE() << "no docker client";
    return "docker";
}

class DockerStatus : public test::DockerEngineTest {};

TEST_F(DockerStatus, TellsTheWaysDockerIsDownApartByItsOwnTexts) {
    test::TempDir dir;
    SilentSocket hung(dir.path() / "hung.sock");
    // A folder with no docker in it, and one whose docker is the real client run as an unprivileged
    // user, whom the engine's root-owned socket refuses.
    std::filesystem::create_directories(dir.path() / "empty");
    std::filesystem::create_directories(dir.path() / "unprivileged");
    write_program(dir.path() / "unprivileged" / "docker",
                  "exec setpriv --reuid=65534 --regid=65534 --clear-groups " + docker_client() + " \"$@\"");
    const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";

    struct Row {
        const char* name;
        std::optional<std::string> docker_host;  // none: the test engine
        std::optional<std::string> path;         // none: unchanged
        Seconds timeout;
        const char* object_type;
        const char* message_start;
    };
    const Row rows[] = {
        {"the engine answers", std::nullopt, std::nullopt, kDockerStatusTimeout, "OkStatus",
         "Docker is available"},
        {"no daemon behind the socket", "unix://" + (dir.path() / "dead.sock").string(), std::nullopt,
         kDockerStatusTimeout, "DownStatus", "Docker daemon is not running"},
        {"the socket refuses the user", std::nullopt, (dir.path() / "unprivileged").string() + ":" + path,
         kDockerStatusTimeout, "DownStatus", "Permission denied accessing Docker"},
        {"no docker program", std::nullopt, (dir.path() / "empty").string(), kDockerStatusTimeout,
         "DownStatus", "Command failed to start"},
        // Stopped at the time-out; the group's runner reports that by the exit status of the stop.
        {"a daemon that never answers", "unix://" + (dir.path() / "hung.sock").string(), std::nullopt,
         Seconds{1.0}, "DownStatus", "Command "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<test::ScopedEnvironment> host;
        if (row.docker_host)
            host.emplace({std::pair<std::string, std::string>("DOCKER_HOST", *row.docker_host)});
        std::optional<test::ScopedEnvironment> search_path;
        if (row.path) search_path.emplace({std::pair<std::string, std::string>("PATH", *row.path)});

        ConcurrencyGroup group("docker_status");
        const ProviderStatusTypes status =
            group.run([&](ConcurrencyGroup& g) { return get_docker_status(g, row.timeout); });
        const json::Json written = model_dump(status);
        EXPECT_EQ(written.at("object_type"), row.object_type);
        const std::string message = written.at("message").get<std::string>();
        EXPECT_THAT(message, StartsWith(row.message_start));
        // Not available: the message is the failure's whole text.
        if (std::string_view(row.message_start).rfind("Command ", 0) == 0) {
            EXPECT_THAT(message, HasSubstr("command=`docker ps`"));
        }
    }
}

TEST_F(DockerStatus, GuardedOperationsReportADownEngineInsteadOfTheirOwnFailure) {
    test::TempDir root;
    const std::string dead_socket = "unix://" + (root.path() / "dead.sock").string();
    for (const bool is_engine_down : {false, true}) {
        SCOPED_TRACE(is_engine_down ? "engine down" : "engine up");
        std::optional<test::ScopedEnvironment> host;
        if (is_engine_down) host.emplace({std::pair<std::string, std::string>("DOCKER_HOST", dead_socket)});
        ConcurrencyGroup group("environment");
        group.run([&](ConcurrencyGroup& g) {
            const auto environment =
                test::make_host_folder_environment(g, [&] { return get_docker_status(g); });
            try {
                // An operation the environment does not guard itself.
                check_provider_health_on_failure(*environment,
                                                 [&] { return environment->get_file_mtime("/missing"); });
                ADD_FAILURE() << "no failure";
            } catch (const ProviderIsDownError& e) {
                EXPECT_TRUE(is_engine_down);
                EXPECT_STREQ(e.what(), "Provider is unavailable: Docker daemon is not running");
                EXPECT_TRUE(exception_cast<FileNotFoundEnvironmentError>(e.cause()) != nullptr);
            } catch (const FileNotFoundEnvironmentError&) {
                EXPECT_FALSE(is_engine_down);
            }
        });
    }
}

}  // namespace drovanel::provider_itest
