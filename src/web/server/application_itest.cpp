// The application's chain through real sockets: the routes built so far, the layers' order and
// rules, the Host and Origin checks, the failure answers, and the server's shutdown around the
// services' lifespan.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/concurrency/concurrency_group.hpp"
#include "core/models/json.hpp"
#include "core/threads/events.hpp"
#include "database/sql/errors.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_client.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"
#include "web/server/application.hpp"
#include "web/server/routes.hpp"
#include "web/server/sync_close_server.hpp"

namespace drovanel::web {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::string gunzip(const std::string& data) {
    z_stream stream{};
    inflateInit2(&stream, 16 + 15);
    std::string out(data.size() * 20 + 1024, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    inflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

// Set once a call of the shutdown-waiting test route has begun.
Event& wait_entered() {
    static Event event;
    return event;
}

// What the waiting test route waits on.
Event& hold_entered() {
    static Event event;
    return event;
}
Event& hold_release() {
    static Event event;
    return event;
}

// Routes of chosen behaviour beside the real ones.
std::vector<Route> test_routes() {
    DecoratedAPIRouter routes;
    routes.add_api_route("/api/v1/test/sized/{size}", "sized", [](const HttpRequest& request) {
        HttpResponse response{.status = 200,
                              .body = std::string(std::stoul(request.path_parameters.at("size")), 'x')};
        response.headers.set("Content-Type", "text/plain");
        return response;
    });
    routes.add_api_route("/api/v1/test/encoded", "encoded", [](const HttpRequest&) {
        HttpResponse response{.status = 200, .body = std::string(2000, 'y')};
        response.headers.set("Content-Encoding", "br");
        return response;
    });
    routes.add_api_route("/api/v1/test/secret", "secret", [](const HttpRequest&) -> HttpResponse {
        throw std::runtime_error("password=hunter2-secret");
    });
    routes.add_api_route("/api/v1/test/disk", "disk", [](const HttpRequest&) -> HttpResponse {
        throw sql::DatabaseError(sql::ErrorKind::OTHER, "disk I/O error", "10");
    });
    routes.add_api_route("/api/v1/test/projects/{project_id}", "project",
                         [](const HttpRequest& request) {
                             const ProjectID id =
                                 validate_project_id(request.path_parameters.at("project_id"));
                             return HttpResponse::json(200, json::Json(id.str()).dump());
                         },
                         {.methods = {"GET", "POST"}});
    routes.add_api_route("/api/v1/test/echo", "echo",
                         [](const HttpRequest& request) { return HttpResponse::json(200, request.body); },
                         {.methods = {"POST", "PUT", "DELETE", "PATCH"}});
    routes.add_api_route("/api/v1/test/wait", "wait", [](MutableEvent& shutdown) {
        wait_entered().set();
        const bool is_ended = shutdown.wait(Seconds(30));
        return HttpResponse::json(200, is_ended ? "\"ended\"" : "\"timed out\"");
    });
    routes.add_api_route("/api/v1/test/hold", "hold",
                         [](const HttpRequest& request) {
                             hold_entered().set();
                             hold_release().wait(Seconds(30));
                             return HttpResponse::json(
                                 200, "\"" + request.query_parameter("n").value_or("") + "\"");
                         },
                         {.is_waiting = true});
    // Without the frontend's catch-all, which its own tests cover, so that the mounted files are reached.
    std::vector<Route> all = routes_in_match_order();
    std::erase_if(all, [](const Route& route) { return route.path == "/{filename:path}"; });
    for (const auto& route : routes.routes()) all.push_back(route);
    return all;
}

// The chain over a server, without the services: for the layers and the routes that need none.
class MiddlewareTest : public ::testing::Test {
  protected:
    MiddlewareTest() : application(app, test_routes(), {.max_waiting_calls = 1, .cors_frontend_port = 5173}) {
        app.providers.get_settings = [this] {
            const std::lock_guard lock(mutex);
            return settings;
        };
        server.emplace([this](const HttpRequest& request) { return application.handle(request); },
                       HttpServerOptions{.handler_threads = 4});
        group.enter();
        group.start_new_thread([this] { server->run(group); }, {.name = "http_server"});
    }
    ~MiddlewareTest() override {
        server->stop();
        group.exit();
    }

    void set_session_token(std::optional<std::string> token) {
        const std::lock_guard lock(mutex);
        settings.SESSION_TOKEN = token ? std::optional<Secret>(Secret(*token)) : std::nullopt;
    }

    test::HttpReply send(const test::HttpCall& call) {
        test::HttpClient client(server->port());
        return client.send(call);
    }

    App app{"test"};
    std::mutex mutex;
    DrovanelSettings settings;
    Application application;
    std::optional<HttpServer> server;
    ConcurrencyGroup group{"application_itest"};
};

TEST_F(MiddlewareTest, RoutesAnswerWithTheirStatusDetailAndHeaders) {
    struct Case {
        std::string name;
        std::optional<std::string> token;
        test::HttpCall call;
        int status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    const std::vector<Case> cases = {
        {"cookie without a token",
         std::nullopt,
         {.target = "/api/v1/session-token"},
         204,
         "",
         {{"set-cookie", "x-session-token=; HttpOnly; Path=/; SameSite=strict"}}},
        {"cookie with a token, asked without one",
         "tok-123",
         {.target = "/api/v1/session-token"},
         204,
         "",
         {{"set-cookie", "x-session-token=tok-123; HttpOnly; Path=/; SameSite=strict"}}},
        {"HEAD of the cookie route",
         std::nullopt,
         {.method = "HEAD", .target = "/api/v1/session-token"},
         204,
         "",
         {{"set-cookie", "x-session-token=; HttpOnly; Path=/; SameSite=strict"}}},
        {"POST on no route",
         std::nullopt,
         {.method = "POST", .target = "/nothing-here"},
         405,
         R"({"detail":"Method Not Allowed"})",
         {}},
        {"POST on a GET route",
         std::nullopt,
         {.method = "POST", .target = "/api/v1/session-token"},
         405,
         R"({"detail":"Method Not Allowed"})",
         {}},
        {"good project id",
         std::nullopt,
         {.target = "/api/v1/test/projects/prj_01h455vb4pex5vsknk084sn02q"},
         200,
         R"("prj_01h455vb4pex5vsknk084sn02q")",
         {}},
        {"bare project id suffix",
         std::nullopt,
         {.target = "/api/v1/test/projects/01h455vb4pex5vsknk084sn02q"},
         200,
         R"("prj_01h455vb4pex5vsknk084sn02q")",
         {}},
        {"bad project id",
         std::nullopt,
         {.target = "/api/v1/test/projects/tsk_01h455vb4pex5vsknk084sn02q"},
         422,
         R"({"detail":"Invalid project ID format: tsk_01h455vb4pex5vsknk084sn02q"})",
         {}},
        {"callback without code",
         std::nullopt,
         {.target = "/api/v1/auth/callback?state=s"},
         422,
         R"({"detail":"Missing query parameter: code"})",
         {}},
        {"renewal with malformed JSON",
         std::nullopt,
         {.method = "POST", .target = "/api/v1/auth/renew-tokens", .body = "{"},
         422,
         R"({"detail":"The body is not a RefreshData"})",
         {}},
        {"unknown path until the static route",
         std::nullopt,
         {.target = "/api/v1/does-not-exist"},
         404,
         R"({"detail":"Not Found"})",
         {}},
        {"failure with a secret in its text",
         std::nullopt,
         {.target = "/api/v1/test/secret"},
         500,
         R"({"detail":"Internal Server Error"})",
         {}},
    };
    test::LogCapture log;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        set_session_token(row.token);
        const auto reply = send(row.call);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.body, row.body);
        for (const auto& [name, value] : row.headers) EXPECT_EQ(reply.header(name), value) << name;
    }
    const auto login = send({.target = "/api/v1/auth/login?next_path=/tasks"});
    EXPECT_EQ(login.status, 307);
    EXPECT_THAT(login.header("Location").value_or(""), ::testing::StartsWith(settings.AUTHENTIK_BASE_URL));
    // The secret stays in the log, which is the server's own.
    bool is_logged = false;
    for (const auto& message : log.messages())
        is_logged = is_logged || message.find("Unhandled failure") == 0;
    EXPECT_TRUE(is_logged);
}

TEST_F(MiddlewareTest, AnswersFromAThousandBytesAreCompressedForClientsThatAcceptGzip) {
    struct Case {
        std::string name;
        std::string target;
        std::string method;
        std::optional<std::string> accept;
        bool is_compressed;
    };
    const std::vector<Case> cases = {
        {"999 bytes", "/api/v1/test/sized/999", "GET", "gzip", false},
        {"1000 bytes", "/api/v1/test/sized/1000", "GET", "gzip", true},
        {"1000 bytes among codings", "/api/v1/test/sized/1000", "GET", "br;q=1.0, gzip;q=0.5", true},
        {"1000 bytes, gzip refused", "/api/v1/test/sized/1000", "GET", "gzip;q=0", false},
        {"1000 bytes, no Accept-Encoding", "/api/v1/test/sized/1000", "GET", std::nullopt, false},
        {"HEAD", "/api/v1/test/sized/5000", "HEAD", "gzip", false},
        {"already encoded", "/api/v1/test/encoded", "GET", "gzip", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        test::HttpCall call{.method = row.method, .target = row.target};
        if (row.accept) call.headers.emplace_back("Accept-Encoding", *row.accept);
        const auto reply = send(call);
        EXPECT_EQ(reply.status, 200);
        if (row.is_compressed) {
            EXPECT_EQ(reply.header("Content-Encoding"), "gzip");
            EXPECT_THAT(reply.header("Vary").value_or(""), HasSubstr("Accept-Encoding"));
            EXPECT_EQ(gunzip(reply.body), std::string(1000, 'x'));
        } else {
            EXPECT_NE(reply.header("Content-Encoding"), "gzip");
            EXPECT_FALSE(reply.header("Vary").has_value());
        }
    }
}

TEST_F(MiddlewareTest, CrossOriginHeadersGoToTheAllowedOriginsOnly) {
    struct Case {
        std::string origin;
        std::optional<std::string> token;
        bool is_allowed;
    };
    const std::vector<Case> cases = {
        {"http://localhost:5173", std::nullopt, true},
        {"http://127.0.0.1:5173", std::nullopt, true},
        {"http://localhost:5174", std::nullopt, false},
        {"http://localhost:5050", std::nullopt, true},
        {"http://127.0.0.1:5050", std::nullopt, true},
        {"null", std::nullopt, false},
        {"null", "tok", true},
        {"https://evil.example", std::nullopt, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.origin + (row.token ? " with a token" : ""));
        set_session_token(row.token);
        std::vector<std::pair<std::string, std::string>> auth;
        if (row.token) auth.emplace_back("x-session-token", *row.token);

        test::HttpCall simple{.target = "/api/v1/test/sized/10", .headers = auth};
        simple.headers.emplace_back("Origin", row.origin);
        const auto reply = send(simple);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"),
                  row.is_allowed ? std::optional<std::string>(row.origin) : std::nullopt);
        EXPECT_EQ(reply.header("Access-Control-Allow-Credentials"),
                  row.is_allowed ? std::optional<std::string>("true") : std::nullopt);

        test::HttpCall preflight{.method = "OPTIONS", .target = "/api/v1/test/echo", .headers = auth};
        preflight.headers.emplace_back("Origin", row.origin);
        preflight.headers.emplace_back("Access-Control-Request-Method", "PUT");
        preflight.headers.emplace_back("Access-Control-Request-Headers", "x-custom, content-type");
        const auto answer = send(preflight);
        EXPECT_EQ(answer.status, row.is_allowed ? 200 : 400);
        if (row.is_allowed) {
            EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), row.origin);
            EXPECT_THAT(answer.header("Access-Control-Allow-Methods").value_or(""), HasSubstr("PUT"));
            EXPECT_EQ(answer.header("Access-Control-Allow-Headers"), "x-custom, content-type");
        } else {
            EXPECT_FALSE(answer.header("Access-Control-Allow-Origin").has_value());
        }
    }
}

