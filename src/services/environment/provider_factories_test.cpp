#include "services/environment/provider_factories.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "providers/docker/docker_provider.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/failures.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace {

TEST(ProviderFactoriesTest, EnablingModalGivesAProviderWhoseClientIsNotBuilt) {
    const test::TempDir data_folder;
    DrovanelSettings settings;
    settings.DOCKER_PROVIDER_ENABLED = false;
    settings.MODAL_PROVIDER_ENABLED = true;
    settings.TESTING.CONTAINER_PREFIX = "test";
    DefaultEnvironmentService service(std::make_shared<ConcurrencyGroup>("environment_service"), settings,
                                      nullptr,
                                      {.provider_factories = make_provider_factories(data_folder.path()),
                                       .should_start_image_downloads_in_background = false});
    service.run([&] {
        const auto statuses = service.get_provider_statuses();
        ASSERT_EQ(statuses.size(), 1u);
        const auto* down = std::get_if<DownStatus>(&statuses.at(ProviderTag::MODAL));
        ASSERT_NE(down, nullptr);
        EXPECT_EQ(down->message, "Modal client not built");

        // A build reaches the provider and is refused there, not for want of a provider.
        const test::TempDir repo;
        std::ofstream(repo.path() / "repo.tar") << "tarball";
        std::ofstream(repo.path() / "Dockerfile") << "FROM debian\n";
        const auto failure = test::failure_of([&] {
            service.ensure_image(ModalImageConfig{.dockerfile_path = "Dockerfile"}, ProjectID(), {},
                                 repo.path(), repo.path());
        });
        const auto* refused = exception_cast<ProviderError>(failure);
        ASSERT_NE(refused, nullptr);
        EXPECT_STREQ(refused->what(), "Modal client not built");
    });
}

TEST(ProviderFactoriesTest, EnablingLocalGivesTheLocalProvider) {
    test::use_temporary_data_folder();
    DrovanelSettings settings;
    settings.DOCKER_PROVIDER_ENABLED = false;
    settings.LOCAL_PROVIDER_ENABLED = true;
    settings.TESTING.CONTAINER_PREFIX = "test";
    DefaultEnvironmentService service(std::make_shared<ConcurrencyGroup>("environment_service"), settings,
                                      nullptr,
                                      {.provider_factories = make_provider_factories(get_drovanel_folder()),
                                       .should_start_image_downloads_in_background = false});
    service.run([&] {
        const auto statuses = service.get_provider_statuses();
        ASSERT_EQ(statuses.size(), 1u);
        const auto* ok = std::get_if<OkStatus>(&statuses.at(ProviderTag::LOCAL));
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(ok->message, "Local is available");
    });
}

// The service must start and stop on a machine whose Docker is missing or down; with a recorded
// container of the prefix, both the start (kill) and the stop (stop) list containers.
TEST(ProviderFactoriesTest, DockerMissingOrDownNeitherFailsNorComplainsAtStartAndStop) {
    const test::TempDir data_folder;
    const test::TempDir empty_bin;
    test::write_text(docker_container_ids_path(data_folder.path()),
                     R"({"0123abcd": ["docker", "run", "-td", "--name", "test-task"]})");
    struct Case {
        std::string name;
        std::string variable;
        std::string value;
    };
    const std::vector<Case> cases{
        {"docker not on the search path", "PATH", empty_bin.path().string()},
        {"daemon down", "DOCKER_HOST", "unix://" + (data_folder.path() / "nobody.sock").string()},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const test::ScopedEnvironment environment{{row.variable, row.value}};
        DrovanelSettings settings;
        settings.TESTING.CONTAINER_PREFIX = "test";
        DefaultEnvironmentService service(std::make_shared<ConcurrencyGroup>("environment_service"), settings,
                                          nullptr,
                                          {.provider_factories = make_provider_factories(data_folder.path()),
                                           .should_start_image_downloads_in_background = false});
        const test::LogCapture capture;
        EXPECT_FALSE(test::failure_of([&] { service.run([] {}); }));
        for (const auto& record : capture.records())
            EXPECT_LT(record.level.no, log::kWarning.no) << record.message;
    }
}

}  // namespace
}  // namespace drovanel
