// The dispatch of tasks to their handlers, and the caching of every project's image through the real
// environment service (its provider a recording stand-in).

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "config/gitlab/gitlab_environment.hpp"
#include "config/gitlab/gitlab_management.hpp"
#include "core/errors/assertion_error.hpp"
#include "database/database_urls.hpp"
#include "providers/docker/devcontainer.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "services/environment/default_environment_service.hpp"
#include "task_runs/dispatch/run_task.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/failures.hpp"
#include "test_support/fake_environment_provider.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace run_task_itest {

using test::failure_of;
using test::failure_text;

// The real service's answers, with the calls the handlers make recorded; `during_ensure_image`
// runs inside each image request.
class RecordingEnvironmentService final : public EnvironmentService {
  public:
    explicit RecordingEnvironmentService(std::shared_ptr<EnvironmentService> inner)
        : EnvironmentService(std::make_shared<ConcurrencyGroup>("recording")), inner_(std::move(inner)) {}

    struct EnsureImageCall {
        ProjectID project_id;
        std::string devcontainer_json_path;
        bool has_secrets;
        std::filesystem::path active_repo_path;
        std::filesystem::path cached_repo_path;
        bool force_tarball_refresh;
    };

    ImageTypes ensure_image(const ImageConfigTypes& config, const ProjectID& project_id,
                            const SecretsByName& secrets, const std::filesystem::path& active_repo_path,
                            const std::filesystem::path& cached_repo_path,
                            const EnsureImageOptions& options) override {
        {
            const std::lock_guard lock(mutex);
            const auto* devcontainer = std::get_if<LocalDevcontainerImageConfig>(&config);
            ensure_image_calls.push_back(
                {project_id, devcontainer ? devcontainer->devcontainer_json_path : "", !secrets.empty(),
                 active_repo_path, cached_repo_path, options.force_tarball_refresh});
        }
        if (during_ensure_image) during_ensure_image();
        return inner_->ensure_image(config, project_id, secrets, active_repo_path, cached_repo_path, options);
    }
    std::vector<std::string> remove_stale_images() override {
        {
            const std::lock_guard lock(mutex);
            ++remove_stale_images_calls;
        }
        return inner_->remove_stale_images();
    }
    std::shared_ptr<Environment> create_environment(const ImageTypes& image, const ProjectID& project_id,
                                                    ConcurrencyGroup& group,
                                                    const CreateEnvironmentOptions& options) override {
        return inner_->create_environment(image, project_id, group, options);
    }
    std::shared_ptr<Environment> create_environment(const std::string& environment_id,
                                                    const ProjectID& project_id, ConcurrencyGroup& group,
                                                    const CreateEnvironmentOptions& options) override {
        return inner_->create_environment(environment_id, project_id, group, options);
    }
    std::map<ProviderTag, ProviderStatusTypes> get_provider_statuses() override {
        return inner_->get_provider_statuses();
    }

    std::mutex mutex;
    std::vector<EnsureImageCall> ensure_image_calls;
    int remove_stale_images_calls = 0;
    std::function<void()> during_ensure_image;

  private:
    std::shared_ptr<EnvironmentService> inner_;
};

std::vector<std::string> process_environment() {
    std::vector<std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        variables.emplace_back(*entry);
    std::sort(variables.begin(), variables.end());
    return variables;
}

class RunTaskTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::use_temporary_data_folder(); }

    void SetUp() override {
        data_model_ = std::make_shared<SQLDataModelService>(
            database::create_new_engine("sqlite:///" + (folder_.path() / "database.db").string()),
            std::make_shared<ConcurrencyGroup>("data_model"));
        environment_ = std::make_shared<DefaultEnvironmentService>(
            std::make_shared<ConcurrencyGroup>("environment_service"), settings_, nullptr,
            DefaultEnvironmentServiceOptions{
                .provider_factories = {.docker =
                                           [this](const ProviderContext&) {
                                               return std::make_shared<test::FakeProvider>(
                                                   ProviderTag::DOCKER, provider_calls_);
                                           }},
                .task_image_facts = [] { return TaskImageCleanupDataByTaskId{}; },
                .should_start_image_downloads_in_background = false});
        recording_ = std::make_shared<RecordingEnvironmentService>(environment_);
        services_.settings = settings_;
        services_.data_model_service = data_model_;
        services_.environment_service = recording_;
    }
    void TearDown() override { set_gitlab_environment_override(std::nullopt); }

    // Runs `body` with the data model and the environment service started.
    void with_services(const std::function<void()>& body) {
        data_model_->run([&] { environment_->run([&] { group_.run([&] { body(); }); }); });
    }

    std::optional<TaskTransactionCallback> dispatch(const TaskInputTypes& input) {
        Task task;
        task.input_data = input;
        return run_task(task, services_, std::nullopt, settings_, group_);
    }

    test::TempDir folder_;
    DrovanelSettings settings_;
    std::shared_ptr<SQLDataModelService> data_model_;
    std::vector<std::string> provider_calls_;
    std::shared_ptr<DefaultEnvironmentService> environment_;
    std::shared_ptr<RecordingEnvironmentService> recording_;
    ServiceCollectionForTask services_;
    ConcurrencyGroup group_{"runner"};
};

