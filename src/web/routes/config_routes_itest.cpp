// The configuration and onboarding routes over a real socket, around the real services, with the
// data folder, HOME and the global git configuration in temporary folders.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/user_config_file.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/models/json.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_client.hpp"
#include "test_support/recording_posthog.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"
#include "web/server/routes.hpp"
#include "web/server/sync_close_server.hpp"

namespace drovanel::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::filesystem::path& home_folder() {
    static const test::TempDir folder;
    return folder.path();
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

class ConfigRoutesTest : public test::DatabaseTest {
  protected:
    static void SetUpTestSuite() {
        test::use_temporary_data_folder();
        test::isolate_git_config();
        ::setenv("HOME", home_folder().c_str(), 1);
        // The sign-in pages are never fetched at the start: an address nobody listens on will do.
        ::setenv("ANTHROPIC_CLAUDE_SITE_URL", "http://127.0.0.1:9/claude", 1);
        ::setenv("ANTHROPIC_CONSOLE_URL", "http://127.0.0.1:9/console", 1);
        ::setenv("ANTHROPIC_API_URL", "http://127.0.0.1:9/api", 1);
    }

    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Every test starts as a first run.
        std::filesystem::remove(get_config_path());
        std::filesystem::remove(test::use_temporary_data_folder() / "credentials.json");
        set_user_config_instance(std::nullopt);
        std::ofstream(std::getenv("GIT_CONFIG_GLOBAL"), std::ios::trunc).flush();

        DrovanelSettings settings;
        settings.DATABASE_URL = url();
        settings.TASK_SYNC_DIR = (folder().path() / "task_sync").string();
        settings.LOG_PATH = (folder().path() / "logs").string();
        settings.TELVO_GATEWAY_BASE_URL = "";
        settings.DOCKER_PROVIDER_ENABLED = false;
        app.providers.get_settings = [settings] { return settings; };
        app.providers.shutdown_event = [event = shutdown] { return event; };
        server.emplace(app, routes_in_match_order(), HttpServerOptions{.handler_threads = 4});
        group.enter();
        group.start_new_thread([this] { server->serve(); }, {.name = "served"});
        ASSERT_TRUE(
            test::wait_until([&] { return send({.target = "/api/v1/config/status"}).status == 200; }));
    }

    void TearDown() override {
        if (server) {
            server->shutdown();
            group.exit();
        }
        DatabaseTest::TearDown();
    }

    test::HttpReply send(const test::HttpCall& call) {
        test::HttpClient client(server->port());
        return client.send(call);
    }
    test::HttpReply post(const std::string& target, const std::string& body,
                         const std::string& method = "POST") {
        return send({.method = method, .target = target, .body = body});
    }
    json::Json get_json(const std::string& target) {
        const auto reply = send({.target = target});
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        return json::Json::parse(reply.body);
    }

    App app{"Drovanel V1 API"};
    std::shared_ptr<Event> shutdown = std::make_shared<Event>();
    std::optional<SyncCloseServer> server;
    ConcurrencyGroup group{"config_routes_itest", {.exit_timeout_seconds = test::kServerStopDeadline}};
};

