#include "test_support/test_container.hpp"

#include <string>
#include <vector>

#include "core/processes/running_process.hpp"
#include "providers/docker/control_plane.hpp"
#include "test_support/control_plane_seed.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_images.hpp"

namespace drovanel::test {

namespace {

std::string without_line_break(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

TestContainer::TestContainer(ConcurrencyGroup& group, const TestContainerOptions& options) {
    std::vector<std::string> command{"docker", "run", "-d", "--name",
                                     unique_docker_name("drovanel-test-container")};
    for (const auto& [name, port] : options.container_ports) {
        command.insert(command.end(), {"-p", "127.0.0.1::" + std::to_string(port)});
    }
    if (options.has_control_plane) {
        seed_control_plane();
        fetch_control_plane_volume(group);
        const auto mount = get_control_plane_volume_docker_args(group);
        command.insert(command.end(), mount.begin(), mount.end());
    }
    command.push_back(test_base_image());
    container_id_ = without_line_break(run_blocking(command, {.timeout = kDockerCommandTimeout}).stdout);
    ServerPortByName host_ports;
    for (const auto& [name, port] : options.container_ports) {
        const auto published = run_blocking({"docker", "port", container_id_, std::to_string(port) + "/tcp"},
                                            {.timeout = kDockerCommandTimeout});
        // "127.0.0.1:49153"
        const std::string address =
            without_line_break(published.stdout.substr(0, published.stdout.find('\n')));
        host_ports[name] = std::stoi(address.substr(address.rfind(':') + 1));
    }
    environment_ = std::make_unique<DockerEnvironment>(
        DockerEnvironmentFields{
            .container_id = DockerContainerID(container_id_),
            .project_id = ProjectID(),
            .config = {},
            .server_port_by_name = std::move(host_ports),
            .environment_prefix = "drovanel-test-",
            .container_user = std::string(kTestContainerUser),
            .container_user_home = std::string(kTestContainerUserHome),
        },
        group);
}

TestContainer::~TestContainer() {
    environment_.reset();
    run_blocking({"docker", "rm", "-f", container_id_},
                 {.is_checked = false, .timeout = kDockerCommandTimeout});
}

}  // namespace drovanel::test
