#pragma once

// Tests on the real Docker engine that scripts/docker-engine.sh starts for the test run (test.sh and
// .ci/run export DOCKER_HOST, DOCKER_CONFIG, DROVANEL_TEST_BASE_IMAGE, DROVANEL_TEST_AGENTS_IMAGE and
// DROVANEL_TEST_CONTROL_PLANE_TAG).

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

namespace drovanel::test {

// The tag of the locally built base image, or empty without an engine.
inline std::string test_base_image() {
    const char* image = ::getenv("DROVANEL_TEST_BASE_IMAGE");
    return image ? image : "";
}

// The base image with the agent programs (claude) on the search path, or empty without an engine.
inline std::string test_agents_image() {
    const char* image = ::getenv("DROVANEL_TEST_AGENTS_IMAGE");
    return image ? image : "";
}

// A name no other test, run or checkout on the same engine uses at the same time.
inline std::string unique_docker_name(std::string_view prefix) {
    static std::atomic<int> counter{0};
    return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Base of the tests that need the engine. Without one they are skipped, except under CI=true,
// where a missing engine is a failure.
class DockerEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* host = ::getenv("DOCKER_HOST");
        if (host == nullptr || *host == '\0' || test_base_image().empty()) {
            const char* ci = ::getenv("CI");
            if (ci != nullptr && std::string_view(ci) == "true") {
                FAIL() << "no Docker engine for the tests (DOCKER_HOST or DROVANEL_TEST_BASE_IMAGE unset); "
                          "scripts/test.sh starts one with scripts/docker-engine.sh";
            }
            GTEST_SKIP() << "no Docker engine (run the tests through scripts/test.sh)";
        }
    }
};

}  // namespace drovanel::test
