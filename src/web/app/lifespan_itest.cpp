// The lifespan on the real services (SQLite file, local folders, no gateway): start and stop order,
// a failed start, the stored and the command line's projects, the start-up hook, the static mount,
// the per-request providers and the wait for error-report uploads.

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/concurrency/concurrency_group.hpp"
#include "core/errors/assertion_error.hpp"
#include "core/models/json.hpp"
#include "core/reporting/sentry_client.hpp"
#include "core/reporting/sentry_setup.hpp"
#include "core/utils/constants.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/config_service/config_service.hpp"
#include "services/git_repo/default_git_repo_service.hpp"
#include "services/project/default_project_service.hpp"
#include "services/project/project_service.hpp"
#include "services/task_service/task_service.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"
#include "web/app/app.hpp"
#include "web/app/router.hpp"
#include "web/auth/session_token.hpp"

namespace drovanel::web {
namespace {

constexpr std::string_view kTimingPrefix = "TIMING LOG: SERVICES.";
const std::string kServerReady = "Server is ready to accept requests!";
const std::string kUploadCheck = "Checking whether S3 uploads are still in progress!";

class LifespanTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test::use_temporary_data_folder();
        test::isolate_git_config();
    }

    DrovanelSettings settings() const {
        DrovanelSettings settings;
        settings.DATABASE_URL = "sqlite:///" + (folder.path() / "database.db").string();
        settings.TASK_SYNC_DIR = (folder.path() / "task_sync").string();
        settings.LOG_PATH = (folder.path() / "logs").string();
        settings.TELVO_GATEWAY_BASE_URL = "";
        settings.DOCKER_PROVIDER_ENABLED = false;
        return settings;
    }

    std::filesystem::path repository(const std::string& name) const {
        const std::filesystem::path path = folder.path() / name;
        if (!std::filesystem::exists(path)) test::init_repo(path);
        return path;
    }

    // The app of one lifespan, its settings fixed by the test.
    void prepare(App& app) const {
        app.providers.get_settings = [settings = settings()] { return settings; };
    }

    // "start.LocalConfigService", "stop.SQLDataModelService", ... in the order logged.
    static std::vector<std::string> service_steps(const test::LogCapture& capture) {
        std::vector<std::string> steps;
        for (const std::string& message : capture.messages()) {
            if (!message.starts_with(kTimingPrefix)) continue;
            const std::string rest = message.substr(kTimingPrefix.size());
            steps.push_back(rest.substr(0, rest.find(' ')));
        }
        return steps;
    }

    static bool has_message(const test::LogCapture& capture, const std::string& text) {
        const auto messages = capture.messages();
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    }

    test::TempDir folder;
};

std::vector<std::string> ids_of(const std::vector<Project>& projects) {
    std::vector<std::string> ids;
    for (const Project& project : projects) ids.push_back(project.object_id.str());
    return ids;
}

TEST_F(LifespanTest, ServicesStartInOrderServeAndStopInReverse) {
    App app("test");
    prepare(app);
    std::filesystem::path mounted;
    app.mount_static_files = [&](App&, const std::filesystem::path& path) { mounted = path; };
    app.providers.get_settings = [settings = [&] {
        DrovanelSettings s = settings();
        s.SERVE_STATIC_FILES_DIR = (folder.path() / "frontend").string();
        return s;
    }()] { return settings; };
    std::vector<std::string> calls;
    register_on_startup(app, [&] { calls.push_back("first hook"); });
    register_on_startup(app, [&] { calls.push_back("second hook"); });

    test::LogCapture capture;
    lifespan(app, [&] {
        calls.push_back("serve");
        EXPECT_TRUE(has_message(capture, kServerReady));
        ASSERT_NE(app.shutdown_event, nullptr);
        EXPECT_EQ(app.shutdown_event, process_shutdown_event());
        const HttpRequest request;
        EXPECT_EQ(app.providers.get_root_concurrency_group(app, request).name(), "lifespan");
        EXPECT_NE(app.providers.get_services_from_request_or_websocket(app, request).local_sync_service,
                  nullptr);
    });
    EXPECT_EQ(calls, (std::vector<std::string>{"second hook", "serve"}));
    EXPECT_EQ(mounted, folder.path() / "frontend");
    EXPECT_FALSE(app.state.services);

    const std::vector<std::string> expected = {
        "start.LocalConfigService",        "start.SQLDataModelService",      "start.DefaultProjectService",
        "start.DefaultEnvironmentService", "start.DefaultGitRepoService",    "start.LocalThreadTaskService",
        "start.DefaultLocalSyncService",   "stop.DefaultLocalSyncService",   "stop.LocalThreadTaskService",
        "stop.DefaultGitRepoService",      "stop.DefaultEnvironmentService", "stop.DefaultProjectService",
        "stop.SQLDataModelService",        "stop.LocalConfigService",
    };
    EXPECT_EQ(service_steps(capture), expected);
}

