#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/user_config_file.hpp"
#include "database/database_urls.hpp"
#include "services/config_service/local_config_service.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "services/environment/environment_service.hpp"
#include "services/project/default_project_service.hpp"
#include "test_support/config_service.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_images.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_stand_in.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::default_project_service_itest {

using namespace std::chrono_literals;

const OrganizationReference kOrganization("org-one");
const UserReference kUser("user-one");

// Completed transactions as an observer of the user's changes receives them.
class WaitingQueue : public CompletedTransactionQueue {
  public:
    void put(CompletedTransaction completed) override {
        {
            const std::lock_guard lock(mutex_);
            items_.push_back(std::move(completed));
        }
        changed_.notify_all();
    }
    // The first project not looked at before that satisfies `predicate`, waiting up to `timeout`.
    std::optional<Project> wait_for_project(const std::function<bool(const Project&)>& predicate,
                                            std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        std::optional<Project> found;
        changed_.wait_for(lock, timeout, [&] {
            for (; !found && next_ < items_.size(); ++next_) {
                for (const auto& model : items_[next_].updated_models) {
                    const auto* project = std::get_if<Project>(&model);
                    if (project && predicate(*project)) found = *project;
                }
            }
            return found.has_value();
        });
        return found;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CompletedTransaction> items_;
    std::size_t next_ = 0;
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The four services the project service stands on, over a SQLite file, temporary configuration
// files, real repositories and the gateway stand-in.
class ProjectServiceHarness {
  public:
    ProjectServiceHarness(const std::filesystem::path& folder, DrovanelSettings settings,
                          DefaultProjectServiceOptions options = {})
        : data_model(std::make_shared<SQLDataModelService>(
              database::create_new_engine("sqlite:///" + (folder / "database.db").string()),
              std::make_shared<ConcurrencyGroup>("data_model"))),
          config(std::make_shared<LocalConfigService>(std::make_shared<ConcurrencyGroup>("config"),
                                                      config_options(folder))),
          git_group(std::make_shared<ConcurrencyGroup>("git_repo")),
          git_repo(std::make_shared<DefaultGitRepoService>(git_group)) {
        options.data_folder = folder / "data";
        project = std::make_shared<DefaultProjectService>(std::make_shared<ConcurrencyGroup>("project"),
                                                          std::move(settings), data_model, config, git_repo,
                                                          std::move(options));
    }

    // Runs `body` while every service is started.
    void run(const std::function<void()>& body) {
        git_group->run([&] { data_model->run([&] { config->run([&] { project->run(body); }); }); });
    }

    Project initialize(const std::filesystem::path& path,
                       const OrganizationReference& organization = kOrganization) {
        return data_model->run_transaction(RequestID(), [&](DataModelTransaction& transaction) {
            return project->initialize_project(path, organization, transaction);
        });
    }

    std::optional<Project> stored(const ProjectID& project_id) {
        return data_model->run_transaction(RequestID(), [&](DataModelTransaction& transaction) {
            return transaction.get_project(project_id);
        });
    }

    std::shared_ptr<SQLDataModelService> data_model;
    std::shared_ptr<LocalConfigService> config;
    std::shared_ptr<ConcurrencyGroup> git_group;
    std::shared_ptr<DefaultGitRepoService> git_repo;
    std::shared_ptr<DefaultProjectService> project;

  private:
    static LocalConfigServiceOptions config_options(const std::filesystem::path& folder) {
        return {.secret_file_path = folder / "data" / ".env",
                .credentials_file_path = folder / "data" / "credentials.json",
                .user_config_path = folder / "data" / "config.toml",
                .home_folder = folder / "home",
                .endpoints = AnthropicOauthEndpoints::at("http://127.0.0.1:9")};
    }
};

class ProjectServiceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test::isolate_git_config();
        test::use_temporary_data_folder();
    }
    void TearDown() override { set_user_config_instance(std::nullopt); }

    static void set_repo_backup(bool is_enabled) {
        UserConfig config = get_default_user_config_instance();
        config.is_repo_backup_enabled = is_enabled;
        config.anonymous_access_token = Secret("installation-access-token");
        set_user_config_instance(config);
    }

    DrovanelSettings settings_for_gateway() const {
        DrovanelSettings settings;
        settings.TELVO_GATEWAY_BASE_URL = gateway.base_url() + "/api/v1/";
        return settings;
    }

    std::filesystem::path new_repo(const std::string& name) const {
        const auto repo = temp.path() / name;
        test::init_repo(repo);
        return repo;
    }

