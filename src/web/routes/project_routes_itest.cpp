// The project, repository, schema-only and frontend routes through a real server over a SQLite
// file and real git; the container memory measure on the test Docker engine.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/concurrency/concurrency_group.hpp"
#include "core/models/json.hpp"
#include "core/utils/constants.hpp"
#include "interfaces/environments/environment_prefix.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_client.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"
#include "web/routes/project_routes.hpp"
#include "web/server/routes.hpp"
#include "web/server/sync_close_server.hpp"

namespace drovanel::web {
namespace project_routes_itest {

using ::testing::HasSubstr;

std::string path_body(const std::filesystem::path& path) {
    return json::Json{{"projectPath", path.string()}}.dump();
}
std::string path_body(const std::string& text) {
    return json::Json{{"projectPath", text}}.dump();
}

class ProjectRoutesTest : public test::DatabaseTest {
  protected:
    static void SetUpTestSuite() {
        test::use_temporary_data_folder();
        test::isolate_git_config();
        // The repository routes commit with the user's identity.
        ::setenv("GIT_AUTHOR_NAME", "Test User", 1);
        ::setenv("GIT_AUTHOR_EMAIL", "test@example.com", 1);
        ::setenv("GIT_COMMITTER_NAME", "Test User", 1);
        ::setenv("GIT_COMMITTER_EMAIL", "test@example.com", 1);
    }

    DrovanelSettings settings() const {
        DrovanelSettings settings;
        settings.DATABASE_URL = url();
        settings.TASK_SYNC_DIR = (folder.path() / "task_sync").string();
        settings.LOG_PATH = (folder.path() / "logs").string();
        settings.TELVO_GATEWAY_BASE_URL = "";
        settings.DOCKER_PROVIDER_ENABLED = false;
        return settings;
    }

    // Serves the real route table until `body` returns.
    void serve(const std::function<void(test::HttpClient&)>& body) {
        if (IsSkipped() || HasFatalFailure()) return;
        App app("Drovanel V1 API");
        app.providers.get_settings = [settings = settings()] { return settings; };
        app.providers.shutdown_event = [event = std::make_shared<Event>()] { return event; };
        app.providers.get_resource_root = [root = folder.path() / "resources"] { return root; };
        SyncCloseServer server(app, routes_in_match_order(), {.handler_threads = 4},
                               {.cors_frontend_port = 5173});
        ConcurrencyGroup group("project_routes_itest", {.exit_timeout_seconds = test::kServerStopDeadline});
        group.run([&](ConcurrencyGroup& threads) {
            threads.start_new_thread([&] { server.serve(); }, {.name = "served"});
            struct Stop {
                SyncCloseServer& server;
                const CompleteServiceCollection*& services;
                ~Stop() {
                    services = nullptr;
                    server.shutdown();
                }
            } stop{server, services};
            test::HttpClient client(server.port());
            ASSERT_TRUE(
                test::wait_until([&] { return client.send({.target = "/api/v1/projects"}).status == 200; }));
            services = &*app.state.services;
            body(client);
        });
    }

