#include "providers/docker/docker_provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/errors/assertion_error.hpp"
#include "providers/docker/control_plane.hpp"
#include "test_support/failures.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

TEST(DockerContainerRecord, IsOneLineThatReadsBack) {
    const DockerContainerRecord record{
        {"0f1e2d", {"docker", "run", "-td", "--name", "p-\"quoted\""}},
        {"9a8b", {}},
    };
    const std::string text = serialize_docker_container_record(record);
    EXPECT_EQ(text, R"({"0f1e2d": ["docker", "run", "-td", "--name", "p-\"quoted\""], "9a8b": []})");
    EXPECT_EQ(parse_docker_container_record(text), record);
    EXPECT_EQ(serialize_docker_container_record({}), "{}");
}

TEST(DockerContainerRecord, AnythingButAnObjectOfListsOfTextsIsRefused) {
    struct Case {
        std::string name;
        std::string text;
    };
    const std::vector<Case> cases{
        {"cut short", R"({"abc": ["docker", )"},
        {"empty", ""},
        {"a list", R"([["docker"]])"},
        {"arguments as one text", R"({"abc": "docker run"})"},
        {"a number among the arguments", R"({"abc": ["docker", 1]})"},
        {"null arguments", R"({"abc": null})"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_THROW(parse_docker_container_record(row.text), ValueError);
    }
}

class DockerProviderTest : public ::testing::Test {
  protected:
    void write_record_file(const std::string& text) const {
        test::write_text(docker_container_ids_path(data_folder_.path()), text);
    }

    test::TempDir data_folder_;
    ConcurrencyGroup group_{"docker_provider_test"};
};

TEST_F(DockerProviderTest, ACorruptRecordIsLoggedOnceAndStartsEmpty) {
    write_record_file(R"({"abc": ["docker", "run")");
    const test::LogCapture capture;
    const DockerProvider provider(group_, data_folder_.path());

    EXPECT_TRUE(provider.container_record().empty());
    std::vector<std::string> errors;
    for (const auto& record : capture.records()) {
        if (record.level.no >= log::kError.no) errors.push_back(record.message);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors.front(), StartsWith("Failed to load container id data from " +
                                           provider.container_ids_path().string()));
}

TEST_F(DockerProviderTest, AMissingRecordIsEmptyWithoutComplaint) {
    const test::LogCapture capture;
    const DockerProvider provider(group_, data_folder_.path());
    EXPECT_TRUE(provider.container_record().empty());
    for (const auto& record : capture.records())
        EXPECT_LT(record.level.no, log::kWarning.no) << record.message;
}

TEST_F(DockerProviderTest, RefusesConfigurationsAndImagesOfOtherKinds) {
    DockerProvider provider(group_, data_folder_.path());
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Case> cases{
        {"deprecated Dockerfile configuration",
         [&] {
             provider.create_image(LocalDockerImageConfig{.dockerfile_path = "Dockerfile"}, ProjectID(), {},
                                   data_folder_.path(), "p-", {});
         },
         "Invalid config type: LocalDockerImageConfig"},
        {"local image",
         [&] {
             provider.create_environment(LocalImage{.image_id = LocalImageID(), .project_id = ProjectID()},
                                         LocalDockerEnvironmentConfig{}, group_, "p-", std::nullopt, "t");
         },
         "Invalid image type: LocalImage"},
        {"restart with a local configuration",
         [&] {
             provider.start_environment(DockerContainerID("abc"), ProjectID(), LocalEnvironmentConfig{}, "p-",
                                        "t", group_, std::nullopt);
         },
         "Invalid config type: LocalEnvironmentConfig"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto failure = test::failure_of(row.call);
        const auto* refused = exception_cast<AssertionError>(failure);
        ASSERT_NE(refused, nullptr);
        EXPECT_STREQ(refused->what(), row.message.c_str());
    }
}

// Neither refusal reaches the engine: DOCKER_HOST names a socket nobody listens on.
TEST_F(DockerProviderTest, ARestartWithoutTheSameRecordedArgumentsIsRefusedNamingBoth) {
    const test::ScopedEnvironment environment{
        {"DOCKER_HOST", "unix://" + (data_folder_.path() / "nobody.sock").string()},
        {std::string(kControlPlaneVolumeEnvVar), "cp-volume"}};
    write_record_file(R"({"recorded": ["docker", "run", "-td", "--name", "p-task"]})");
    DockerProvider provider(group_, data_folder_.path());
    struct Case {
        std::string name;
        std::string container_id;
        std::string recorded;
    };
    const std::vector<Case> cases{
        {"nothing recorded", "unknown", "None"},
        {"other arguments recorded", "recorded", "['docker', 'run', '-td', '--name', 'p-task']"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto failure = test::failure_of([&] {
            provider.start_environment(DockerContainerID(row.container_id), ProjectID(),
                                       LocalDockerEnvironmentConfig{}, "p-", "task", group_, std::nullopt);
        });
        const auto* refused = exception_cast<EnvironmentConfigurationChangedError>(failure);
        ASSERT_NE(refused, nullptr);
        EXPECT_THAT(refused->what(), StartsWith("The configuration has changed to ['docker', 'run', '-td', "
                                                "'--name', 'p-task', "));
        EXPECT_THAT(refused->what(), EndsWith("'-v', 'cp-volume:/telvo:ro'] from " + row.recorded));
    }
}

}  // namespace
}  // namespace drovanel