TEST_F(MiddlewareTest, SessionTokenRefusalsComeBeforeCompressionAndCrossOriginHeaders) {
    set_session_token("tok");
    const auto refused =
        send({.target = "/api/v1/test/sized/5000",
              .headers = {{"Origin", "http://localhost:5173"}, {"Accept-Encoding", "gzip"}}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_FALSE(refused.header("Access-Control-Allow-Origin").has_value());
    EXPECT_FALSE(refused.header("Content-Encoding").has_value());

    const auto preflight =
        send({.method = "OPTIONS",
              .target = "/api/v1/test/echo",
              .headers = {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "POST"}}});
    EXPECT_EQ(preflight.status, 403);

    const auto passed = send({.target = "/api/v1/test/sized/5000",
                              .headers = {{"Origin", "http://localhost:5173"},
                                          {"Accept-Encoding", "gzip"},
                                          {"Cookie", "x-session-token=tok"}}});
    EXPECT_EQ(passed.status, 200);
    EXPECT_EQ(passed.header("Access-Control-Allow-Origin"), "http://localhost:5173");
    EXPECT_EQ(passed.header("Content-Encoding"), "gzip");
}

TEST_F(MiddlewareTest, HostAndOriginChecksStopForeignPagesBeforeAnythingRuns) {
    {
        const std::lock_guard lock(mutex);
        settings.DOMAIN = "drovanel.example";
    }
    const std::string own = "127.0.0.1:" + std::to_string(server->port());
    struct Case {
        std::string name;
        std::string method;
        std::string host;
        std::optional<std::string> origin;
        std::optional<std::string> token;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"loopback name", "GET", "localhost:5050", std::nullopt, std::nullopt, 200, ""},
        {"loopback address", "GET", own, std::nullopt, std::nullopt, 200, ""},
        {"IPv6 loopback", "GET", "[::1]:5050", std::nullopt, std::nullopt, 200, ""},
        {"configured domain", "GET", "drovanel.example", std::nullopt, std::nullopt, 200, ""},
        {"rebinding name", "GET", "attacker.example:5050", std::nullopt, std::nullopt, 403,
         R"({"detail":"Host not allowed"})"},
        {"lookalike", "GET", "localhost.attacker.example", std::nullopt, std::nullopt, 403,
         R"({"detail":"Host not allowed"})"},
        {"POST from a foreign page", "POST", own, "https://evil.example", std::nullopt, 403,
         R"({"detail":"Origin not allowed"})"},
        {"DELETE from a foreign page", "DELETE", own, "http://localhost:5174", std::nullopt, 403,
         R"({"detail":"Origin not allowed"})"},
        {"GET from a foreign page runs", "GET", own, "https://evil.example", std::nullopt, 200, ""},
        {"POST from the frontend", "POST", own, "http://localhost:5173", std::nullopt, 200, "{}"},
        {"POST from the server's own page", "POST", own, "http://" + own, std::nullopt, 200, "{}"},
        {"POST without an origin", "POST", own, std::nullopt, std::nullopt, 200, "{}"},
        {"null origin without a token", "PUT", own, "null", std::nullopt, 403,
         R"({"detail":"Origin not allowed"})"},
        {"null origin with a token", "PUT", own, "null", "tok", 200, "{}"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        set_session_token(row.token);
        test::HttpCall call{.method = row.method,
                            .target = row.method == "GET" ? "/api/v1/test/sized/0" : "/api/v1/test/echo",
                            .headers = {{"Host", row.host}}};
        if (row.method != "GET") call.body = "{}";
        if (row.origin) call.headers.emplace_back("Origin", *row.origin);
        if (row.token) call.headers.emplace_back("x-session-token", *row.token);
        const auto reply = send(call);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.body, row.body);
    }
}

