#include "services/environment/provider_factories.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "test_support/data_folder.hpp"
#include "test_support/failures.hpp"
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

}  // namespace
}  // namespace drovanel
