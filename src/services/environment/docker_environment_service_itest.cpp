// The Docker provider through the environment service, on the real engine: an image built from the
// default definition, a task container, its work kept across a restart of the program, and the
// refusals that make the caller recreate it instead.

#include <fstream>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/processes/running_process.hpp"
#include "providers/docker/container_setup.hpp"
#include "providers/docker/control_plane.hpp"
#include "providers/docker/docker_provider.hpp"
#include "services/environment/provider_factories.hpp"
#include "test_support/control_plane.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/failures.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr Seconds kDockerTimeout{120.0};

std::string read_text(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

bool docker_knows(const std::string& object) {
    return run_blocking({"docker", "inspect", object}, {.is_checked = false, .timeout = kDockerTimeout})
               .returncode == 0;
}

class DockerEnvironmentServiceTest : public test::DockerEngineTest {
  protected:
    static void SetUpTestSuite() { test::prepare_task_image_suite(); }

    void SetUp() override {
        test::DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        test::use_test_control_plane();
        // Named, so that working out a container's arguments asks no engine: a case below points
        // the Docker host at an address nothing may reach.
        ConcurrencyGroup names("control_plane_volume");
        names.run([&](ConcurrencyGroup& g) {
            volume_.emplace(std::initializer_list<std::pair<std::string, std::string>>{
                {std::string(kControlPlaneVolumeEnvVar),
                 ControlPlaneImageNameProvider{}.get_control_plane_volume_name(g)}});
        });
        prefix_ = test::unique_docker_name("drovanel-envsvc");
        settings_.TESTING.CONTAINER_PREFIX = prefix_;
        // The base image's own user is the container user.
        test::init_repo(repo_.path() / "repo");
        test::commit_container_definition(repo_.path() / "repo", test::test_base_image());
    }

    void TearDown() override {
        // Containers and images of this test's prefix, whichever are left.
        const auto listed = run_blocking({"docker", "ps", "-aq", "--filter", "name=" + prefix_},
                                         {.is_checked = false, .timeout = kDockerTimeout});
        std::istringstream ids(listed.stdout);
        for (std::string id; std::getline(ids, id);)
            run_blocking({"docker", "rm", "-f", id}, {.is_checked = false, .timeout = kDockerTimeout});
        // Snapshots before the images they stand on, then whatever else carries the prefix.
        for (auto image = images_.rbegin(); image != images_.rend(); ++image)
            run_blocking({"docker", "rmi", "-f", *image}, {.is_checked = false, .timeout = kDockerTimeout});
        const auto tags = run_blocking({"docker", "images", "--format", "{{.Repository}}:{{.Tag}}",
                                        "--filter", "reference=" + prefix_ + "*"},
                                       {.is_checked = false, .timeout = kDockerTimeout});
        std::istringstream names(tags.stdout);
        for (std::string tag; std::getline(names, tag);)
            run_blocking({"docker", "rmi", "-f", tag}, {.is_checked = false, .timeout = kDockerTimeout});
    }

    std::unique_ptr<DefaultEnvironmentService> make_service() {
        return std::make_unique<DefaultEnvironmentService>(
            std::make_shared<ConcurrencyGroup>("environment_service"), settings_, nullptr,
            DefaultEnvironmentServiceOptions{
                .provider_factories = make_provider_factories(data_folder_.path()),
                .task_image_facts = [this] { return task_facts_; },
                .should_start_image_downloads_in_background = false});
    }

    std::filesystem::path definition_path() const {
        return repo_.path() / "repo" / ".devcontainer" / "devcontainer.json";
    }
    std::filesystem::path record_path() const { return docker_container_ids_path(data_folder_.path()); }

    test::TempDir data_folder_;
    test::TempDir repo_;
    DrovanelSettings settings_;
    std::optional<test::ScopedEnvironment> volume_;
    std::string prefix_;
    TaskImageCleanupDataByTaskId task_facts_;
    std::vector<std::string> images_;
};

TEST_F(DockerEnvironmentServiceTest, TheTaskContainerKeepsItsWorkAcrossARestartUntilItsArgumentsChange) {
    // An earlier run left a record that cannot be read: it is reported once and written anew.
    test::write_text(record_path(), R"({"gone": ["docker", )");
    const ProjectID project_id;
    const std::string name = "task-" + TaskID().str();
    const std::string full_name = prefix_ + "-" + name;
    std::string container_id;

    ConcurrencyGroup("task").run([&](ConcurrencyGroup& group) {
        const test::LogCapture capture;
        auto service = make_service();
        service->run([&] {
            std::vector<std::string> errors;
            for (const auto& record : capture.records())
                if (record.level.no >= log::kError.no) errors.push_back(record.message);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_THAT(errors.front(), StartsWith("Failed to load container id data from "));

            const ImageTypes image = service->ensure_image(
                LocalDevcontainerImageConfig{.devcontainer_json_path = definition_path().string()},
                project_id, {}, repo_.path() / "repo", repo_.path() / "cached");
            images_.push_back(image_id_text(image));

            const auto environment = service->create_environment(image, project_id, group, {.name = name});
            container_id = environment->environment_id();
            EXPECT_EQ(run_blocking({"docker", "inspect", "-f", "{{.Name}}", container_id}).stdout,
                      "/" + full_name + "\n");

            // The record is whole again, private, and holds exactly the new container.
            const DockerContainerRecord record = parse_docker_container_record(read_text(record_path()));
            ASSERT_EQ(record.size(), 1u);
            const std::vector<std::string> expected_args = get_base_docker_create_args(
                full_name, LocalDockerEnvironmentConfig{}.server_port_by_name, group);
            EXPECT_EQ(record.at(container_id), expected_args);
            struct stat info {};
            ASSERT_EQ(::stat(record_path().c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);

            environment->run_process_to_completion(
                {"bash", "-c",
                 // The image holds the repository's objects; task set-up makes it a working repository.
                 "cd /code && git init -q && echo kept > note.txt && git add note.txt && "
                 "git -c user.name=t -c user.email=t@example.com commit -qm note"});
            images_.push_back(
                image_id_text(environment->snapshot(UserConfig{.max_snapshot_size_bytes = 1 << 30})));
            environment->close();
        });
    });
    ASSERT_FALSE(container_id.empty());

    // The program ended without stopping its container, and another instance runs one of the same
    // prefix: the next start kills only the recorded one.
    run_blocking({"docker", "start", container_id}, {.timeout = kDockerTimeout});
    const std::string foreign = prefix_ + "-other-instance";
    run_blocking({"docker", "run", "-d", "--name", foreign, test::test_base_image(), "sleep", "600"},
                 {.timeout = kDockerTimeout});
    const auto is_running = [](const std::string& container) {
        return run_blocking({"docker", "inspect", "-f", "{{.State.Running}}", container},
                            {.timeout = kDockerTimeout})
                   .stdout == "true\n";
    };

    // A new run of the program: a new service and provider over the same data folder.
    const auto restart = [&](ConcurrencyGroup& group, DefaultEnvironmentService& service) {
        return service.create_environment(container_id, project_id, group,
                                          {.config = LocalDockerEnvironmentConfig{}, .name = name});
    };
    ConcurrencyGroup("task after the restart").run([&](ConcurrencyGroup& group) {
        auto service = make_service();
        service->run([&] {
            EXPECT_FALSE(is_running(container_id));
            EXPECT_TRUE(is_running(foreign));

            const auto environment = restart(group, *service);
            EXPECT_EQ(environment->environment_id(), container_id);
            EXPECT_EQ(environment->read_file("/code/note.txt"), "kept\n");
            EXPECT_EQ(
                environment->run_process_to_completion({"git", "-C", "/code", "log", "-1", "--format=%s"})
                    .stdout,
                "note\n");
            environment->close();

            struct Case {
                std::string name;
                std::string variable;
                std::string value;
                std::string changed;
            };
            const std::vector<Case> cases{
                {"another Docker host", "DOCKER_HOST", "tcp://192.0.2.7:2376", "'192.0.2.7::2222'"},
                {"another control-plane volume", std::string(kControlPlaneVolumeEnvVar), prefix_ + "-cp2",
                 "'" + prefix_ + "-cp2:/telvo:ro'"},
            };
            for (const auto& row : cases) {
                SCOPED_TRACE(row.name);
                const test::ScopedEnvironment changed{{row.variable, row.value}};
                const auto failure = test::failure_of([&] { restart(group, *service); });
                const auto* refused = exception_cast<EnvironmentConfigurationChangedError>(failure);
                ASSERT_NE(refused, nullptr);
                const std::string message = refused->what();
                const auto from = message.find(" from ");
                ASSERT_NE(from, std::string::npos);
                EXPECT_THAT(message.substr(0, from), HasSubstr(row.changed));
                EXPECT_THAT(message.substr(from), Not(HasSubstr(row.changed)));
            }
            EXPECT_FALSE(is_running(container_id));

            // A deleted task's image goes with its stopped container, which the record forgets.
            const TaskID task_id;
            task_facts_ = {{task_id, TaskImageCleanupData{.task_id = task_id,
                                                          .last_image_id = "",
                                                          .is_deleted = true,
                                                          .is_archived = false,
                                                          .all_image_ids = {images_.front()}}}};
            service->remove_stale_images();
            EXPECT_FALSE(docker_knows(container_id));
            EXPECT_TRUE(parse_docker_container_record(read_text(record_path())).empty());
        });
    });
}

}  // namespace
}  // namespace drovanel