TEST_P(ConfigRoutesTest, OnboardingStepsValidateAndStoreTheConfiguration) {
    test::RecordingPosthog posthog;
    const json::Json first = get_json("/api/v1/config/status");
    EXPECT_EQ(first, json::Json::parse(R"({"hasEmail":false,"hasApiKey":false,"hasPrivacyConsent":false,
                                           "hasTelemetryLevel":false})"));

    // Without a global git name, the name is the e-mail's local part; ids follow the address only.
    auto saved = post("/api/v1/config/email", R"({"userEmail":"ada.lovelace@example.com","fullName":"Ada"})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    const json::Json info = json::Json::parse(saved.body);
    EXPECT_EQ(info["userConfig"]["userGitUsername"], "ada.lovelace");
    EXPECT_EQ(info["userConfig"]["userId"], "2b9150605ac374d671a306b5fcee60a0");
    EXPECT_EQ(info["userConfig"]["organizationId"], "8f1b66a579813977397a392473b5eafc");
    EXPECT_EQ(info["userConfig"]["isPrivacyPolicyConsented"], true);
    EXPECT_EQ(posthog.events_named("onboarding_email_confirmation").size(), 1U);

    test::git(home_folder(), {"config", "--global", "user.name", "Augusta King"});
    saved = post("/api/v1/config/email", R"({"userEmail":"ada.lovelace@example.com"})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    const json::Json again = json::Json::parse(saved.body)["userConfig"];
    EXPECT_EQ(again["userGitUsername"], "Augusta King");
    EXPECT_EQ(again["userId"], info["userConfig"]["userId"]);
    EXPECT_EQ(again["organizationId"], info["userConfig"]["organizationId"]);
    EXPECT_TRUE(again["userFullName"].is_null());
    EXPECT_THAT(read_file(get_config_path()), HasSubstr("user_git_username = \"Augusta King\""));

    struct Case {
        std::string name;
        std::string target;
        std::string body;
        int status;
        std::string answer;
    };
    const std::string bad_key =
        R"({"detail":"Invalid Anthropic API key. Must start with 'sk-ant-' and contain only ASCII characters."})";
    const std::string bad_bedrock =
        R"({"detail":"Invalid AWS Bedrock key. Must be non-empty and contain only ASCII characters."})";
    const std::string bad_level = R"({"detail":"Telemetry level must be an integer between 2 and 4"})";
    const std::vector<Case> cases = {
        {"no e-mail address", "/api/v1/config/email", R"({"userEmail":"ada.example.com"})", 422, ""},
        {"e-mail address with a NUL", "/api/v1/config/email", R"({"userEmail":"ada\u0000@example.com"})", 422,
         ""},
        {"level 3", "/api/v1/config/privacy", R"({"telemetryLevel":3})", 200, "null"},
        {"level 1", "/api/v1/config/privacy", R"({"telemetryLevel":1})", 400, bad_level},
        {"level 5", "/api/v1/config/privacy", R"({"telemetryLevel":5,"isRepoBackupEnabled":true})", 400,
         bad_level},
        {"level as text", "/api/v1/config/privacy", R"({"telemetryLevel":"three"})", 422, ""},
        {"key of another vendor", "/api/v1/config/api-key", R"("sk-proj-123")", 400, bad_key},
        {"key with a non-ASCII letter", "/api/v1/config/api-key", "\"sk-ant-k\xc3\xa9y\"", 400, bad_key},
        {"empty key", "/api/v1/config/api-key", R"("")", 400, bad_key},
        {"key that is no string", "/api/v1/config/api-key", "42", 422, ""},
        {"empty Bedrock key", "/api/v1/config/bedrock-key", R"("")", 400, bad_bedrock},
        {"Bedrock key with a non-ASCII letter", "/api/v1/config/bedrock-key", "\"k\xc3\xa9y\"", 400,
         bad_bedrock},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto reply = post(row.target, row.body);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        if (!row.answer.empty()) EXPECT_EQ(reply.body, row.answer);
    }
    // The refusals changed nothing: level 3 stands, no key is stored.
    json::Json config = get_json("/api/v1/config");
    EXPECT_EQ(config["userEmail"], "ada.lovelace@example.com");
    EXPECT_EQ(config["isLlmLogsEnabled"], true);
    EXPECT_EQ(config["isFullContribution"], false);
    EXPECT_EQ(config["isRepoBackupEnabled"], false);
    EXPECT_EQ(get_json("/api/v1/anthropic_credentials_exists"), false);

    ASSERT_EQ(post("/api/v1/config/privacy", R"({"telemetryLevel":4,"isRepoBackupEnabled":true})").status,
              200);
    config = get_json("/api/v1/config");
    EXPECT_EQ(config["isFullContribution"], true);
    EXPECT_EQ(config["isRepoBackupEnabled"], true);
    EXPECT_EQ(config["isSessionRecordingEnabled"], false);
    EXPECT_EQ(config["isTelemetryLevelSet"], true);

    ASSERT_EQ(post("/api/v1/config/api-key", R"("sk-ant-api03-good")").status, 200);
    EXPECT_EQ(get_json("/api/v1/anthropic_credentials_exists"), true);
    EXPECT_EQ(posthog.events_named("onboarding_anthropic_api_key_set").size(), 1U);
    EXPECT_EQ(get_json("/api/v1/config/status"), json::Json::parse(R"({"hasEmail":true,"hasApiKey":true,
                                                                      "hasPrivacyConsent":true,
                                                                      "hasTelemetryLevel":true})"));
    const auto completed = post("/api/v1/config/complete", "");
    EXPECT_EQ(completed.status, 200);
    EXPECT_EQ(completed.body, "null");
    EXPECT_EQ(posthog.events_named("onboarding_completed").size(), 1U);
    EXPECT_EQ(posthog.events_named("user_config_settings_edited").size(), 1U);
}

TEST_P(ConfigRoutesTest, ReplacingTheConfigurationKeepsStoredSecretsAndCompletionChecksIt) {
    ASSERT_EQ(post("/api/v1/config/email", R"({"userEmail":"grace@example.org"})").status, 200);
    json::Json config = get_json("/api/v1/config");
    config["geminiApiKey"] = "gemini-real-value";
    ASSERT_EQ(
        send({.method = "PUT", .target = "/api/v1/config", .body = json::Json{{"userConfig", config}}.dump()})
            .status,
        200);
    const std::string stored = read_file(get_config_path());
    EXPECT_THAT(stored, HasSubstr("gemini-real-value"));

    // What GET writes, written back unchanged: the masks stand for the stored values.
    config = get_json("/api/v1/config");
    EXPECT_EQ(config["geminiApiKey"], "[redacted]");
    EXPECT_EQ(config["anonymousAccessToken"], "[redacted]");
    const auto replaced = send(
        {.method = "PUT", .target = "/api/v1/config", .body = json::Json{{"userConfig", config}}.dump()});
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    EXPECT_EQ(json::Json::parse(replaced.body), config);
    EXPECT_EQ(read_file(get_config_path()), stored);

    struct Case {
        std::string name;
        std::string email;
        bool is_consented;
        bool has_email;
        std::string completion;
    };
    const std::vector<Case> cases = {
        {"no dot after the at sign", "grace@example", true, false, R"({"detail":"Invalid email address"})"},
        {"empty", "", true, false, R"({"detail":"Invalid email address"})"},
        {"no consent", "grace@example.org", false, true, R"({"detail":"Privacy policy not consented"})"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        config["userEmail"] = row.email;
        config["isPrivacyPolicyConsented"] = row.is_consented;
        ASSERT_EQ(send({.method = "PUT",
                        .target = "/api/v1/config",
                        .body = json::Json{{"userConfig", config}}.dump()})
                      .status,
                  200);
        EXPECT_EQ(get_json("/api/v1/config/status")["hasEmail"], row.has_email);
        const auto reply = post("/api/v1/config/complete", "");
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, row.completion);
    }
}

TEST_P(ConfigRoutesTest, TheDefaultSystemPromptIsStoredOnKnownProjectsOnly) {
    Project project;
    project.object_id = ProjectID();
    project.organization_reference = OrganizationReference("org");
    project.name = "demo";
    app.state.services->data_model_service->run_transaction(
        RequestID(), true, [&](DataModelTransaction& transaction) { transaction.upsert_project(project); });

    const std::string body = R"({"defaultSystemPrompt":"Answer in \"French\"."})";
    const auto stored =
        post("/api/v1/projects/" + project.object_id.str() + "/default_system_prompt", body, "PUT");
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(stored.body, R"("Answer in \"French\".")");
    const auto read = app.state.services->data_model_service->run_transaction(
        RequestID(), true,
        [&](DataModelTransaction& transaction) { return transaction.get_project(project.object_id); });
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->default_system_prompt, "Answer in \"French\".");

    const auto unknown =
        post("/api/v1/projects/" + ProjectID().str() + "/default_system_prompt", body, "PUT");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"detail":"Project not found"})");
    EXPECT_EQ(post("/api/v1/projects/not-a-project/default_system_prompt", body, "PUT").status, 422);
}