TEST_F(MiddlewareTest, AccessLinesMaskCredentialsInTheQuery) {
    struct Case {
        std::string name;
        std::string target;
        // The access line in full: what the server log has always held.
        std::string line;
    };
    const std::vector<Case> cases = {
        {"every credential masked, the rest as sent",
         "/api/v1/test/sized/1?jwt=aaa&x-session-token=bbb&code=ccc&state=ddd&accessToken=eee&"
         "refreshToken=fff&page=2",
         "\"GET /api/v1/test/sized/1?accessToken=***&code=***&jwt=***&page=2&refreshToken=***&state=***&"
         "x-session-token=*** HTTP/1.1\" 200"},
        {"decoded parts encoded again", "/api/v1/nowhere/a%20b%2Fc?q=x%26y&e=%C3%A9+1",
         "\"GET /api/v1/nowhere/a%20b/c?e=%C3%A9%201&q=x%26y HTTP/1.1\" 404"},
        {"no query", "/api/v1/test/sized/0", "\"GET /api/v1/test/sized/0 HTTP/1.1\" 200"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        test::LogCapture log;
        send({.target = row.target});
        std::vector<std::string> lines;
        for (const auto& message : log.messages()) {
            if (message.find(" HTTP/1.1\" ") != std::string::npos) lines.push_back(message);
        }
        EXPECT_THAT(lines, ElementsAre(row.line));
    }
}

TEST_F(MiddlewareTest, MountedFilesAreServedAfterTheRoutesAndNeverFromOutsideTheFolder) {
    test::TempDir folder;
    std::filesystem::create_directories(folder.path() / "site" / "assets");
    std::ofstream(folder.path() / "site" / "index.html") << "<html>home</html>";
    std::ofstream(folder.path() / "site" / "assets" / "app.js") << "console.log(1)";
    std::ofstream(folder.path() / "secret.txt") << "outside";
    std::filesystem::create_symlink(folder.path() / "secret.txt", folder.path() / "site" / "link.txt");
    app.mount_static_files(app, folder.path() / "site");
    struct Case {
        std::string target;
        int status;
        std::string body;
        std::string type;
    };
    const std::vector<Case> cases = {
        {"/", 200, "<html>home</html>", "text/html; charset=utf-8"},
        {"/assets/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
        {"/assets/", 404, R"({"detail":"Not Found"})", "application/json"},
        {"/../secret.txt", 404, R"({"detail":"Not Found"})", "application/json"},
        {"/%2e%2e/secret.txt", 404, R"({"detail":"Not Found"})", "application/json"},
        {"/link.txt", 404, R"({"detail":"Not Found"})", "application/json"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.target);
        const auto reply = send({.target = row.target});
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.body, row.body);
        EXPECT_EQ(reply.header("Content-Type"), row.type);
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(row.body.size()));
    }
}

