#include "providers/local/local_provider.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/data_folder.hpp"
#include "test_support/failures.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::local_provider_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class LocalProviderTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::use_temporary_data_folder(); }

    void SetUp() override { std::ofstream(code_.path() / "README.md") << "hello\n"; }

    ImageTypes create_image(const ImageConfigTypes& config) {
        return provider_.create_image(config, project_id_, {}, code_.path(), "prefix", {});
    }

    LocalProvider provider_;
    test::TempDir code_;
    ProjectID project_id_;
    ConcurrencyGroup group_{"local provider"};
};

TEST_F(LocalProviderTest, MakesImagesAndSandboxesOfItsOwnKindOnly) {
    const ImageTypes image = create_image(LocalImageConfig{.code_directory = code_.path()});
    ASSERT_TRUE(std::holds_alternative<LocalImage>(image));
    EXPECT_EQ(std::get<LocalImage>(image).project_id, project_id_);

    const auto environment = provider_.create_environment(image, provider_.get_default_environment_config(),
                                                          group_, "prefix", {}, {});
    EXPECT_EQ(environment->read_file("/code/README.md"), "hello\n");
    EXPECT_EQ(fs::path(environment->environment_id()).parent_path(),
              fs::absolute(get_local_environment_sandbox_directory("prefix")));
    ASSERT_TRUE(environment->provider_health_check());
    EXPECT_EQ(environment->provider_health_check()(), provider_.get_status());
    environment->destroy();

    struct Row {
        const char* name;
        std::function<void()> operation;
    };
    const std::vector<Row> rows = {
        {"a Modal image configuration",
         [&] { (void)create_image(ModalImageConfig{.dockerfile_path = "x"}); }},
        {"a Docker image",
         [&] {
             (void)provider_.create_environment(
                 LocalDockerImage{.image_id = DockerImageID("sha256:1"), .project_id = project_id_},
                 LocalEnvironmentConfig{}, group_, "prefix", {}, {});
         }},
        {"a Docker environment configuration",
         [&] {
             (void)provider_.create_environment(image, LocalDockerEnvironmentConfig{}, group_, "prefix", {},
                                                {});
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto failure = test::failure_of(row.operation);
        EXPECT_NE(exception_cast<ImageConfigError>(failure), nullptr) << exception_text(failure);
    }
}

TEST_F(LocalProviderTest, StartsOnlySandboxesOfThePrefix) {
    const ImageTypes image = create_image(LocalImageConfig{.code_directory = code_.path()});
    const auto created =
        provider_.create_environment(image, LocalEnvironmentConfig{}, group_, "prefix", {}, {});
    const auto id = LocalEnvironmentID(created->environment_id());

    const auto started =
        provider_.start_environment(id, project_id_, LocalEnvironmentConfig{}, "prefix", {}, group_, {});
    EXPECT_EQ(started->environment_id(), created->environment_id());
    EXPECT_EQ(started->read_file("/code/README.md"), "hello\n");
    created->destroy();
    EXPECT_FALSE(started->is_alive());

    // Nothing is checked on disk, but an id must name a sandbox of the prefix: never the user's
    // repository or any other folder.
    const std::string sandboxes = fs::absolute(get_local_environment_sandbox_directory("prefix")).string();
    for (const std::string& text : {code_.path().string(), sandboxes, sandboxes + "/../other/x",
                                    sandboxes + "-sibling/x", std::string("relative/x")}) {
        SCOPED_TRACE(text);
        const auto failure = test::failure_of([&] {
            (void)provider_.start_environment(LocalEnvironmentID(text), project_id_, LocalEnvironmentConfig{},
                                              "prefix", {}, group_, {});
        });
        EXPECT_NE(exception_cast<EnvironmentNotFoundError>(failure), nullptr) << exception_text(failure);
    }
    EXPECT_THROW((void)provider_.start_environment(DockerContainerID("abc"), project_id_,
                                                   LocalEnvironmentConfig{}, "prefix", {}, group_, {}),
                 EnvironmentNotFoundError);
    EXPECT_THROW((void)provider_.start_environment(id, project_id_, LocalDockerEnvironmentConfig{}, "prefix",
                                                   {}, group_, {}),
                 ImageConfigError);
}

TEST_F(LocalProviderTest, CleanupKeepsDotFoldersAndStatusIsAlwaysOk) {
    const ImageTypes image = create_image(LocalImageConfig{.code_directory = code_.path()});
    const auto environment =
        provider_.create_environment(image, LocalEnvironmentConfig{}, group_, "cleaned", {}, {});
    const fs::path dot_folder = get_local_environment_sandbox_directory("cleaned") / ".kept";
    fs::create_directories(dot_folder);

    provider_.cleanup("cleaned");
    EXPECT_FALSE(environment->is_alive());
    EXPECT_TRUE(fs::is_directory(dot_folder));
    provider_.cleanup("never-used");

    EXPECT_EQ(provider_.get_status(),
              ProviderStatusTypes(OkStatus{{.message = "Local is available", .details = {}}}));
    EXPECT_TRUE(provider_.remove_stale_images({}, DrovanelSettings{}).empty());
    EXPECT_EQ(provider_.get_environment_tag(), ProviderTag::LOCAL);
    EXPECT_EQ(provider_.get_default_environment_config(), EnvironmentConfigTypes(LocalEnvironmentConfig{}));
}

}  // namespace drovanel::local_provider_test
