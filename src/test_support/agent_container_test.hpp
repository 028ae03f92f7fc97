#pragma once

// A container of the test engine made ready for agents (prepare_for_agents), for the tests of what
// runs there: one per test, or one per suite. The test's fixture goes on in its own SetUp only when
// this one neither skipped nor failed:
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
    // One container serves the suite: before each test after the first, the processes the tests
    // started are ended and the workspace, /tmp, the agents' folders and the user's home are made
    // again as they were. A test that changes the container elsewhere calls discard_container().
    bool is_shared_by_suite = false;
};

class AgentContainerTest : public DockerEngineTest {
  protected:
    explicit AgentContainerTest(AgentContainerOptions options = {}) : options_(std::move(options)) {}

    static void SetUpTestSuite() { use_temporary_data_folder(); }
    static void TearDownTestSuite() { shared_.reset(); }
    void SetUp() override {
        DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (options_.is_agents_image) {
            ASSERT_FALSE(test_agents_image().empty()) << "DROVANEL_TEST_AGENTS_IMAGE is unset";
        }
        if (!options_.is_shared_by_suite) {
            own_ = new_container();
            container_ = own_.get();
            return;
        }
        if (shared_) {
            make_again(*shared_);
        } else {
            shared_ = new_container();
            shared_->run_script(
                "cp -a " + (*shared_)->get_container_user_home_directory() + " " + kHomeAsMade, true);
        }
        container_ = shared_.get();
    }
    void TearDown() override {
        own_.reset();
        if (is_discarded_) shared_.reset();
    }
    DockerEnvironment& environment() { return **container_; }

    // For a test that changes the suite's container beyond what the next test's set-up makes again
    // (stops it, say): the next test gets a new one.
    void discard_container() { is_discarded_ = true; }

    // Runs `script` with bash in /code, as the container user or as root; its standard output.
    std::string in_container(const std::string& script, bool run_as_root = false) {
        return container_->run_script(script, run_as_root);
    }

    // Makes /code a repository whose one commit, on `main`, holds what `make_files` writes there;
    // with `work_branch`, /code is then on a new branch of that name (as task set-up leaves it).
    void commit_base(const std::string& make_files, const std::string& work_branch = "") {
        in_container(
            "git init -q -b main /code && cd /code && " + make_files +
            " && git add -A && git -c user.name=Test -c user.email=test@example.invalid commit -qm base" +
            (work_branch.empty() ? "" : " && git switch -qc " + work_branch));
    }

    TestDockerEnvironment* container_ = nullptr;

  private:
    // Where the suite's container keeps its user's home as the image made it.
    static inline const std::string kHomeAsMade = "/var/tmp/home-as-made";

    std::unique_ptr<TestDockerEnvironment> new_container() const {
        auto container = std::make_unique<TestDockerEnvironment>(
            options_.ports, options_.with_control_plane, options_.is_agents_image ? test_agents_image() : "");
        container->prepare_for_agents();
        return container;
    }

    // What the tests of a suite change in its container, as a new container has it (the agents'
    // admin group stays in /etc/group), in one exec. Every process a test started ends, whoever
    // runs it (the model stand-in runs as root): all but init, the image's command and this script.
    static void make_again(const TestDockerEnvironment& container) {
        const std::string user = container->get_container_user();
        const std::string home = container->get_container_user_home_directory();
        container.run_script(
            "ps -eo pid=,ppid=,args= | while read -r pid ppid args; do [ \"$pid\" = 1 ] || [ \"$pid\" = $$ ] "
            "|| "
            "[ \"$ppid\" = $$ ] || { [ \"$ppid\" = 1 ] && [ \"$args\" = 'sleep infinity' ]; } || "
            "kill -KILL \"$pid\" 2>/dev/null || true; done; find /code /tmp -mindepth 1 -delete && rm -rf "
            "/telvo_addons " +
                home + " && cp -a " + kHomeAsMade + " " + home +
                " && mkdir -p /telvo_addons/state /telvo_addons/artifacts && chown -R " + user +
                " /telvo_addons",
            true);
    }

    AgentContainerOptions options_;
    std::unique_ptr<TestDockerEnvironment> own_;
    static inline std::unique_ptr<TestDockerEnvironment> shared_;
    bool is_discarded_ = false;
};

}  // namespace drovanel::test
