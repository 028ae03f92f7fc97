#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/concurrency/concurrency_errors.hpp"
#include "providers/docker/docker_errors.hpp"
#include "providers/docker/outdated_docker.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_images.hpp"
#include "test_support/git_repo.hpp"

namespace drovanel::outdated_docker_itest {

class OutdatedDockerImages : public test::DockerEngineTest {};

TEST_F(OutdatedDockerImages, RemovesExactlyTheImagesThePredicateAccepts) {
    const std::string stem = test::unique_docker_name("drovanel-itest-outdated");
    const std::vector<std::string> doomed = {stem + "-a:latest", stem + "-b:v2"};
    const std::string kept = stem + "-keep:latest";
    for (const auto& name : doomed) test::tag_test_base_image(name);
    test::tag_test_base_image(kept);

    std::vector<std::string> asked;
    ConcurrencyGroup group("outdated_docker_itest");
    group.run([&](ConcurrencyGroup& g) {
        destroy_outdated_docker_images(
            [&](const std::string& name) {
                asked.push_back(name);
                return name.starts_with(stem) && name.find("-keep:") == std::string::npos;
            },
            g);
    });
    const bool is_kept = test::has_docker_image(kept);
    const bool is_base_kept = test::has_docker_image(test::test_base_image());
    std::vector<std::string> left;
    for (const auto& name : doomed) {
        if (test::has_docker_image(name)) left.push_back(name);
    }
    test::remove_docker_images({doomed[0], doomed[1], kept});

    // The predicate saw "repository:tag" lines, the removed tags among them.
    EXPECT_NE(std::find(asked.begin(), asked.end(), doomed[1]), asked.end());
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_TRUE(is_kept);
    EXPECT_TRUE(is_base_kept);
}

// What became of each container: "running", "exited <code>" or "removed".
std::string container_state(const std::string& name) {
    const auto inspect =
        run_blocking({"docker", "inspect", "-f", "{{.State.Status}} {{.State.ExitCode}}", name},
                     {.is_checked = false, .timeout = test::kDockerCommandTimeout});
    if (inspect.returncode != 0) return "removed";
    std::string state = inspect.stdout.substr(0, inspect.stdout.find('\n'));
    if (state.starts_with("running")) return "running";
    return state;
}

class OutdatedDockerContainers : public test::DockerEngineTest {
  protected:
    void TearDown() override {
        std::vector<std::string> command{"docker", "rm", "-f"};
        for (const auto& name : names_) command.push_back(name);
        if (!names_.empty())
            run_blocking(command, {.is_checked = false, .timeout = test::kDockerCommandTimeout});
    }

    // Running (or only created) containers of the base image, whose PID 1 ends on SIGTERM with
    // 143 and is killed with 137.
    void make(const std::string& name, bool is_running = true) {
        names_.push_back(name);
        std::vector<std::string> command{"docker", "create", "--name", name, test::test_base_image()};
        if (is_running) command = {"docker", "run", "-d", "--name", name, test::test_base_image()};
        run_blocking(command, {.timeout = test::kDockerCommandTimeout});
    }

    std::vector<std::string> names_;
};

TEST_F(OutdatedDockerContainers, OnlyTheContainersThePredicateAcceptsAreStoppedKilledOrRemoved) {
    struct Case {
        std::string name;
        std::function<void(const std::function<bool(const std::string&)>&, ConcurrencyGroup&)> act;
        std::string accepted_state;
        // The accepted container that was never started.
        std::string created_state;
    };
    const std::vector<Case> cases{
        {"stop",
         [](const auto& predicate, ConcurrencyGroup& g) { stop_outdated_docker_containers(predicate, g); },
         "exited 143", "created 0"},
        {"kill",
         [](const auto& predicate, ConcurrencyGroup& g) {
             stop_outdated_docker_containers(predicate, g, true);
         },
         "exited 137", "created 0"},
        {"destroy",
         [](const auto& predicate, ConcurrencyGroup& g) { destroy_outdated_docker_containers(predicate, g); },
         "removed", "removed"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string prefix = test::unique_docker_name("drovanel-outdated") + "-";
        make(prefix + "a");
        make(prefix + "b");
        make(prefix + "created", false);
        // Holds the prefix, but does not begin with it.
        make("other-" + prefix + "c");

        std::mutex mutex;
        std::vector<std::string> asked;
        ConcurrencyGroup group("outdated_containers");
        group.run([&](ConcurrencyGroup& g) {
            row.act(
                [&](const std::string& name) {
                    const std::lock_guard lock(mutex);
                    asked.push_back(name);
                    return name.starts_with(prefix);
                },
                g);
        });
        EXPECT_EQ(container_state(prefix + "a"), row.accepted_state);
        EXPECT_EQ(container_state(prefix + "b"), row.accepted_state);
        EXPECT_EQ(container_state(prefix + "created"), row.created_state);
        EXPECT_EQ(container_state("other-" + prefix + "c"), "running");
        EXPECT_THAT(asked, ::testing::Contains(prefix + "a"));
        EXPECT_THAT(asked, ::testing::Contains("other-" + prefix + "c"));
    }
}

TEST(OutdatedDockerContainersWithoutDocker, TheListingSaysWhetherDockerIsMissingOrFailing) {
    struct Case {
        std::string name;
        std::string path;
        std::string docker_host;
        bool is_not_installed;
        std::string message;
    };
    const char* path = ::getenv("PATH");
    const std::vector<Case> cases{
        {"no docker on PATH", "/nonexistent", "", true, "Docker does not exist or is not installed."},
        {"no daemon", path ? path : "/usr/bin:/bin", "unix:///nonexistent/docker.sock", false,
         "Docker failed to list existing containers"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        test::ScopedEnvironment environment({{"PATH", row.path}, {"DOCKER_HOST", row.docker_host}});
        for (const bool is_destroying : {false, true}) {
            ConcurrencyGroup group("no_docker");
            try {
                group.run([&](ConcurrencyGroup& g) {
                    const auto any = [](const std::string&) { return true; };
                    if (is_destroying) {
                        destroy_outdated_docker_containers(any, g);
                    } else {
                        stop_outdated_docker_containers(any, g);
                    }
                });
                ADD_FAILURE() << "listed";
            } catch (const ConcurrencyExceptionGroup& failure) {
                ASSERT_EQ(failure.exceptions().size(), 1U);
                const auto& error = failure.exceptions().front();
                EXPECT_EQ(exception_cast<DockerNotInstalledError>(error) != nullptr, row.is_not_installed);
                ASSERT_NE(exception_cast<DockerError>(error), nullptr) << exception_text(error);
                EXPECT_EQ(std::string(exception_cast<DockerError>(error)->what()), row.message);
            }
        }
    }
}

}  // namespace drovanel::outdated_docker_itest
