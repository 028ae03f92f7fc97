#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/docker/outdated_docker.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_images.hpp"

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

}  // namespace drovanel::outdated_docker_itest
