// The stream as a browser sees it: the real server on a SQLite file serves a fixture frontend
// (testdata/browser) to headless Chromium, whose pages take the session cookie, open the stream and
// keep what it sends.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/headless_browser.hpp"
#include "test_support/http_client.hpp"
#include "test_support/served_app.hpp"
#include "test_support/temp_dir.hpp"
#include "web/stream/stream_everything.hpp"

namespace drovanel::web {
namespace {

using json::Json;

constexpr std::string_view kSessionToken = "browser-session-token";

const std::filesystem::path kTestdata = std::filesystem::path(DROVANEL_STREAM_TESTDATA) / "browser";

class StreamInBrowserTest : public test::HeadlessBrowserTest {
  protected:
    static void SetUpTestSuite() {
        test::use_temporary_data_folder();
        test::isolate_git_config();
    }

    void SetUp() override {
        test::HeadlessBrowserTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The fixture frontend is the built one beside the program's resources.
        served.app.providers.get_resource_root = [] { return kTestdata; };
        // Every stream's repository poller commits a transaction this often, each delivered to every
        // stream: deliveries overlap the reloaded page's streams as they end.
        stream_route_options().stream.git_status_poll_interval = Seconds(0.05);
        served.start();
    }

    void TearDown() override {
        served.stop();
        stream_route_options() = {};
    }

    DrovanelSettings settings() const {
        DrovanelSettings settings;
        settings.DATABASE_URL = "sqlite:///" + (folder.path() / "database.db").string();
        settings.TASK_SYNC_DIR = (folder.path() / "task_sync").string();
        settings.LOG_PATH = (folder.path() / "logs").string();
        settings.TELVO_GATEWAY_BASE_URL = "";
        settings.DOCKER_PROVIDER_ENABLED = false;
        // The pages get it only as the session cookie that the server hands them.
        settings.SESSION_TOKEN = Secret(std::string(kSessionToken));
        return settings;
    }

    test::HttpCall with_token(test::HttpCall call) const {
        call.headers.emplace_back("x-session-token", std::string(kSessionToken));
        return call;
    }

    test::TempDir folder;
    test::ServedApp served{[this] { return settings(); }};
};

TEST_F(StreamInBrowserTest, APageHoldsItsStreamWhileAnotherReloadsAndBothGetTheFullStateEachTime) {
    const auto repo = folder.path() / "repo";
    const auto second_repo = folder.path() / "second";
    test::init_repo(repo);
    test::init_repo(second_repo);
    test::HttpClient http(served.port());
    const auto created = http.send(with_token({.method = "POST",
                                               .target = "/api/v1/projects/initialize",
                                               .headers = {{"Content-Type", "application/json"}},
                                               .body = Json{{"projectPath", repo.string()}}.dump()}));
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string project_id = Json::parse(created.body)["objectId"].get<std::string>();

    const FinishedProcess run =
        test::run_browser_script(kTestdata / "reload_while_streaming.js",
                                 {{"url", fmt::format("http://127.0.0.1:{}/", served.port())},
                                  {"reloads", 100},
                                  {"projectId", project_id},
                                  {"newProjectPath", second_repo.string()}},
                                 Seconds(240.0));
    ASSERT_EQ(run.returncode, 0) << (run.is_timed_out ? "timed out\n" : "") << run.stderr << run.stdout;
    const std::string created_in_page = Json::parse(run.stdout).at("newProjectId").get<std::string>();

    // The server still answers, on a new connection, and the project the page created is stored.
    const auto projects = test::HttpClient(served.port()).send(with_token({.target = "/api/v1/projects"}));
    ASSERT_EQ(projects.status, 200) << projects.body;
    std::vector<std::string> ids;
    for (const auto& project : Json::parse(projects.body))
        ids.push_back(project["objectId"].get<std::string>());
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_NE(std::find(ids.begin(), ids.end(), created_in_page), ids.end());
}

}  // namespace
}  // namespace drovanel::web