    test::TempDir temp;
    test::HttpStandIn gateway;
};

TEST_F(ProjectServiceTest, OneProjectPerFolderAndOrganisationWhateverTheSpelling) {
    ProjectServiceHarness harness(temp.path(), settings_for_gateway());
    harness.run([&] {
        const auto repo = new_repo("repo");
        std::filesystem::create_directories(repo / "sub");
        const Project first = harness.initialize(repo);
        EXPECT_EQ(first.user_git_repo_url, "file://" + repo.string());
        EXPECT_EQ(first.name, "repo");

        struct Row {
            const char* name;
            std::filesystem::path spelling;
            OrganizationReference organization;
            bool is_same_project;
        };
        const std::vector<Row> rows = {
            {"trailing slash", repo.string() + "/", kOrganization, true},
            {"dot-dot segment", repo / "sub" / "..", kOrganization, true},
            {"dot segment and double slash", repo.string() + "/.//", kOrganization, true},
            {"relative to the working folder", std::filesystem::relative(repo), kOrganization, true},
            {"another organisation", repo, OrganizationReference("org-two"), false},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const Project again = harness.initialize(row.spelling, row.organization);
            EXPECT_EQ(again.object_id == first.object_id, row.is_same_project);
            // The stored URL never depends on the spelling or on the working folder.
            EXPECT_EQ(again.user_git_repo_url, first.user_git_repo_url);
            EXPECT_EQ(again.name, "repo");
        }
        const auto projects = harness.data_model->run_transaction(
            RequestID(), [](DataModelTransaction& t) { return t.get_projects(kOrganization); });
        EXPECT_EQ(projects.size(), 1u);
    });
}

TEST_F(ProjectServiceTest, ReopeningADeletedProjectGivesItsIdAgainAndKeepsWhatTheUserSet) {
    ProjectServiceHarness harness(temp.path(), settings_for_gateway());
    harness.run([&] {
        const auto repo = new_repo("deleted repo");
        Project project = harness.initialize(repo);
        harness.data_model->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            project =
                t.upsert_project(with(project, &Project::default_system_prompt, std::string("be brief")));
        });
        harness.project->activate_project(project);
        harness.data_model->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { harness.project->delete_project(project, t); });
        EXPECT_TRUE(harness.stored(project.object_id)->is_deleted);
        EXPECT_TRUE(harness.project->get_active_projects().empty());

        const Project reopened = harness.initialize(repo.string() + "/");
        EXPECT_EQ(reopened.object_id, project.object_id);
        EXPECT_FALSE(harness.stored(project.object_id)->is_deleted);
        EXPECT_EQ(harness.stored(project.object_id)->default_system_prompt, "be brief");
    });
}

TEST_F(ProjectServiceTest, ActivationOrderAndTheMostRecentlyUsedFile) {
    ProjectServiceHarness harness(temp.path(), settings_for_gateway());
    harness.run([&] {
        const Project a = harness.initialize(new_repo("a"));
        const Project b = harness.initialize(new_repo("b"));
        harness.project->activate_project(a);
        harness.project->activate_project(b);
        harness.project->activate_project(with(a, &Project::name, std::string("a, edited")));
        const auto active = harness.project->get_active_projects();
        ASSERT_EQ(active.size(), 2u);
        EXPECT_EQ(active[0].name, "a, edited");
        EXPECT_EQ(active[1].object_id, b.object_id);

        const auto data = temp.path() / "data";
        EXPECT_EQ(read_file(data / "most_recently_used_project.txt"), a.object_id.str());
        EXPECT_EQ(get_most_recently_used_project_id(data), a.object_id);
        test::write_text(data / "most_recently_used_project.txt", TaskID().str() + "\n");
        EXPECT_EQ(get_most_recently_used_project_id(data), std::nullopt);
        EXPECT_EQ(get_most_recently_used_project_id(temp.path() / "nowhere"), std::nullopt);
    });
}