class GitRepoServiceFailingToStart : public DefaultGitRepoService {
  public:
    using DefaultGitRepoService::DefaultGitRepoService;
    void start() override { throw ValueError("the git repository service cannot start"); }
};

std::string innermost_text(std::exception_ptr failure) {
    while (const auto* group = exception_cast<ConcurrencyExceptionGroup>(failure))
        failure = group->main_exception();
    return exception_text(failure);
}

TEST_F(LifespanTest, AFailedStartStopsOnlyTheServicesStartedBeforeItInReverse) {
    App app("test");
    prepare(app);
    app.providers.services_factory = [](ConcurrencyGroup& group, const DrovanelSettings& settings) {
        CompleteServiceCollection services = get_services(group, settings);
        services.git_repo_service = std::make_shared<GitRepoServiceFailingToStart>(
            group.make_concurrency_group("git_repo_service_2"));
        return services;
    };
    bool is_hook_called = false;
    register_on_startup(app, [&] { is_hook_called = true; });
    bool is_served = false;

    test::LogCapture capture;
    std::exception_ptr failure;
    try {
        lifespan(app, [&] { is_served = true; });
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(innermost_text(failure), "the git repository service cannot start");
    EXPECT_FALSE(is_served);
    EXPECT_FALSE(is_hook_called);
    EXPECT_FALSE(app.state.services);
    const std::vector<std::string> expected = {
        "start.LocalConfigService",
        "start.SQLDataModelService",
        "start.DefaultProjectService",
        "start.DefaultEnvironmentService",
        "start.GitRepoServiceFailingToStart",
        "stop.DefaultEnvironmentService",
        "stop.DefaultProjectService",
        "stop.SQLDataModelService",
        "stop.LocalConfigService",
    };
    EXPECT_EQ(service_steps(capture), expected);
}

TEST_F(LifespanTest, ASessionTokenACookieCannotCarryFailsStartUpBeforeAnyService) {
    App app("test");
    app.providers.get_settings = [settings = [&] {
        DrovanelSettings s = settings();
        s.SESSION_TOKEN = Secret("abc;def");
        return s;
    }()] { return settings; };
    bool is_served = false;
    test::LogCapture capture;
    EXPECT_THROW(lifespan(app, [&] { is_served = true; }), InvalidSessionTokenSettingError);
    EXPECT_FALSE(is_served);
    EXPECT_EQ(service_steps(capture), std::vector<std::string>{});
}

TEST_F(LifespanTest, StoredProjectsAreActivatedAndTheCommandLinesComesFirst) {
    // Each run opens its command line's project, which the next runs find stored.
    const auto run = [&](const std::filesystem::path& initial, const std::function<void(App&)>& serve) {
        App app("test");
        prepare(app);
        app.state.initial_project = initial;
        lifespan(app, [&] { serve(app); });
    };
    const auto services_of = [](App& app) -> const CompleteServiceCollection& {
        return app.providers.get_services_from_request_or_websocket(app, HttpRequest{});
    };
    std::string first_id;
    run(repository("first"), [&](App& app) {
        const auto active = services_of(app).project_service->get_active_projects();
        ASSERT_EQ(active.size(), 1U);
        first_id = active.front().object_id.str();
    });
    run(repository("second"), [&](App&) {});
    run(repository("third"), [&](App& app) {
        const auto active = services_of(app).project_service->get_active_projects();
        ASSERT_EQ(active.size(), 3U);
        EXPECT_EQ(active.front().user_git_repo_url, "file://" + repository("third").string());
        EXPECT_EQ(get_most_recently_used_project_id(), active.front().object_id);
        const std::vector<std::string> ids = ids_of(active);
        EXPECT_NE(std::find(ids.begin(), ids.end(), first_id), ids.end());
    });
    // A stored path given again keeps its project, which is then the most recently used.
    run(repository("first"), [&](App& app) {
        const auto active = services_of(app).project_service->get_active_projects();
        ASSERT_EQ(active.size(), 3U);
        EXPECT_EQ(active.front().object_id.str(), first_id);
        EXPECT_EQ(get_most_recently_used_project_id()->str(), first_id);
    });
}

TEST_F(LifespanTest, RoutesGetTheirSessionServicesAndLoggingContextPerCall) {
    App app("test");
    prepare(app);
    DecoratedAPIRouter router(add_logging_context);
    router.add_api_route(
        "/api/v1/projects", "list_projects",
        [](const HttpRequest&, const UserSession& session, const CompleteServiceCollection& services) {
            log::info("listing for {}", session.user_email);
            return HttpResponse::json(200,
                                      std::to_string(services.project_service->get_active_projects().size()));
        });
    DecoratedAPIRouter plain;
    plain.add_api_route("/api/v1/auth/me", "current_user", [](const UserSession&) {
        log::info("plain route");
        return HttpResponse{};
    });
    ASSERT_EQ(router.routes().size(), 1U);
    EXPECT_EQ(router.routes().front().operation_id, "listProjects");

    const RequestID request_id;
    HttpRequest request;
    request.path = "/api/v1/projects";
    request.headers.add("Drovanel-Request-ID", request_id.str());
    test::LogCapture capture;
    lifespan(app, [&] {
        const HttpResponse response = router.routes().front().endpoint(app, request);
        EXPECT_EQ(response.body, "0");
        plain.routes().front().endpoint(app, request);
        log::info("after the call");
    });
    const auto field = [](const log::Record& record, const std::string& name) -> std::optional<std::string> {
        for (const auto& f : record.extra)
            if (f.name == name) return log::to_text(f.value);
        return std::nullopt;
    };
    bool is_listing_seen = false;
    for (const log::Record& record : capture.records()) {
        const std::string message = record.message;
        SCOPED_TRACE(message);
        if (message.starts_with("listing for ")) {
            is_listing_seen = true;
            EXPECT_EQ(field(record, "request_id"), request_id.str());
            EXPECT_EQ(field(record, "user_reference"), ANONYMOUS_USER_REFERENCE.str());
            EXPECT_EQ(field(record, "route"), "/api/v1/projects");
        } else if (message == "plain route" || message == "after the call") {
            EXPECT_EQ(field(record, "request_id"), std::nullopt);
        }
    }
    EXPECT_TRUE(is_listing_seen);
}

TEST_F(LifespanTest, ARequestsUserIsNamedOnlyInReportsOfThatRequest) {
    std::mutex mutex;
    std::vector<json::Json> users;
    reporting::SentryClientOptions options;
    options.dsn = reporting::Dsn::parse("http://public@127.0.0.1:9/1");
    options.is_error_reporting_enabled = [] { return true; };
    options.before_send.push_back(
        [&](reporting::Event event, reporting::Hint&) -> std::optional<reporting::Event> {
            const std::lock_guard lock(mutex);
            users.push_back(event.value("user", json::Json(nullptr)));
            return std::nullopt;
        });
    auto client = std::make_shared<reporting::SentryClient>(options);
    reporting::set_sentry_client(client);
    const auto report = [&] { client->capture_event(reporting::make_event(), {}); };

    App app("test");
    prepare(app);
    DecoratedAPIRouter router(add_logging_context);
    router.add_api_route("/api/v1/config", "get_user_config", [&](const UserSession&) {
        report();
        return HttpResponse{};
    });
    lifespan(app, [&] {
        // Two requests on one thread, as a pooled worker serves them: the second names its own user
        // and a report between them names none.
        router.routes().front().endpoint(app, HttpRequest{});
        report();
        const auto& services = app.providers.get_services_from_request_or_websocket(app, HttpRequest{});
        UserConfig config = services.config_service->get_user_config();
        config.user_email = "grace@example.com";
        services.config_service->set_user_config(config);
        router.routes().front().endpoint(app, HttpRequest{});
    });
    ASSERT_TRUE(client->flush(std::chrono::seconds(10)));
    reporting::reset_sentry_for_testing();
    const std::lock_guard lock(mutex);
    ASSERT_EQ(users.size(), 3U);
    EXPECT_EQ(users[0], (json::Json{{"username", std::string(ANONYMOUS_USER_EMAIL)}}));
    EXPECT_EQ(users[1], nullptr);
    EXPECT_EQ(users[2], (json::Json{{"username", "grace@example.com"}}));
}

TEST_F(LifespanTest, WithoutAPairingNoTaskIsSyncedAndEndingPairingOnlyTellsTheTask) {
    App app("test");
    prepare(app);
    lifespan(app, [&] {
        const auto& services = app.providers.get_services_from_request_or_websocket(app, HttpRequest{});
        auto& data_model = dynamic_cast<TaskDataModelService&>(*services.data_model_service);
        const Task task = data_model.run_task_transaction([&](TaskAndDataModelTransaction& t) {
            Project project;
            project.organization_reference = ANONYMOUS_ORGANIZATION_REFERENCE;
            project.name = "project";
            project = t.upsert_project(project);
            Task draft;
            draft.organization_reference = project.organization_reference;
            draft.user_reference = ANONYMOUS_USER_REFERENCE;
            draft.project_id = project.object_id;
            draft.input_data = AgentTaskInputsV1{};
            // Not picked up by the spawner.
            draft.outcome = TaskState::SUCCEEDED;
            return t.upsert_task(draft);
        });
        LocalSyncService& local_sync = *services.local_sync_service;
        EXPECT_FALSE(local_sync.is_task_synced(task.object_id));
        EXPECT_FALSE(local_sync.get_session_state());
        const auto subscription = services.task_service->subscribe_to_task(task.object_id);
        data_model.run_transaction(RequestID(), [&](DataModelTransaction& t) {
            // A task that never ran has no branch to pair with.
            EXPECT_THROW(local_sync.sync_to_task(task.object_id, t), AssertionError);
            local_sync.unsync_from_task(task.object_id, t);
        });
        bool is_told = false;
        while (const auto message = subscription.queue().get(std::chrono::seconds(10))) {
            if (message->holds<LocalSyncDisabledMessage>()) {
                is_told = true;
                break;
            }
        }
        EXPECT_TRUE(is_told);
        EXPECT_FALSE(local_sync.is_task_synced(task.object_id));
    });
}

TEST_F(LifespanTest, ShutdownWaitsForUploadsOnlyWhenTheUserAllowsErrorReporting) {
    for (const bool is_error_reporting_enabled : {false, true}) {
        SCOPED_TRACE(is_error_reporting_enabled);
        App app("test");
        prepare(app);
        test::LogCapture capture;
        lifespan(app, [&] {
            const auto& services = app.providers.get_services_from_request_or_websocket(app, HttpRequest{});
            UserConfig config = services.config_service->get_user_config();
            config.is_error_reporting_enabled = is_error_reporting_enabled;
            services.config_service->set_user_config(config);
        });
        EXPECT_EQ(has_message(capture, kUploadCheck), is_error_reporting_enabled);
    }
}

}  // namespace
}  // namespace drovanel::web
