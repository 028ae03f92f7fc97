#pragma once

// A container of the test engine made ready for agents (prepare_for_agents), for the tests of what
// runs there. The test's fixture goes on in its own SetUp only when this one neither skipped nor
// failed:
//
//   class DiffsOnEngine : public test::AgentContainerTest {
//     protected:
//       void SetUp() override {
//           AgentContainerTest::SetUp();
//           if (IsSkipped() || HasFatalFailure()) return;
//           commit_base("echo one > notes.txt");
//       }
//   };

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_test_environment.hpp"

namespace drovanel::test {

struct AgentContainerOptions {
    // Container ports published on loopback, by server name.
    ServerPortByName ports;
    // The tests' control plane at /telvo.
    bool with_control_plane = false;
    // The agents image, with the pinned agent programs, instead of the test base image.
    bool is_agents_image = false;
};

class AgentContainerTest : public DockerEngineTest {
  protected:
    explicit AgentContainerTest(AgentContainerOptions options = {}) : options_(std::move(options)) {}

    static void SetUpTestSuite() { use_temporary_data_folder(); }
    void SetUp() override {
        DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (options_.is_agents_image) {
            ASSERT_FALSE(test_agents_image().empty()) << "DROVANEL_TEST_AGENTS_IMAGE is unset";
        }
        container_ = std::make_unique<TestDockerEnvironment>(
            options_.ports, options_.with_control_plane, options_.is_agents_image ? test_agents_image() : "");
        container_->prepare_for_agents();
    }
    DockerEnvironment& environment() { return **container_; }

    // Runs `script` with bash in /code, as the container user or as root; its standard output.
    std::string in_container(const std::string& script, bool run_as_root = false) {
        return container_->run_script(script, run_as_root);
    }

    // Makes /code a repository whose one commit, on `main`, holds what `make_files` writes there.
    void commit_base(const std::string& make_files) {
        in_container(
            "git init -q -b main /code && cd /code && " + make_files +
            " && git add -A && git -c user.name=Test -c user.email=test@example.invalid commit -qm base");
    }

    std::unique_ptr<TestDockerEnvironment> container_;

  private:
    AgentContainerOptions options_;
};

}  // namespace drovanel::test
