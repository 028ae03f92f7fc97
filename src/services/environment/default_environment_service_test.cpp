#include "services/environment/default_environment_service.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors/assertion_error.hpp"
#include "core/models/enum.hpp"
#include "test_support/fake_environment_provider.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::default_environment_service_test {

using ::testing::ElementsAre;

struct Enabled {
    bool docker = true;
    bool modal = false;
    bool local = false;
};

class EnvironmentServiceTest : public ::testing::Test {
  protected:
    // Starts a service over fake providers of the enabled kinds.
    std::unique_ptr<DefaultEnvironmentService> make_service(Enabled enabled,
                                                            std::optional<std::string> prefix = "test") {
        DrovanelSettings settings;
        settings.DOCKER_PROVIDER_ENABLED = enabled.docker;
        settings.MODAL_PROVIDER_ENABLED = enabled.modal;
        settings.LOCAL_PROVIDER_ENABLED = enabled.local;
        settings.TESTING.CONTAINER_PREFIX = std::move(prefix);
        auto factory = [this](ProviderTag tag) {
            return [this, tag](const ProviderContext&) {
                auto provider = std::make_shared<test::FakeProvider>(tag, calls_);
                fakes_[tag] = provider;
                return provider;
            };
        };
        return std::make_unique<DefaultEnvironmentService>(
            std::make_shared<ConcurrencyGroup>("environment_service"), settings, nullptr,
            DefaultEnvironmentServiceOptions{
                .provider_factories = {.docker = factory(ProviderTag::DOCKER),
                                       .modal = factory(ProviderTag::MODAL),
                                       .local = factory(ProviderTag::LOCAL)},
                .task_image_facts = [] { return TaskImageCleanupDataByTaskId{}; },
                .should_start_image_downloads_in_background = false});
    }

    test::TempDir root_;
    std::vector<std::string> calls_;
    std::map<ProviderTag, std::shared_ptr<test::FakeProvider>> fakes_;
};

TEST(EnvironmentPrefix, ComesFromTheTestingSettingOrTheBuildKind) {
    DrovanelSettings settings;
    EXPECT_EQ(get_environment_prefix(settings, false), "drovanel-");
    EXPECT_EQ(get_environment_prefix(settings, true), "dev-drovanel-");
    settings.TESTING.CONTAINER_PREFIX = "abc";
    EXPECT_EQ(get_environment_prefix(settings, false), "abc-");
    EXPECT_EQ(get_environment_prefix(settings, true), "abc-");
}

TEST_F(EnvironmentServiceTest, StartBuildsTheEnabledProvidersInOrderAndCleansUpBeforeAndAfter) {
    auto service = make_service({.docker = true, .modal = false, .local = true});
    service->run([&] {
        EXPECT_THAT(calls_,
                    ElementsAre("DOCKER: cleanup_at_startup test-", "LOCAL: cleanup_at_startup test-"));
        calls_.clear();
        const auto statuses = service->get_provider_statuses();
        ASSERT_EQ(statuses.size(), 2u);
        EXPECT_EQ(std::get<OkStatus>(statuses.at(ProviderTag::DOCKER)).message, "DOCKER ok");
        EXPECT_EQ(std::get<OkStatus>(statuses.at(ProviderTag::LOCAL)).message, "LOCAL ok");
    });
    EXPECT_THAT(calls_, ElementsAre("DOCKER: cleanup test-", "LOCAL: cleanup test-"));
    EXPECT_FALSE(service->is_started());
}

