// The `docker run` arguments and the addresses of a Docker environment, for each kind of DOCKER_HOST.

#include "providers/docker/container_setup.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/docker/control_plane.hpp"
#include "providers/docker/docker_environment.hpp"

namespace drovanel {
namespace {

// Sets or unsets DOCKER_HOST and names the control-plane volume (so that no file is read for it)
// until destroyed.
class DockerHostScope {
  public:
    explicit DockerHostScope(const std::optional<std::string>& docker_host) {
        for (const char* name : {"DOCKER_HOST", kVolumeVariable}) {
            const char* value = ::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        if (docker_host) {
            ::setenv("DOCKER_HOST", docker_host->c_str(), 1);
        } else {
            ::unsetenv("DOCKER_HOST");
        }
        ::setenv(kVolumeVariable, "drovanel-unit-cp", 1);
    }
    ~DockerHostScope() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    DockerHostScope(const DockerHostScope&) = delete;
    DockerHostScope& operator=(const DockerHostScope&) = delete;

  private:
    static constexpr const char* kVolumeVariable = "DROVANEL_CONTROL_PLANE_VOLUME";
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct HostRow {
    std::string name;
    std::optional<std::string> docker_host;
    // How the host stands before ":<port>".
    std::string address;
};

const std::vector<HostRow>& host_rows() {
    static const std::vector<HostRow> rows{
        {"DOCKER_HOST unset", std::nullopt, "127.0.0.1"},
        {"unix socket", "unix:///var/run/docker.sock", "127.0.0.1"},
        {"IPv4 tcp host", "tcp://192.0.2.7:2376", "192.0.2.7"},
        {"IPv6 tcp host", "tcp://[2001:db8::7]:2376", "[2001:db8::7]"},
    };
    return rows;
}

TEST(BaseDockerCreateArgs, AreTheRecordedListForEveryDockerHost) {
    static_assert(std::string_view(kControlPlaneVolumeEnvVar) == "DROVANEL_CONTROL_PLANE_VOLUME");
    ConcurrencyGroup group("create_args");
    group.run([&](ConcurrencyGroup& g) {
        for (const auto& row : host_rows()) {
            SCOPED_TRACE(row.name);
            const DockerHostScope scope(row.docker_host);
            // The default configuration: ports in the map's (name) order, sshd before terminal.
            EXPECT_EQ(get_base_docker_create_args("drovanel-task",
                                                  LocalDockerEnvironmentConfig{}.server_port_by_name, g),
                      (std::vector<std::string>{
                          "docker", "run", "-td", "--name", "drovanel-task", "-v",
                          "checks_volume:/agent/data", "-e", "NODE_OPTIONS=--max-old-space-size=4096", "-e",
                          "POWERLEVEL9K_DISABLE_GITSTATUS=true", "-p", row.address + "::2222", "-p",
                          row.address + "::80", "-v", "drovanel-unit-cp:/telvo:ro"}));
        }
    });
}

TEST(DockerEnvironmentAddresses, BracketAnIpv6HostBeforeThePort) {
    ConcurrencyGroup group("addresses");
    group.run([&](ConcurrencyGroup& g) {
        const DockerEnvironment environment(
            DockerEnvironmentFields{.container_id = DockerContainerID("c0ffee"),
                                    .project_id = ProjectID(),
                                    .config = {},
                                    .server_port_by_name = {{"sshd", 32768}, {"terminal", 32769}},
                                    .container_user = "drovanel",
                                    .container_user_home = "/home/drovanel"},
            g);
        for (const auto& row : host_rows()) {
            SCOPED_TRACE(row.name);
            const DockerHostScope scope(row.docker_host);
            EXPECT_EQ(environment.get_repo_url(), "ssh://drovanel@" + row.address + ":32768/code");
            EXPECT_EQ(environment.get_repo_url_for_mutagen(), "drovanel@" + row.address + ":32768:/code");
            EXPECT_EQ(environment.get_server_url("terminal"), "http://" + row.address + ":32769");
        }
    });
}

}  // namespace
}  // namespace drovanel