TEST_F(MiddlewareTest, WaitingRoutesBeyondTheirShareOfThePoolAreRefusedBeforeTheyRun) {
    test::HttpClient first(server->port());
    first.send_raw("GET /api/v1/test/hold?n=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(hold_entered().wait(Seconds(10)));
    const auto refused = send({.target = "/api/v1/test/hold?n=2"});
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, R"({"detail":"Too many requests are waiting; try again later"})");
    // Other routes go on meanwhile.
    EXPECT_EQ(send({.target = "/api/v1/test/sized/1"}).status, 200);
    hold_release().set();
    const auto held = first.read_reply();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->body, "\"1\"");
    EXPECT_EQ(send({.target = "/api/v1/test/hold?n=3"}).body, "\"3\"");
}

TEST_F(MiddlewareTest, ADiskFailureOfTheDatabaseInARouteEndsTheProcessWithCode3) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            send({.target = "/api/v1/test/disk"});
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "Irrecoverable exception encountered");
}

// The server as the program runs it, around the lifespan of the real services.
class ServedServerTest : public ::testing::Test {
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

    test::TempDir folder;
};

// "start.LocalConfigService", "stop.SQLDataModelService", ... in the order logged.
std::vector<std::string> service_steps(const test::LogCapture& capture, std::string_view kind) {
    constexpr std::string_view prefix = "TIMING LOG: SERVICES.";
    std::vector<std::string> steps;
    for (const std::string& message : capture.messages()) {
        if (!message.starts_with(prefix)) continue;
        const std::string rest = message.substr(prefix.size());
        if (rest.starts_with(kind))
            steps.push_back(rest.substr(kind.size() + 1, rest.find(' ') - kind.size() - 1));
    }
    return steps;
}