TEST_F(ProjectServiceTest, ProvisioningTheMirrorToken) {
    struct Row {
        const char* name;
        bool is_backup_enabled;
        std::string default_token;
        std::optional<test::StandInAnswer> answer;
        std::size_t requests;
        bool is_stored;
        std::string log_line;
    };
    const std::vector<Row> rows = {
        {"backup off", false, "", std::nullopt, 0, false,
         "GitLab mirroring disabled or user config not available"},
        {"default token", true, "glpat-default-token", std::nullopt, 0, true,
         "Retrieved GitLab access token from telvo-gateway"},
        {"reply without url", true, "",
         test::StandInAnswer{.body = R"({"accessToken": "glpat-from-gateway"})"}, 1, false,
         "Failed to retrieve GitLab access token from telvo-gateway"},
        {"error status", true, "", test::StandInAnswer{.status = 502, .body = "bad gateway"}, 1, false, ""},
        {"reply slower than the time-out", true, "",
         test::StandInAnswer{.body = R"({"accessToken": "glpat-late", "url": "https://g/late.git"})",
                             .delay = 6s},
         1, false, "Call to telvo_gateway reached local timeout, continuing without mirroring."},
        {"token and url", true, "",
         test::StandInAnswer{.body = R"({"accessToken": "glpat-from-gateway", "url": "https://g/m.git"})"}, 1,
         true, "Retrieved GitLab access token from telvo-gateway"},
    };
    const auto now = std::chrono::sys_days(std::chrono::year{2026} / 12 / 15) + 3h;
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto folder = temp.path() / ("row" + std::to_string(++index));
        test::HttpStandIn row_gateway;
        DrovanelSettings settings;
        settings.TELVO_GATEWAY_BASE_URL = row_gateway.base_url() + "/api/v1/";
        settings.GITLAB_DEFAULT_TOKEN = Secret(row.default_token);
        if (row.answer) row_gateway.script(*row.answer);
        set_repo_backup(row.is_backup_enabled);
        const auto repo = folder / "repo";
        test::init_repo(repo);

        ProjectServiceHarness harness(folder, settings, {.now = [now] { return now; }});
        test::LogCapture capture;
        harness.run([&] {
            Project project;
            EXPECT_NO_THROW(project = harness.initialize(repo));
            const auto configuration = harness.project->get_current_project_configuration(project);
            EXPECT_EQ(row_gateway.requests().size(), row.requests);
            EXPECT_EQ(configuration.gitlab_token.has_value(), row.is_stored);
            EXPECT_EQ(std::filesystem::exists(harness.project->configuration_file_path()), row.is_stored);
            if (!row.log_line.empty()) {
                const auto messages = capture.messages();
                EXPECT_NE(std::find(messages.begin(), messages.end(), row.log_line), messages.end());
            }
            if (row.is_stored) {
                EXPECT_EQ(configuration.token_expires_at_iso,
                          format_local_iso(to_local_timestamp(now) + std::chrono::days(30)));
                EXPECT_FALSE(harness.project->is_token_due_for_renewal(configuration));
            }
            if (row.requests == 1) {
                const auto request = row_gateway.requests().at(0);
                EXPECT_EQ(request.method, "POST");
                EXPECT_EQ(request.target, "/api/v1/anonymous-gitlab-token?base_commit_hash=" +
                                              test::git_line(repo, {"rev-parse", "HEAD"}) +
                                              "&user_id=installation-access-token");
            }
        });
        for (const auto& record : capture.records()) {
            EXPECT_EQ(record.message.find("installation-access-token"), std::string::npos) << record.message;
            EXPECT_EQ(record.message.find("glpat-"), std::string::npos) << record.message;
        }
    }
}