TEST_F(EnvironmentServiceTest, RefusesWhatItCannotDoSafely) {
    // An enabled kind this program cannot make.
    DrovanelSettings settings;
    settings.MODAL_PROVIDER_ENABLED = true;
    DefaultEnvironmentService without_modal(
        std::make_shared<ConcurrencyGroup>("environment_service"), settings, nullptr,
        {.provider_factories = {.docker = [&](const ProviderContext&) {
             return std::make_shared<test::FakeProvider>(ProviderTag::DOCKER, calls_);
         }}});
    try {
        without_modal.run([] {});
        ADD_FAILURE() << "started";
    } catch (const ConcurrencyExceptionGroup& group) {
        ASSERT_EQ(group.exceptions().size(), 1u);
        const auto* error = exception_cast<ProviderError>(group.exceptions().front());
        ASSERT_NE(error, nullptr);
        EXPECT_STREQ(error->what(), "No provider of type 'MODAL' is available in this program");
    }

    // Stale images without the task facts: every image would look unused.
    DefaultEnvironmentService without_facts(
        std::make_shared<ConcurrencyGroup>("environment_service"), DrovanelSettings{}, nullptr,
        {.provider_factories = {.docker = [&](const ProviderContext&) {
             return std::make_shared<test::FakeProvider>(ProviderTag::DOCKER, calls_);
         }}});
    without_facts.run([&] {
        calls_.clear();
        EXPECT_THROW(without_facts.remove_stale_images(), AssertionError);
        EXPECT_TRUE(calls_.empty());
    });
}