TEST_P(ConfigRoutesTest, StartingASignInSetsTheKeyAsideAndCancellingBringsItBack) {
    ASSERT_EQ(post("/api/v1/config/api-key", R"("sk-ant-api03-kept")").status, 200);
    struct Case {
        std::string account_type;
        std::string page;
    };
    for (const Case& row : std::vector<Case>{{"CLAUDE", "http://127.0.0.1:9/claude"},
                                             {"ANTHROPIC_CONSOLE", "http://127.0.0.1:9/console"}}) {
        SCOPED_TRACE(row.account_type);
        const auto started = post("/api/v1/start_anthropic_oauth?account_type=" + row.account_type, "");
        ASSERT_EQ(started.status, 200) << started.body;
        EXPECT_THAT(json::Json::parse(started.body).get<std::string>(), StartsWith(row.page));
        EXPECT_EQ(get_json("/api/v1/anthropic_credentials_exists"), false);
        EXPECT_FALSE(std::filesystem::exists(test::use_temporary_data_folder() / "credentials.json"));

        ASSERT_EQ(post("/api/v1/cancel_anthropic_oauth", "").status, 200);
        EXPECT_EQ(get_json("/api/v1/anthropic_credentials_exists"), true);
        EXPECT_THAT(read_file(test::use_temporary_data_folder() / "credentials.json"),
                    HasSubstr("sk-ant-api03-kept"));
    }
    // A key stored while the sign-in runs is the one kept.
    ASSERT_EQ(post("/api/v1/start_anthropic_oauth?account_type=CLAUDE", "").status, 200);
    ASSERT_EQ(post("/api/v1/config/bedrock-key", R"("bedrock-new")").status, 200);
    ASSERT_EQ(post("/api/v1/cancel_anthropic_oauth", "").status, 200);
    const std::string credentials = read_file(test::use_temporary_data_folder() / "credentials.json");
    EXPECT_THAT(credentials, HasSubstr("bedrock-new"));
    EXPECT_THAT(credentials, Not(HasSubstr("sk-ant-api03-kept")));
    EXPECT_EQ(post("/api/v1/start_anthropic_oauth?account_type=OTHER", "").status, 422);
}