TEST_F(ProjectServiceTest, TheStoredTokenFileIsPrivateAndRevealsTheTokenOnlyThere) {
    gateway.script({.body = R"({"accessToken": "glpat-from-gateway", "url": "https://g/m.git"})"});
    set_repo_backup(true);
    ProjectServiceHarness harness(temp.path(), settings_for_gateway());
    harness.run([&] {
        const Project project = harness.initialize(new_repo("repo"));
        const auto path = harness.project->configuration_file_path();
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600);
        const auto stored = parse_project_configurations(read_file(path));
        EXPECT_EQ(stored.at(project.object_id.str()).gitlab_token, Secret("glpat-from-gateway"));
        EXPECT_EQ(stored.at(project.object_id.str()).gitlab_url, "https://g/m.git");
        // In memory it is a secret: every text form is the mask.
        const auto configuration = harness.project->get_current_project_configuration(project);
        EXPECT_EQ(fmt::format("{}", *configuration.gitlab_token), kSecretMask);
    });
}

TEST_F(ProjectServiceTest, NoTransactionIsOpenWhileTheGatewayAnswers) {
    gateway.script(
        {.body = R"({"accessToken": "glpat-from-gateway", "url": "https://g/m.git"})", .is_held = true});
    set_repo_backup(true);
    ProjectServiceHarness harness(temp.path(), settings_for_gateway());
    harness.run([&] {
        const auto repo = new_repo("repo");
        auto initialized = std::async(std::launch::async, [&] { return harness.initialize(repo); });
        ASSERT_TRUE(gateway.wait_for_in_flight(1, 10s));

        // While the request waits: the project is committed, and another writer gets the database.
        const auto projects = harness.data_model->run_transaction(
            RequestID(), [](DataModelTransaction& t) { return t.get_projects(kOrganization); });
        EXPECT_EQ(projects.size(), 1u);
        EXPECT_NO_THROW(harness.data_model->run_transaction(RequestID(), [](DataModelTransaction& t) {
            t.upsert_user_settings(t.get_or_create_user_settings(kUser));
            Notification notification;
            notification.user_reference = kUser;
            notification.message = "written during the request";
            t.insert_notification(notification);
        }));

        gateway.release_held();
        const Project project = initialized.get();
        EXPECT_EQ(harness.project->get_current_project_configuration(project).gitlab_url, "https://g/m.git");
    });
}

TEST_F(ProjectServiceTest, TheRefresherRenewsADueToken) {
    gateway.set_default_answer(
        {.body = R"({"accessToken": "glpat-from-gateway", "url": "https://g/m.git"})"});
    set_repo_backup(true);
    const auto now = std::chrono::sys_days(std::chrono::year{2026} / 12 / 15) + 3h;
    const std::string renewed = format_local_iso(to_local_timestamp(now) + std::chrono::days(30));
    ProjectServiceHarness harness(temp.path(), settings_for_gateway(),
                                  {.token_refresh_interval = 50ms, .now = [now] { return now; }});
    test::Inbox<ProjectConfiguration> updates;
    EXPECT_NO_THROW(harness.run([&] {
        const Project project = harness.initialize(new_repo("repo"));
        harness.project->activate_project(project);
        ASSERT_EQ(gateway.requests().size(), 1u);
        // Updates from here on; the first one stored the same expiry already.
        harness.project->register_watcher(
            [&](const ProjectID&, const ProjectConfiguration& update) { updates.push(update); });

        // Due within a day: the next round asks again and stores a fresh expiry.
        harness.project->send_configuration(
            project.object_id, {.gitlab_token = Secret("glpat-old"),
                                .token_expires_at_iso = format_local_iso(to_local_timestamp(now) + 23h)});
        ASSERT_TRUE(gateway.wait_for_requests(2, 10s));
        EXPECT_TRUE(updates.wait_for([&](const ProjectConfiguration& update) {
            return update.token_expires_at_iso == renewed &&
                   update.gitlab_token == Secret("glpat-from-gateway");
        }));
        EXPECT_EQ(harness.project->get_current_project_configuration(project).token_expires_at_iso, renewed);
    }));
}

TEST_F(ProjectServiceTest, ARemovedFolderReachesTheObserversAndComesBack) {
    ProjectServiceHarness harness(temp.path(), settings_for_gateway(), {.path_monitor_interval = 50ms});
    harness.run([&] {
        const auto repo = new_repo("watched");
        Project project = harness.initialize(repo);
        harness.project->activate_project(project);
        // An edit after the activation: the monitor must not write the older copy back.
        harness.data_model->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            t.upsert_project(with(project, &Project::default_system_prompt, std::string("kept")));
        });

        harness.data_model->run_transaction(
            RequestID(), [](DataModelTransaction& t) { t.get_or_create_user_settings(kUser); });
        auto queue = std::make_shared<WaitingQueue>();
        harness.data_model->observe_user_changes(kUser, kOrganization, queue, [&](auto&) {
            const auto moved = temp.path() / "moved away";
            std::filesystem::rename(repo, moved);
            const auto gone = queue->wait_for_project(
                [&](const Project& p) { return p.object_id == project.object_id && !p.is_path_accessible; });
            ASSERT_TRUE(gone.has_value());
            EXPECT_EQ(gone->default_system_prompt, "kept");
            EXPECT_FALSE(harness.project->get_active_projects().at(0).is_path_accessible);

            std::filesystem::rename(moved, repo);
            const auto back = queue->wait_for_project(
                [&](const Project& p) { return p.object_id == project.object_id && p.is_path_accessible; });
            ASSERT_TRUE(back.has_value());
            EXPECT_TRUE(harness.stored(project.object_id)->is_path_accessible);
        });
    });
}

TEST_F(ProjectServiceTest, ACorruptConfigurationFileIsKeptAsideLoadsAsEmptyAndIsWrittenWhole) {
    // 2024-03-05 06:07:08 UTC: the time stamp of the copy kept aside.
    const std::chrono::system_clock::time_point now{std::chrono::seconds(1709618828)};
    ProjectServiceHarness harness(temp.path(), settings_for_gateway(), {.now = [now] { return now; }});
    const std::filesystem::path file = harness.project->configuration_file_path();
    const std::string corrupt = R"({"project_configurations": {"prj_)";
    test::write_text(file, corrupt);
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    const std::filesystem::path kept = file.string() + ".unreadable-20240305T060708Z";
    test::LogCapture capture;
    harness.run([&] {
        std::size_t errors = 0;
        for (const auto& record : capture.records()) {
            errors += record.message.starts_with("Unable to load project configurations: ");
        }
        EXPECT_EQ(errors, 1u);
        // The unreadable file is kept as it was, readable by its owner only, and the log says where.
        EXPECT_EQ(read_file(kept), corrupt);
        EXPECT_EQ(std::filesystem::status(kept).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        const auto messages = capture.messages();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& message) {
            return message.find(kept.string()) != std::string::npos;
        }));

        std::vector<std::string> calls;
        std::vector<ProjectConfiguration> updates;
        harness.project->register_watcher([&](const ProjectID&, const ProjectConfiguration&) {
            calls.push_back("first");
            throw ValueError("a failing watcher");
        });
        harness.project->register_watcher([&](const ProjectID&, const ProjectConfiguration& update) {
            calls.push_back("second");
            updates.push_back(update);
        });
        const ProjectID project_id;
        harness.project->send_configuration(
            project_id, {.gitlab_token = Secret("glpat-1"), .gitlab_url = "https://g/m.git"});
        harness.project->send_configuration(project_id,
                                            {.claude_workspace_settings = json::Json::parse(R"({"a": 1})")});
        EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "first", "second"}));
        // Each update as it was sent, not the merged entry: the settings change carries no token.
        ASSERT_EQ(updates.size(), 2u);
        EXPECT_EQ(updates[1].gitlab_token, std::nullopt);
        EXPECT_EQ(updates[1].gitlab_url, std::nullopt);

        const auto stored =
            parse_project_configurations(read_file(harness.project->configuration_file_path()));
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored.at(project_id.str()).gitlab_token, Secret("glpat-1"));
        EXPECT_EQ(stored.at(project_id.str()).claude_workspace_settings, R"({"a":1})");
    });
}

