// Route registration: operation ids, and what a handler and its decorator are given.

#include "web/app/router.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/utils/constants.hpp"

namespace drovanel::web {
namespace {

TEST(DecoratedAPIRouter, OperationIdsAreTheHandlersNameInLowerCamelCaseUnlessGiven) {
    struct Row {
        std::string handler_name;
        std::optional<std::string> operation_id;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"start_task", std::nullopt, "startTask"},
        {"get_file", std::nullopt, "getFile"},
        {"get_global_sync_state_stopgap", std::nullopt, "getGlobalSyncStateStopgap"},
        {"login", std::nullopt, "login"},
        {"_ws_type_streaming_update", std::nullopt, "_wsTypeStreamingUpdate"},
        {"transfer_from_local_to_task", "transferToAgent", "transferToAgent"},
    };
    DecoratedAPIRouter router;
    for (const Row& row : rows)
        router.add_api_route("/x", row.handler_name, [] { return HttpResponse{}; },
                             {.operation_id = row.operation_id});
    ASSERT_EQ(router.routes().size(), rows.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        SCOPED_TRACE(rows[index].handler_name);
        EXPECT_EQ(router.routes()[index].operation_id, rows[index].expected);
    }
}

TEST(DecoratedAPIRouter, HandlersGetWhatTheirParametersAskForAndTheDecoratorSeesTheirSession) {
    App app("test");
    DrovanelSettings settings;
    settings.DOMAIN = "example.test";
    app.providers.get_settings = [&] { return settings; };
    int sessions_made = 0;
    app.providers.get_user_session = [&](const App&, const HttpRequest& request,
                                         const DrovanelSettings& given) {
        ++sessions_made;
        EXPECT_EQ(given.DOMAIN, "example.test");
        return UserSession::build(UserReference("user-" + request.path.substr(1)), UserSettings{},
                                  "ada@example.com", ANONYMOUS_ORGANIZATION_REFERENCE, RequestID());
    };
    std::vector<std::string> seen;
    DecoratedAPIRouter router([&](const BoundCall& call, const std::function<HttpResponse()>& handler) {
        seen.push_back(call.user_session ? "decorator " + call.user_session->user_reference.str()
                                         : "decorator");
        return handler();
    });
    router.add_api_route(
        "/a", "with_session",
        [&](const DrovanelSettings& given, const HttpRequest& request, const UserSession& session) {
            seen.push_back("handler " + session.user_reference.str() + " " + given.DOMAIN + " " +
                           request.path);
            return HttpResponse{};
        });
    router.add_api_route("/b", "without_session", [&](const HttpRequest& request, MutableEvent& shutdown) {
        seen.push_back("handler " + request.path);
        shutdown.set();
        return HttpResponse{.status = 204};
    });
    // A provider that hands out an event of its own, which only the call keeps alive.
    std::weak_ptr<Event> handed_out;
    app.providers.shutdown_event = [&] {
        auto event = std::make_shared<Event>();
        handed_out = event;
        return event;
    };
    HttpRequest first;
    first.path = "/ada";
    HttpRequest second;
    second.path = "/b";
    router.routes()[0].endpoint(app, first);
    EXPECT_EQ(router.routes()[1].endpoint(app, second).status, 204);
    EXPECT_EQ(seen, (std::vector<std::string>{"decorator user-ada", "handler user-ada example.test /ada",
                                              "decorator", "handler /b"}));
    EXPECT_EQ(sessions_made, 1);
    EXPECT_TRUE(handed_out.expired());
}

TEST(MaskUrlPassword, OnlyThePasswordOfTheUrlIsMasked) {
    struct Row {
        std::string url;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"postgresql://drovanel:s3cr:et@db.local:5432/tasks",
         "postgresql://drovanel:***@db.local:5432/tasks"},
        {"postgresql://drovanel@db.local/tasks", "postgresql://drovanel@db.local/tasks"},
        {"postgresql://db.local/tasks?user=a@b", "postgresql://db.local/tasks?user=a@b"},
        {"sqlite:////home/ada/.drovanel/database.db", "sqlite:////home/ada/.drovanel/database.db"},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(mask_url_password(row.url), row.expected);
    }
}

}  // namespace
}  // namespace drovanel::web