TEST_F(RunTaskTest, EachInputGoesToItsHandler) {
    struct Row {
        const char* name;
        TaskInputTypes input;
        // The failure's text, or empty.
        std::string failure;
        bool has_callback = false;
        std::string logged;
    };
    SendEmailTaskInputsV1 email;
    email.subject = "Weekly report";
    const Row rows[] = {
        {"e-mail: logged, not sent", email, "", false, "Sending email with subject: Weekly report"},
        {"must be shut down", MustBeShutDownTaskInputsV1{}, "must be shut down"},
        {"clean-up", CleanupImagesInputsV1{}, "", false, "Docker image cleanup completed. Deleted 1 images"},
    };
    with_services([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            test::LogCapture capture;
            std::optional<TaskTransactionCallback> callback;
            const std::exception_ptr thrown = failure_of([&] { callback = dispatch(row.input); });
            const std::string failure = thrown ? failure_text(thrown) : "";
            if (row.failure.empty()) {
                EXPECT_EQ(failure, "");
            } else {
                EXPECT_NE(failure.find(row.failure), std::string::npos) << failure;
            }
            EXPECT_EQ(callback.has_value(), row.has_callback);
            if (!row.logged.empty())
                EXPECT_TRUE(capture.wait_for_message(row.logged, std::chrono::milliseconds(0)));
        }
    });
    EXPECT_EQ(recording_->remove_stale_images_calls, 1);
}

// One forced image per project with a repository, in order; none for a project without one or a
// deleted one. The GitLab token goes into the in-process values, never into the environment; and
// no transaction is held while an image is made.
TEST_F(RunTaskTest, CachingRefreshesTheImageOfEveryProjectWithARepository) {
    const test::TempDir repo_folder;
    const std::filesystem::path repo = repo_folder.path() / "repo";
    test::init_repo(repo);
    Project with_repo;
    with_repo.organization_reference = OrganizationReference("org");
    with_repo.name = "with repo";
    with_repo.user_git_repo_url = "file://" + repo.string();
    Project without_url = with_repo;
    without_url.object_id = ProjectID();
    without_url.name = "without url";
    without_url.user_git_repo_url.reset();
    Project deleted = with_repo;
    deleted.object_id = ProjectID();
    deleted.name = "deleted";
    deleted.organization_reference = OrganizationReference("other-org");
    deleted.is_deleted = true;
    services_.settings.GITLAB_DEFAULT_TOKEN = Secret("glpat-cache-token");
    int writes_during_builds = 0;
    recording_->during_ensure_image = [&] {
        data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
            t.upsert_project(with(without_url, &Project::name, "renamed while building"));
        });
        ++writes_during_builds;
    };
    with_services([&] {
        data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
            for (const Project* project : {&with_repo, &without_url, &deleted}) t.upsert_project(*project);
        });
        const std::vector<std::string> environment_before = process_environment();
        test::LogCapture capture;
        dispatch(CacheReposInputsV1{});
        EXPECT_EQ(process_environment(), environment_before);
        EXPECT_TRUE(
            capture.wait_for_message("Caching repo for project without url", std::chrono::milliseconds(0)));
    });
    ASSERT_EQ(recording_->ensure_image_calls.size(), 1u);
    const auto& call = recording_->ensure_image_calls.front();
    EXPECT_EQ(call.project_id, with_repo.object_id);
    EXPECT_EQ(call.devcontainer_json_path, get_devcontainer_json_path_from_repo_or_default(repo).string());
    EXPECT_FALSE(call.has_secrets);
    EXPECT_EQ(call.active_repo_path, repo);
    EXPECT_EQ(call.cached_repo_path, with_repo.get_cached_repo_path());
    EXPECT_TRUE(call.force_tarball_refresh);
    EXPECT_EQ(writes_during_builds, 1);
    EXPECT_EQ(get_gitlab_environment_value(GITLAB_TOKEN_NAME), "glpat-cache-token");
    EXPECT_EQ(get_gitlab_environment_value(kGitlabProjectUrlName), std::string(kGitlabMirrorProjectUrl));
    EXPECT_EQ(get_gitlab_environment_value(kGitlabUrlName), std::string(kGitlabDefaultUrl));
}

TEST_F(RunTaskTest, CachingLeavesTheGitlabValuesAloneWithoutAToken) {
    const test::ScopedEnvironment environment{{std::string(GITLAB_TOKEN_NAME), "from-the-environment"}};
    with_services([&] { dispatch(CacheReposInputsV1{}); });
    EXPECT_EQ(get_gitlab_environment_value(GITLAB_TOKEN_NAME), "from-the-environment");
}

}  // namespace run_task_itest
}  // namespace drovanel
