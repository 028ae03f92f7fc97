#include "test_support/docker_test_environment.hpp"

#include <vector>

#include "core/processes/running_process.hpp"
#include "providers/docker/control_plane.hpp"
#include "test_support/control_plane.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::test {
namespace docker_test_environment_detail {

// Far above what any step takes; only a hang reaches it.
constexpr Seconds kDockerTimeout{120.0};

std::string docker(std::vector<std::string> arguments, bool is_checked = true) {
    arguments.insert(arguments.begin(), "docker");
    std::string out = run_blocking(arguments, {.is_checked = is_checked, .timeout = kDockerTimeout}).stdout;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace docker_test_environment_detail

LocalDockerImage build_test_task_image(const std::string& tag) {
    const TempDir folder;
    const auto repo = folder.path() / "repo";
    write_text(repo / "README.md", "hello\n");
    write_text(repo / ".devcontainer" / "devcontainer.json",
               R"({"image": ")" + test_base_image() + R"(", "containerUser": "drovanel"})");
    std::filesystem::create_directories(folder.path() / "cached");
    run_blocking({"tar", "-cf", (folder.path() / "cached" / "repo.tar").string(), "-C", repo.string(), "."});
    ConcurrencyGroup group("build_test_task_image");
    return group.run([&](ConcurrencyGroup& g) {
        return build_local_devcontainer_image(
            {.devcontainer_json_path = (repo / ".devcontainer/devcontainer.json").string()},
            folder.path() / "cached", ProjectID(), tag, g);
    });
}

TestDockerEnvironment::TestDockerEnvironment(const ServerPortByName& ports, bool has_control_plane,
                                             const std::string& image)
    : group_(std::make_shared<ConcurrencyGroup>("test_docker_environment")) {
    using docker_test_environment_detail::docker;
    std::vector<std::string> run{"run", "-d", "--name", unique_docker_name("drovanel-testenv")};
    for (const auto& [name, port] : ports)
        run.insert(run.end(), {"-p", "127.0.0.1::" + std::to_string(port)});
    if (has_control_plane) {
        use_test_control_plane();
        ConcurrencyGroup fetch("test_docker_environment_control_plane");
        fetch.run([&](ConcurrencyGroup& g) {
            fetch_control_plane_volume(g);
            const auto mount = get_control_plane_volume_docker_args(g);
            run.insert(run.end(), mount.begin(), mount.end());
        });
    }
    run.push_back(image.empty() ? test_base_image() : image);
    container_id_ = docker(run);
    ServerPortByName published;
    for (const auto& [name, port] : ports) {
        const std::string host_port = docker(
            {"inspect", "-f",
             "{{(index (index .NetworkSettings.Ports \"" + std::to_string(port) + "/tcp\") 0).HostPort}}",
             container_id_});
        published.emplace(name, std::stoi(host_port));
    }
    group_->enter();
    environment_ = std::make_unique<DockerEnvironment>(
        DockerEnvironmentFields{
            .container_id = DockerContainerID(container_id_),
            .project_id = ProjectID(),
            .config = {},
            .server_port_by_name = std::move(published),
            .environment_prefix = "drovanel-itest-",
            .container_user = "drovanel",
            .container_user_home = "/home/drovanel",
        },
        *group_);
}

std::string TestDockerEnvironment::run_script(const std::string& script, bool run_as_root,
                                              bool is_checked) const {
    return environment_
        ->run_process_to_completion({"bash", "-c", script},
                                    {.is_checked = is_checked, .cwd = "/code", .run_as_root = run_as_root})
        .stdout;
}

void TestDockerEnvironment::prepare_for_agents() const {
    // The group goes in through docker exec: running as root inside the environment needs it.
    docker_test_environment_detail::docker(
        {"exec", container_id_, "sh", "-c",
         "grep -q '^drovaneladmin:' /etc/group || echo drovaneladmin:x:1500: >>/etc/group"});
    run_script("mkdir -p /telvo_addons/state /telvo_addons/artifacts && chown -R " +
                   environment_->get_container_user() + " /telvo_addons",
               true);
}

TestDockerEnvironment::~TestDockerEnvironment() {
    docker_test_environment_detail::docker({"rm", "-f", container_id_}, false);
    environment_.reset();
    group_->exit();
}

}  // namespace drovanel::test