TEST_P(ConfigRoutesTest, DependencyChecksFollowTheEngineAndTheSearchPath) {
    // Folders with a unison of each release, put before the host's own.
    test::TempDir other_release;
    test::TempDir paired_release;
    for (const auto& [folder, version] :
         {std::pair{other_release.path(), "2.51.5"}, {paired_release.path(), "2.52.1"}}) {
        const std::filesystem::path unison = folder / "unison";
        std::ofstream(unison) << "#!/bin/sh\necho 'unison version " << version << " (ocaml 4.13.1)'\n";
        std::filesystem::permissions(unison, std::filesystem::perms::owner_all);
    }
    const std::string path = std::getenv("PATH");
    const char* docker_host = std::getenv("DOCKER_HOST");
    struct Case {
        std::string name;
        std::optional<std::string> docker_host;
        std::string path;
        json::Json expected;
    };
    std::vector<Case> cases = {
        {"dead engine, another unison release",
         "unix:///nonexistent/docker.sock",
         other_release.path().string() + ":" + path,
         {{"dockerInstalled", true},
          {"dockerRunning", false},
          {"mutagenInstalled", false},
          {"gitInstalled", true}}},
        {"dead engine, unison 2.52 and rsync on the path",
         "unix:///nonexistent/docker.sock",
         paired_release.path().string() + ":" + path,
         {{"dockerInstalled", true},
          {"dockerRunning", false},
          {"mutagenInstalled", true},
          {"gitInstalled", true}}},
    };
    if (docker_host != nullptr) {
        cases.push_back({"the test engine",
                         docker_host,
                         other_release.path().string() + ":" + path,
                         {{"dockerInstalled", true},
                          {"dockerRunning", true},
                          {"mutagenInstalled", false},
                          {"gitInstalled", true}}});
    } else if (test::is_ci()) {
        ADD_FAILURE() << "DOCKER_HOST is not set under CI=true";
    }
    test::RecordingPosthog posthog;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const test::ScopedEnvironment environment{{"DOCKER_HOST", *row.docker_host}, {"PATH", row.path}};
        EXPECT_EQ(get_json("/api/v1/config/dependencies"), row.expected);
    }
    EXPECT_EQ(posthog.events_named("onboarding_startup_checks").size(), cases.size());
    EXPECT_EQ(posthog.events_named("onboarding_docker_started").size(), docker_host != nullptr ? 1U : 0U);
    EXPECT_EQ(posthog.events_named("onboarding_git_installed").size(), cases.size());
}

INSTANTIATE_TEST_SUITE_P(Backends, ConfigRoutesTest, test::kConcurrentDatabaseBackends,
                         test::database_backend_name);

}  // namespace
}  // namespace drovanel::web
