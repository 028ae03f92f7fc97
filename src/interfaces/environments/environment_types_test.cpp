#include "interfaces/environments/environment_types.hpp"

#include <typeinfo>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "interfaces/environments/environment_errors.hpp"
#include "test_support/failures.hpp"

namespace drovanel::environment_types_test {

using ::testing::HasSubstr;

TEST(EnvironmentConfigs, StoredWithoutPortsEachProviderGetsItsOwnServerPorts) {
    const ServerPortByName docker_ports = {{"sshd", 2222}, {"terminal", 80}};
    struct Row {
        const char* object_type;
        ProviderTag tag;
        ServerPortByName ports;
    };
    const std::vector<Row> rows = {
        {"LocalEnvironmentConfig", ProviderTag::LOCAL, {{"sshd", 0}, {"terminal", 0}}},
        {"LocalDockerEnvironmentConfig", ProviderTag::DOCKER, docker_ports},
        {"ModalEnvironmentConfig", ProviderTag::MODAL, docker_ports},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.object_type);
        const auto config = model_load_json<EnvironmentConfigTypes>(
            fmt::format(R"({{"objectType": "{}"}})", row.object_type));
        EXPECT_EQ(get_environment_tag(config), row.tag);
        std::visit([&](const auto& member) { EXPECT_EQ(member.server_port_by_name, row.ports); }, config);
    }
}

TEST(EnvironmentConfigs, ModalResourcesKeepTheirShapeThroughStorage) {
    const auto config = model_load_json<EnvironmentConfigTypes>(
        R"({"object_type": "ModalEnvironmentConfig", "cpu": [0.5, 2], "memory": null, "region": ["us-east", "eu"]})");
    const auto& modal = std::get<ModalEnvironmentConfig>(config);
    EXPECT_EQ(modal.cpu, (std::variant<double, ResourceRange<double>>(ResourceRange<double>{0.5, 2.0})));
    EXPECT_EQ(modal.memory, std::nullopt);
    EXPECT_EQ(modal.timeout, 600);
    EXPECT_EQ(model_load_json<EnvironmentConfigTypes>(model_dump_json(config)), config);

    const auto defaults = model_dump(ModalEnvironmentConfig{});
    EXPECT_EQ(defaults["cpu"], 1.0);
    EXPECT_EQ(defaults["memory"], 4096);
    EXPECT_TRUE(defaults["gpu"].is_null());
}

TEST(ImageConfigs, TheDeprecatedDockerConfigurationReadsBackAsItself) {
    struct Row {
        const char* name;
        ImageConfigTypes config;
        ProviderTag tag;
    };
    const std::vector<Row> rows = {
        {"deprecated dockerfile", LocalDockerImageConfig{.dockerfile_path = "/repo/Dockerfile"},
         ProviderTag::DOCKER},
        {"devcontainer",
         LocalDevcontainerImageConfig{.devcontainer_json_path = "/repo/.devcontainer/devcontainer.json"},
         ProviderTag::DOCKER},
        {"modal", ModalImageConfig{.dockerfile_path = "/repo/Dockerfile"}, ProviderTag::MODAL},
        {"local", LocalImageConfig{.code_directory = "/repo"}, ProviderTag::LOCAL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (bool is_camel_case : {false, true}) {
            const auto stored = model_dump_json(row.config, {.is_camel_case = is_camel_case});
            const auto loaded = model_load_json<ImageConfigTypes>(stored);
            EXPECT_EQ(loaded.index(), row.config.index()) << stored;
            EXPECT_EQ(loaded, row.config);
            EXPECT_EQ(get_environment_tag(loaded), row.tag);
        }
    }
}

TEST(Images, EachImageKindKeepsItsIdKind) {
    const ProjectID project;
    const ImageTypes docker =
        LocalDockerImage{.image_id = DockerImageID("sha256:0123abcd"), .project_id = project};
    EXPECT_EQ(model_load_json<ImageTypes>(model_dump_json(docker)), docker);
    EXPECT_EQ(image_id_text(docker), "sha256:0123abcd");

    // A local image's id must be a local image id: another type-prefixed id is refused.
    const auto wrong_id = fmt::format(R"({{"object_type": "LocalImage", "image_id": "{}", "project_id": "{}",
                                           "image_path": "/tmp/snapshot"}})",
                                      ProjectID().str(), project.str());
    EXPECT_ANY_THROW((void)model_load_json<ImageTypes>(wrong_id));
    EXPECT_THROW(
        (void)model_load_json<ImageTypes>(fmt::format(
            R"({{"object_type": "ModalImage", "image_id": "im-1", "project_id": "{}"}})", project.str())),
        ValidationError);  // app_name is required
}

// A provider-specific down status, as the Docker provider declares its own.
struct DockerDaemonNotRunningStatus : DownStatus {};
BOOST_DESCRIBE_STRUCT(DockerDaemonNotRunningStatus, (DownStatus), ())

TEST(ProviderStatuses, AProviderSpecificDownStatusIsWrittenAndReadAsDownStatus) {
    DockerDaemonNotRunningStatus status;
    status.message = "Docker is not running";
    const ProviderStatusTypes held = status;

    EXPECT_EQ(model_dump_json(held, {.is_camel_case = true}),
              R"({"objectType":"DownStatus","message":"Docker is not running","details":null})");
    const auto loaded = model_load_json<ProviderStatusTypes>(model_dump_json(held));
    ASSERT_TRUE(std::holds_alternative<DownStatus>(loaded));
    EXPECT_EQ(std::get<DownStatus>(loaded).message, "Docker is not running");
    EXPECT_TRUE(std::holds_alternative<OkStatus>(model_load_json<ProviderStatusTypes>(
        R"({"objectType": "OkStatus", "message": "ok", "details": {"n": 1}})")));
}