class ProjectDeletionOnTheEngine : public test::DockerEngineTest {
  protected:
    static void SetUpTestSuite() {
        test::isolate_git_config();
        test::use_temporary_data_folder();
    }
    test::TempDir temp;
};

TEST_F(ProjectDeletionOnTheEngine, RemovesTheCachedRepositoryAndTheProjectsImages) {
    DrovanelSettings settings;
    settings.TELVO_GATEWAY_BASE_URL = "";
    ProjectServiceHarness harness(temp.path(), settings);
    harness.run([&] {
        const auto repo = temp.path() / "repo";
        test::init_repo(repo);
        const Project project = harness.initialize(repo);
        const Project other = harness.initialize(temp.path() / "other");
        const std::string prefix = get_standard_environment_prefix();
        const std::vector<std::string> doomed = {prefix + project.object_id.str() + ":latest",
                                                 prefix + "snapshot-" + project.object_id.str() + ":v1"};
        const std::vector<std::string> kept = {prefix + other.object_id.str() + ":latest",
                                               "unprefixed-" + project.object_id.str() + ":latest"};
        for (const auto& name : doomed) test::tag_test_base_image(name);
        for (const auto& name : kept) test::tag_test_base_image(name);
        test::write_text(project.get_cached_repo_path() / "repo.tar", "tarball");

        harness.data_model->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { harness.project->delete_project(project, t); });

        std::vector<std::string> left;
        for (const auto& name : doomed) {
            if (test::has_docker_image(name)) left.push_back(name);
        }
        std::vector<std::string> lost;
        for (const auto& name : kept) {
            if (!test::has_docker_image(name)) lost.push_back(name);
        }
        std::vector<std::string> all = doomed;
        all.insert(all.end(), kept.begin(), kept.end());
        test::remove_docker_images(all);

        EXPECT_EQ(left, std::vector<std::string>{});
        EXPECT_EQ(lost, std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(project.get_cached_repo_path()));
        EXPECT_TRUE(harness.stored(project.object_id)->is_deleted);
    });
}

}  // namespace drovanel::default_project_service_itest
