#pragma once

// A running container of the test base image, driven as a DockerEnvironment, for tests of what runs
// inside environments (agents, terminals). Its servers' ports are published on loopback; with the
// control plane, the seeded one (control_plane_seed.hpp) is mounted at /telvo. Removed, with every
// process in it, when the object goes. Use after test::DockerEngineTest's check.
//
// Link drovanel_test_environment into a test that uses it.

#include <memory>
#include <string>

#include "providers/docker/docker_environment.hpp"

namespace drovanel::test {

inline constexpr std::string_view kTestContainerUser = "drovanel";
inline constexpr std::string_view kTestContainerUserHome = "/home/drovanel";

struct TestContainerOptions {
    // Server name -> port inside the container, each published on a free loopback port.
    ServerPortByName container_ports;
    // Mounts the seeded control plane at /telvo (needs the temporary data folder, data_folder.hpp).
    bool has_control_plane = false;
};

class TestContainer {
  public:
    // `group` owns the environment's docker commands and outlives the container.
    TestContainer(ConcurrencyGroup& group, const TestContainerOptions& options = {});
    ~TestContainer();
    TestContainer(const TestContainer&) = delete;
    TestContainer& operator=(const TestContainer&) = delete;

    DockerEnvironment& environment() { return *environment_; }
    const std::string& container_id() const { return container_id_; }

  private:
    std::string container_id_;
    std::unique_ptr<DockerEnvironment> environment_;
};

}  // namespace drovanel::test