TEST(EnvironmentDescriptors, EveryClassRoundTripsInBothKeyStylesAndGivesItsId) {
    const ProjectID project;
    const std::vector<EnvironmentTypes> environments = {
        DockerEnvironmentDescriptor{.environment_id = DockerContainerID("4f1c2a"),
                                    .project_id = project,
                                    .server_port_by_name = {{"sshd", 49153}, {"terminal", 49154}},
                                    .config = {},
                                    .environment_prefix = "drovanel-",
                                    .container_user = "dev",
                                    .container_user_home = "/home/dev"},
        LocalEnvironmentDescriptor{.environment_id = LocalEnvironmentID("/tmp/sandbox"),
                                   .project_id = project},
        ModalEnvironmentDescriptor{.environment_id = ModalSandboxObjectID("sb-9"),
                                   .project_id = project,
                                   .server_port_by_name = std::nullopt,
                                   .app_name = "drovanel-app",
                                   .config = {}},
    };
    for (const auto& environment : environments) {
        SCOPED_TRACE(
            std::visit([](const auto& member) { return std::string(member.object_type); }, environment));
        for (bool is_camel_case : {false, true}) {
            const auto stored = model_dump_json(environment, {.is_camel_case = is_camel_case});
            EXPECT_EQ(model_load_json<EnvironmentTypes>(stored), environment) << stored;
        }
        EXPECT_EQ(environment_id_of(environment).index(), environment.index());
    }
}

TEST(EnvironmentDescriptors, AnUnknownEnvironmentClassIsRefused) {
    const auto stored = fmt::format(
        R"({{"object_type": "KubernetesEnvironment", "environment_id": "pod-1", "project_id": "{}"}})",
        ProjectID().str());
    try {
        (void)model_load_json<EnvironmentTypes>(stored);
        FAIL() << "an unknown environment class was accepted";
    } catch (const ValidationError& error) {
        EXPECT_THAT(error.what(), HasSubstr("'KubernetesEnvironment'"));
    }
    // Without a tag nothing says which class it is.
    EXPECT_THROW((void)model_load_json<EnvironmentTypes>(
                     fmt::format(R"({{"environment_id": "/tmp/x", "project_id": "{}"}})", ProjectID().str())),
                 ValidationError);
}

TEST(EnvironmentErrors, MissingPathsAndFoldersAreAlsoCaughtAsThePlainKinds) {
    struct Row {
        const char* name;
        std::exception_ptr raised;
        bool is_file_not_found;
        bool is_a_directory;
    };
    const std::vector<Row> rows = {
        {"missing path", test::failure_of([] { throw FileNotFoundEnvironmentError("no /code/x"); }), true,
         false},
        {"folder for a file",
         test::failure_of([] { throw IsADirectoryEnvironmentError("/code is a folder"); }), false, true},
        {"other failure", test::failure_of([] { throw SetupError("set-up failed"); }), false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(exception_cast<FileNotFoundError>(row.raised) != nullptr, row.is_file_not_found);
        EXPECT_EQ(exception_cast<IsADirectoryError>(row.raised) != nullptr, row.is_a_directory);
        // Still one ordinary error: an unambiguous std::exception and an expected environment failure.
        const auto* failure = exception_cast<EnvironmentFailure>(row.raised);
        ASSERT_NE(failure, nullptr);
        ASSERT_NE(exception_cast<std::exception>(row.raised), nullptr);
        EXPECT_STREQ(exception_cast<std::exception>(row.raised)->what(), failure->what());
        EXPECT_NE(exception_cast<ExpectedError>(row.raised), nullptr);
    }
    EXPECT_EQ(exception_cast<EnvironmentFailure>(test::failure_of([] { throw EnvironmentNotHealthy("x"); })),
              nullptr);
}

TEST(EnvironmentErrors, ARestartRequestRebuiltFromItsStoredFormKeepsItsImage) {
    const ImageTypes image =
        LocalDockerImage{.image_id = DockerImageID("sha256:feed"), .project_id = ProjectID()};
    const auto raised = test::failure_of([&] { throw EnvironmentRestartRequired(image); });
    EXPECT_STREQ(exception_cast<EnvironmentRestartRequired>(raised)->what(),
                 "Environment needs to be restarted to apply changes to image sha256:feed");

    const std::string stored = model_dump_json(SerializedException::build(raised));
    const auto rebuilt = model_load_json<SerializedException>(stored).construct_instance();
    const auto* restart = exception_cast<EnvironmentRestartRequired>(rebuilt);
    ASSERT_NE(restart, nullptr) << stored;
    EXPECT_EQ(restart->image(), image);
    EXPECT_STREQ(restart->what(), exception_cast<EnvironmentRestartRequired>(raised)->what());

    const auto missing =
        model_load_json<SerializedException>(model_dump_json(SerializedException::build(test::failure_of(
                                                 [] { throw FileNotFoundEnvironmentError("no /code/x"); }))))
            .construct_instance();
    EXPECT_NE(exception_cast<FileNotFoundError>(missing), nullptr);
}

}  // namespace drovanel::environment_types_test