TEST_F(ServedServerTest, SessionRoutesAnswerAndShutdownEndsWaitsThenStopsTheServicesInReverse) {
    App app("Drovanel V1 API");
    app.providers.get_settings = [settings = settings()] { return settings; };
    auto shutdown_event = std::make_shared<Event>();
    app.providers.shutdown_event = [shutdown_event] { return shutdown_event; };
    test::LogCapture log;
    SyncCloseServer server(app, test_routes(), {.handler_threads = 4}, {.cors_frontend_port = 5173});
    std::optional<test::HttpReply> waited;
    ConcurrencyGroup group("served_server_itest", {.exit_timeout_seconds = test::kServerStopDeadline});
    group.run([&](ConcurrencyGroup& threads) {
        threads.start_new_thread([&] { server.serve(); }, {.name = "served"});
        test::HttpClient client(server.port());
        ASSERT_TRUE(
            test::wait_until([&] { return client.send({.target = "/api/v1/auth/me"}).status == 200; }));
        struct Case {
            std::string name;
            test::HttpCall call;
            int status;
            std::string body;
        };
        const std::vector<Case> cases = {
            {"anonymous current user", {.target = "/api/v1/auth/me"}, 200, "null"},
            {"bad request id",
             {.target = "/api/v1/auth/me", .headers = {{"Drovanel-Request-ID", "rqst_nope"}}},
             500,
             R"({"detail":"Internal Server Error"})"},
            {"good request id",
             {.target = "/api/v1/auth/me",
              .headers = {{"Drovanel-Request-ID", "rqst_01h455vb4pex5vsknk084sn02q"}}},
             200,
             "null"},
            {"unsigned bearer token",
             {.target = "/api/v1/auth/me", .headers = {{"Authorization", "Bearer x.y.z"}}},
             401,
             ""},
        };
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            const auto reply = client.send(row.call);
            EXPECT_EQ(reply.status, row.status);
            if (!row.body.empty()) EXPECT_EQ(reply.body, row.body);
            EXPECT_THAT(reply.body, Not(HasSubstr("rqst_nope")));
        }

        test::HttpClient waiting(server.port());
        waiting.send_raw("GET /api/v1/test/wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(wait_entered().wait(Seconds(10)));
        server.shutdown();
        waited = waiting.read_reply();
    });
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(waited->body, "\"ended\"");
    auto started = service_steps(log, "start");
    const auto stopped = service_steps(log, "stop");
    ASSERT_FALSE(started.empty());
    std::reverse(started.begin(), started.end());
    EXPECT_EQ(stopped, started);
}

}  // namespace
}  // namespace drovanel::web
