#pragma once

// A running container of the test base image, driven as a DockerEnvironment on a concurrency group
// of its own: for tests of what runs in environments (checks, agents) on the real engine. The
// container goes with the object. Use inside a DockerEngineTest; link drovanel_test_environment.

#include <memory>
#include <string>

#include "core/concurrency/concurrency_group.hpp"
#include "providers/docker/docker_environment.hpp"
#include "providers/docker/image_build.hpp"

namespace drovanel::test {

// A task's image as the program wraps it, for a repository whose definition names the test base
// image and its user "drovanel"; tagged `tag` (the caller removes it).
LocalDockerImage build_test_task_image(const std::string& tag);

class TestDockerEnvironment {
  public:
    // `ports`: container ports published on loopback, by server name ("sshd" -> 2222). With
    // `has_control_plane`, the tests' control plane (control_plane.hpp) is mounted at /telvo.
    // `image`: another image than the base image (the agents image, say).
    explicit TestDockerEnvironment(const ServerPortByName& ports = {}, bool has_control_plane = false,
                                   const std::string& image = "");
    ~TestDockerEnvironment();
    TestDockerEnvironment(const TestDockerEnvironment&) = delete;
    TestDockerEnvironment& operator=(const TestDockerEnvironment&) = delete;

    DockerEnvironment& operator*() const { return *environment_; }
    DockerEnvironment* operator->() const { return environment_.get(); }
    const std::string& container_id() const { return container_id_; }
    ConcurrencyGroup& group() const { return *group_; }

    // Runs `script` with bash in /code, as the container user or as root; its standard output.
    std::string run_script(const std::string& script, bool run_as_root = false, bool is_checked = true) const;
    // What a task image's set-up leaves for the agents: the admin group that root and sudo run in,
    // and /telvo_addons with the agents' state and artifacts folders, owned by the container user.
    void prepare_for_agents() const;

  private:
    std::shared_ptr<ConcurrencyGroup> group_;
    std::string container_id_;
    std::unique_ptr<DockerEnvironment> environment_;
};

}  // namespace drovanel::test