TEST_F(EnvironmentServiceTest, ImagesGoToTheProviderOfTheirKindOrAreRefused) {
    struct Row {
        const char* name;
        ImageConfigTypes config;
        Enabled enabled;
        // The call the provider got, or the refusal's text.
        std::string expected;
    };
    const Row rows[] = {
        {"devcontainer to docker",
         LocalDevcontainerImageConfig{},
         {},
         "DOCKER: create_image LocalDevcontainerImageConfig test-"},
        {"dockerfile to docker",
         LocalDockerImageConfig{},
         {},
         "DOCKER: create_image LocalDockerImageConfig test-"},
        {"modal to modal",
         ModalImageConfig{},
         {.docker = true, .modal = true},
         "MODAL: create_image ModalImageConfig test-"},
        {"local to local",
         LocalImageConfig{},
         {.docker = false, .local = true},
         "LOCAL: create_image LocalImageConfig test-"},
        {"modal while disabled", ModalImageConfig{}, {}, "Could not find provider of type 'MODAL'"},
        {"docker while disabled",
         LocalDevcontainerImageConfig{},
         {.docker = false, .local = true},
         "Could not find provider of type 'DOCKER'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        calls_.clear();
        auto service = make_service(row.enabled);
        service->run([&] {
            calls_.clear();
            test::TempDir cached;
            // A tarball in place: nothing runs git or tar.
            std::ofstream(cached.path() / "repo.tar") << "tarball";
            try {
                service->ensure_image(row.config, ProjectID(), {}, root_.path() / "no-repo", cached.path());
                EXPECT_THAT(calls_, ElementsAre(row.expected));
            } catch (const ProviderNotFoundError& e) {
                EXPECT_EQ(e.what(), row.expected);
                EXPECT_TRUE(calls_.empty());
            }
        });
    }
}

TEST_F(EnvironmentServiceTest, EnvironmentsGoToTheProviderOfTheImageOrOfTheConfigurationsKind) {
    struct Row {
        const char* name;
        std::variant<ImageTypes, std::string> source;
        std::optional<EnvironmentConfigTypes> config;
        Enabled enabled;
        std::string expected;
    };
    const ProjectID project = ProjectID();
    const Row rows[] = {
        {"docker image, default configuration",
         LocalDockerImage{DockerImageID("sha256:1"), project},
         std::nullopt,
         {},
         "DOCKER: create_environment LocalDockerEnvironmentConfig test-task"},
        {"local image",
         LocalImage{LocalImageID(), project, "/tmp/x"},
         std::nullopt,
         {.docker = false, .local = true},
         "LOCAL: create_environment LocalEnvironmentConfig test-task"},
        {"modal image while disabled",
         ModalImage{ModalImageObjectID("im-1"), project, "app"},
         std::nullopt,
         {},
         "Could not find provider of type 'MODAL'"},
        {"container id",
         std::string("c0ffee"),
         LocalDockerEnvironmentConfig{},
         {},
         "DOCKER: start_environment container c0ffee test-"},
        {"sandbox id",
         std::string("sb-1"),
         ModalEnvironmentConfig{},
         {.docker = true, .modal = true},
         "MODAL: start_environment sandbox sb-1 test-"},
        {"local id",
         std::string("/tmp/env"),
         LocalEnvironmentConfig{},
         {.docker = false, .local = true},
         "LOCAL: start_environment local /tmp/env test-"},
        {"sandbox id while modal is disabled",
         std::string("sb-1"),
         ModalEnvironmentConfig{},
         {},
         "Could not find provider of type 'MODAL'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto service = make_service(row.enabled);
        service->run([&] {
            calls_.clear();
            ConcurrencyGroup task_group("task");
            task_group.run([&](ConcurrencyGroup& group) {
                try {
                    if (const auto* image = std::get_if<ImageTypes>(&row.source)) {
                        service->create_environment(*image, project, group,
                                                    {.config = row.config, .name = "task"});
                    } else {
                        service->create_environment(std::get<std::string>(row.source), project, group,
                                                    {.config = row.config});
                    }
                    EXPECT_THAT(calls_, ElementsAre(row.expected));
                } catch (const ProviderNotFoundError& e) {
                    EXPECT_EQ(e.what(), row.expected);
                    EXPECT_TRUE(calls_.empty());
                }
            });
        });
    }
}

TEST_F(EnvironmentServiceTest, GeneratedEnvironmentsAreClosedAlsoWhenTheBodyFails) {
    auto service = make_service({});
    service->run([&] {
        ConcurrencyGroup task_group("task");
        task_group.run([&](ConcurrencyGroup& group) {
            const LocalDockerImage image{DockerImageID("sha256:1"), ProjectID()};
            for (const bool is_failing : {false, true}) {
                SCOPED_TRACE(is_failing ? "failing body" : "body ends normally");
                bool was_alive = false;
                std::shared_ptr<RunningProcess> sleeper;
                auto body = [&](Environment& environment) {
                    was_alive = environment.is_alive();
                    sleeper = environment.run_process_in_background({"sleep", "30"});
                    if (is_failing) throw SetupError("copy failed");
                    return 3;
                };
                if (is_failing) {
                    EXPECT_THROW(service->generate_environment(image, image.project_id, group, body),
                                 SetupError);
                } else {
                    EXPECT_EQ(service->generate_environment(image, image.project_id, group, body), 3);
                }
                EXPECT_TRUE(was_alive);
                // Closing ended what ran in it.
                ASSERT_NE(sleeper, nullptr);
                EXPECT_TRUE(sleeper->is_finished());
            }
        });
    });
}

TEST_F(EnvironmentServiceTest, StaleImageRemovalWaitsForRunningBuildsAndHoldsOffNewOnes) {
    auto service = make_service({.docker = true, .modal = false, .local = true});
    service->run([&] {
        test::TempDir cached;
        std::ofstream(cached.path() / "repo.tar") << "tarball";
        std::promise<void> build_started;
        std::promise<void> build_may_end;
        std::shared_future<void> may_end = build_may_end.get_future().share();
        fakes_.at(ProviderTag::DOCKER)->on_create_image = [&] {
            build_started.set_value();
            may_end.wait();
        };
        const ProjectID project = ProjectID();
        auto build = std::async(std::launch::async, [&] {
            service->ensure_image(LocalDevcontainerImageConfig{}, project, {}, root_.path(), cached.path());
        });
        build_started.get_future().wait();
        auto removal = std::async(std::launch::async, [&] { return service->remove_stale_images(); });
        // The removal waits behind the build's shared hold.
        while (service->image_lock().waiting_excluders() == 0) std::this_thread::yield();
        EXPECT_EQ(std::count_if(
                      calls_.begin(), calls_.end(),
                      [](const std::string& call) { return call.find("remove_stale") != std::string::npos; }),
                  0);
        build_may_end.set_value();
        build.get();
        EXPECT_THAT(removal.get(), ElementsAre("DOCKER-image", "LOCAL-image"));
        EXPECT_EQ(calls_.back(), "LOCAL: remove_stale_images 0");
    });
}

}  // namespace drovanel::default_environment_service_test