    test::TempDir folder;
    const CompleteServiceCollection* services = nullptr;
};

struct RouteCase {
    std::string name;
    test::HttpCall call;
    int status;
    std::string body;  // the whole body, or a part of it when `is_part`
    bool is_part = false;
};

void check_cases(test::HttpClient& client, const std::vector<RouteCase>& cases) {
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto reply = client.send(row.call);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        if (row.is_part) {
            EXPECT_THAT(reply.body, HasSubstr(row.body));
        } else {
            EXPECT_EQ(reply.body, row.body);
        }
    }
}

TEST_P(ProjectRoutesTest, ProjectAndRepositoryRoutesAnswerGoodAndBadInput) {
    const auto home = folder.path() / "home";
    const auto repo = home / "repo";
    test::init_repo(repo);
    std::filesystem::create_directories(repo / "sub");
    test::write_text(repo / "sub" / "secret.txt", "in the enclosing repository\n");
    const auto plain = folder.path() / "plain";
    std::filesystem::create_directories(plain);
    const auto fresh = folder.path() / "fresh";
    test::init_repo(fresh, /*is_committed=*/false);
    test::write_text(fresh / "main.py", "print(1)\n");
    const auto empty = folder.path() / "empty";
    std::filesystem::create_directories(empty);
    test::write_text(folder.path() / "file.txt", "x");
    const char* previous_home = std::getenv("HOME");
    const std::string saved_home = previous_home ? previous_home : "";
    ::setenv("HOME", home.c_str(), 1);

    serve([&](test::HttpClient& client) {
        const auto post = [](std::string target, std::string body) {
            return test::HttpCall{.method = "POST", .target = std::move(target), .body = std::move(body)};
        };
        const std::string schema_only =
            R"({"detail":"This endpoint exists only for OpenAPI schema generation"})";
        check_cases(
            client,
            {
                {"subfolder of a repository", post("/api/v1/projects/initialize", path_body(repo / "sub")),
                 400,
                 R"({"detail":"Selected directory is inside a git repository. Please select the root of the git repository."})"},
                {"plain folder", post("/api/v1/projects/initialize", path_body(plain)), 400,
                 R"({"detail":"Selected directory is not a git repository. Please initialize it first using /api/v1/projects/init-git"})"},
                {"repository without commits", post("/api/v1/projects/initialize", path_body(fresh)), 409,
                 R"({"detail":"Selected git repository has no commits. Please create an initial commit first."})"},
                {"missing path", post("/api/v1/projects/initialize", path_body(folder.path() / "nowhere")),
                 404,
                 json::Json{
                     {"detail", "Project path does not exist: " + (folder.path() / "nowhere").string()}}
                     .dump()},
                {"a file", post("/api/v1/projects/initialize", path_body(folder.path() / "file.txt")), 400,
                 json::Json{
                     {"detail", "Project path is not a directory: " + (folder.path() / "file.txt").string()}}
                     .dump()},
                {"relative path", post("/api/v1/projects/initialize", path_body(std::string("repo"))), 422,
                 R"({"detail":"Project path must be absolute"})"},
                {"body without the path", post("/api/v1/projects/initialize", "{}"), 422, "project_path",
                 true},
                {"init-git on a repository", post("/api/v1/projects/init-git", path_body(repo)), 400,
                 json::Json{{"detail", "Directory is already a git repository: " + repo.string()}}.dump()},
                {"initial commit in a subfolder",
                 post("/api/v1/projects/create-initial-commit", path_body(repo / "sub")), 400,
                 json::Json{
                     {"detail", "Directory is not the root of a git repository: " + (repo / "sub").string()}}
                     .dump()},
                {"initial commit in a plain folder",
                 post("/api/v1/projects/create-initial-commit", path_body(plain)), 400,
                 json::Json{{"detail", "Directory is not the root of a git repository: " + plain.string()}}
                     .dump()},
                {"malformed id to remember", post("/api/v1/projects/prj_nope/set-most-recently-used", ""),
                 422, "Invalid project ID format", true},
                {"malformed id to delete",
                 {.method = "DELETE", .target = "/api/v1/projects/nope!"},
                 422,
                 "Invalid project ID format",
                 true},
                {"unknown project",
                 {.method = "DELETE", .target = "/api/v1/projects/prj_01jqdrp9q6f6ftv0dyprbbmcxs"},
                 404,
                 R"({"detail":"Project not found"})"},
                {"streaming update type", {.target = "/_ws_types/streaming_update"}, 501, schema_only},
                {"user config field type", {.target = "/_types/user_config_field"}, 501, schema_only},
                {"element tags", {.target = "/_element_tags"}, 501, schema_only},
            });
        // The subfolder's refusal committed nothing of the enclosing repository.
        EXPECT_EQ(test::git_line(repo, {"rev-list", "--count", "HEAD"}), "1");

        // A folder becomes a repository with one empty commit; its first commit takes every file.
        EXPECT_EQ(client.send(post("/api/v1/projects/init-git", path_body(empty))).body, "null");
        EXPECT_EQ(test::git_line(empty, {"log", "--format=%s"}), "Initial commit");
        EXPECT_EQ(test::git_line(empty, {"ls-tree", "-r", "HEAD"}), "");
        EXPECT_EQ(client.send(post("/api/v1/projects/create-initial-commit", path_body(fresh))).body, "null");
        EXPECT_EQ(test::git_line(fresh, {"ls-tree", "-r", "--name-only", "HEAD"}), "main.py");
        EXPECT_EQ(client.send(post("/api/v1/projects/initialize", path_body(fresh))).status, 200);

        // "~/repo" opens the folder in the home folder, and makes it the most recently used.
        const auto opened =
            client.send(post("/api/v1/projects/initialize", path_body(std::string("~/repo"))));
        ASSERT_EQ(opened.status, 200) << opened.body;
        const json::Json project = json::Json::parse(opened.body);
        const std::string project_id = project.at("objectId").get<std::string>();
        EXPECT_EQ(project.at("userGitRepoUrl"), "file://" + std::filesystem::canonical(repo).string());
        EXPECT_EQ(client.send({.target = "/api/v1/projects/most-recently-used"}).body,
                  json::Json(project_id).dump());
        const auto active = json::Json::parse(client.send({.target = "/api/v1/projects/active"}).body);
        ASSERT_EQ(active.size(), 2U);
        EXPECT_EQ(active.at(0).at("objectId"), project_id);
        EXPECT_EQ(json::Json::parse(client.send({.target = "/api/v1/projects"}).body).size(), 2U);
        const std::string other_id = active.at(1).at("objectId").get<std::string>();
        EXPECT_EQ(client.send(post("/api/v1/projects/" + other_id + "/set-most-recently-used", "")).body,
                  "null");
        EXPECT_EQ(client.send({.target = "/api/v1/projects/most-recently-used"}).body,
                  json::Json(other_id).dump());

        // Deleting the project deletes its running task and leaves the archived one.
        Task running;
        running.project_id = ProjectID(project_id);
        running.organization_reference = ANONYMOUS_ORGANIZATION_REFERENCE;
        running.user_reference = ANONYMOUS_USER_REFERENCE;
        running.input_data = AgentTaskInputsV1{};
        running.outcome = TaskState::RUNNING;
        Task archived = running;
        archived.object_id = TaskID();
        archived.is_archived = true;
        archived.outcome = TaskState::SUCCEEDED;
        const auto in_transaction = [&](const auto& body) {
            services->data_model_service->run_transaction(
                RequestID(), [&](DataModelTransaction& transaction) {
                    body(static_cast<TaskAndDataModelTransaction&>(transaction));
                });
        };
        in_transaction([&](TaskAndDataModelTransaction& transaction) {
            transaction.upsert_task(running);
            transaction.upsert_task(archived);
        });
        const auto deleted = client.send({.method = "DELETE", .target = "/api/v1/projects/" + project_id});
        EXPECT_EQ(deleted.status, 200) << deleted.body;
        std::optional<Task> stored_running;
        std::optional<Task> stored_archived;
        std::optional<Project> stored_project;
        in_transaction([&](TaskAndDataModelTransaction& transaction) {
            stored_running = transaction.get_task(running.object_id);
            stored_archived = transaction.get_task(archived.object_id);
            stored_project = transaction.get_project(ProjectID(project_id));
        });
        EXPECT_TRUE(!stored_running || stored_running->is_deleting || stored_running->is_deleted);
        ASSERT_TRUE(stored_archived.has_value());
        EXPECT_FALSE(stored_archived->is_deleting);
        EXPECT_TRUE(stored_archived->is_archived);
        ASSERT_TRUE(stored_project.has_value());
        EXPECT_TRUE(stored_project->is_deleted);
        const auto remaining = json::Json::parse(client.send({.target = "/api/v1/projects/active"}).body);
        ASSERT_EQ(remaining.size(), 1U);
        EXPECT_EQ(remaining.at(0).at("objectId"), other_id);
    });
    ::setenv("HOME", saved_home.c_str(), 1);
}

TEST_P(ProjectRoutesTest, FrontendFilesAnswerEveryGetNoApiRouteTakes) {
    const auto build = folder.path() / "resources" / "frontend" / "dist";
    test::write_text(build / "index.html", "<html>app</html>");
    const std::string script(20000, 'x');
    test::write_text(build / "assets" / "app.js", script);
    test::write_text(build / "assets" / "data.unknownext", "raw");
    test::write_text(folder.path() / "resources" / "secret.txt", "outside");
    std::filesystem::create_symlink(folder.path() / "resources" / "secret.txt", build / "link.txt");
    std::filesystem::create_directories(build / "folder");

    serve([&](test::HttpClient& client) {
        struct Case {
            std::string target;
            std::string method = "GET";
            std::string body;
            std::optional<std::string> type;
        };
        const std::string index = "<html>app</html>";
        const std::string html = "text/html; charset=utf-8";
        const std::vector<Case> cases = {
            {"/", "GET", index, html},
            {"/tasks/tsk_x/anything", "GET", index, html},
            {"/assets/app.js", "GET", script, "text/javascript; charset=utf-8"},
            {"/assets/data.unknownext", "GET", "raw", std::nullopt},
            {"/../secret.txt", "GET", index, html},
            {"/%2e%2e/secret.txt", "GET", index, html},
            {"/assets%2f..%2f..%2fsecret.txt", "GET", index, html},
            {"/assets/%252e%252e/app.js", "GET", index, html},
            {"/link.txt", "GET", index, html},
            {"/folder", "GET", index, html},
            {"/a%5c..%5csecret.txt", "GET", index, html},
            {"/api/v1/does-not-exist", "GET", index, html},
            {"/assets/app.js", "HEAD", "", "text/javascript; charset=utf-8"},
        };
        for (const auto& row : cases) {
            SCOPED_TRACE(row.method + " " + row.target);
            const auto reply = client.send({.method = row.method, .target = row.target});
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, row.body);
            EXPECT_EQ(reply.header("Content-Type"), row.type);
            const std::size_t length = row.method == "HEAD" ? script.size() : row.body.size();
            EXPECT_EQ(reply.header("Content-Length"), std::to_string(length));
        }
        // The first build folder wins over the second.
        test::write_text(folder.path() / "resources" / "frontend-dist" / "index.html",
                         "<html>installed</html>");
        EXPECT_EQ(client.send({.target = "/tasks/1"}).body, "<html>installed</html>");
        // Neither folder: the name asked for is reported.
        std::filesystem::remove_all(folder.path() / "resources");
        const auto missing = client.send({.target = "/assets/app.js"});
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(missing.body, R"({"detail":"File not found: assets/app.js"})");
        EXPECT_EQ(client.send({.method = "POST", .target = "/api/v1/does-not-exist"}).status, 405);
    });
}

INSTANTIATE_TEST_SUITE_P(Backends, ProjectRoutesTest,
                         ::testing::Values(test::DatabaseBackend::SQLITE_FILE,
                                           test::DatabaseBackend::POSTGRESQL),
                         test::database_backend_name);

TEST(ContainerMemoryTest, StatsLinesOfTheProductsContainersAddUp) {
    struct Case {
        std::string name;
        std::string output;
        std::int64_t total;
        std::optional<std::int64_t> limit;
    };
    const std::vector<Case> cases = {
        {"binary units", R"({"Name":"drv-a","MemUsage":"1.5GiB / 7.7GiB"})", 1610612736, 8267812044},
        {"decimal units and bare bytes add, the last limit wins",
         "{\"Name\":\"drv-a\",\"MemUsage\":\"2MB / 1GB\"}\n{\"Name\":\"drv-b\",\"MemUsage\":\"512B / "
         "2GB\"}\n",
         2000512, 2000000000},
        {"other containers, empty and unreadable usages and lines are skipped",
         "{\"Name\":\"other\",\"MemUsage\":\"1GiB / 2GiB\"}\n{\"Name\":\"drv-c\",\"MemUsage\":\"\"}\n"
         "{\"Name\":\"drv-d\",\"MemUsage\":\"-- / --\"}\nnot json\n{\"Name\":3}\n"
         "{\"Name\":\"drv-e\",\"MemUsage\":\"1KiB / 4KiB\"}",
         1024, 4096},
        {"nothing", "", 0, std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto [total, limit] = sum_container_ram_used(row.output, "drv-");
        EXPECT_EQ(total, row.total);
        EXPECT_EQ(limit, row.limit);
    }
}

class ContainerMemoryOnEngineTest : public test::DockerEngineTest {};

TEST_F(ContainerMemoryOnEngineTest, OnlyTheProductsRunningContainersCountOnTheEngine) {
    const std::string image = test::test_base_image();
    const std::string ours = get_standard_environment_prefix() + "ramtest-" + std::to_string(::getpid());
    const std::string theirs = "other-ramtest-" + std::to_string(::getpid());
    ConcurrencyGroup group("container_memory_itest");
    group.run([&](ConcurrencyGroup& processes) {
        for (const auto& name : {ours, theirs}) {
            processes.run_process_to_completion(
                {"docker", "run", "-d", "--rm", "--name", name, image, "sleep", "120"});
        }
        const auto [total, limit] = _get_drovanel_container_ram_used(processes);
        const std::string snapshot =
            processes.run_process_to_completion({"docker", "stats", "--format", "json", "--no-stream"})
                .stdout;
        for (const auto& name : {ours, theirs}) {
            processes.run_process_to_completion({"docker", "rm", "-f", name}, {.is_checked = false});
        }
        EXPECT_GT(total, 0);
        EXPECT_TRUE(limit.has_value());
        // Ours is counted under the product's prefix; the other one only under its own name.
        const auto ours_alone = sum_container_ram_used(snapshot, ours).first;
        EXPECT_GT(ours_alone, 0);
        EXPECT_GE(sum_container_ram_used(snapshot, get_standard_environment_prefix()).first, ours_alone);
        EXPECT_GT(sum_container_ram_used(snapshot, theirs).first, 0);
        EXPECT_FALSE(theirs.starts_with(get_standard_environment_prefix()));

        const char* host = std::getenv("DOCKER_HOST");
        const std::string saved = host;
        ::setenv("DOCKER_HOST", "unix:///nonexistent/docker.sock", 1);
        const auto [dead_total, dead_limit] = _get_drovanel_container_ram_used(processes);
        ::setenv("DOCKER_HOST", saved.c_str(), 1);
        EXPECT_EQ(dead_total, 0);
        EXPECT_FALSE(dead_limit.has_value());
    });
}

}  // namespace project_routes_itest
}  // namespace drovanel::web
