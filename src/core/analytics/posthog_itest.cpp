// Analytics end to end against a loopback endpoint.

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/analytics/posthog.hpp"
#include "core/models/json.hpp"
#include "core/reporting/sentry_event.hpp"
#include "core/reporting/sentry_setup.hpp"
#include "core/utils/process_env.hpp"
#include "test_support/http_stand_in.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel::analytics::posthog_test {

using std::chrono::milliseconds;

struct PromptLine {
    static constexpr FieldConsent consent_fields[] = {
        without_consent("index"),
        with_consent("text", ConsentLevel::LLM_LOGS),
    };
    int index = 0;
    std::optional<std::string> text;
};
BOOST_DESCRIBE_STRUCT(PromptLine, (), (index, text))
DROVANEL_POSTHOG_PAYLOAD(PromptLine);

struct PromptPayload {
    static constexpr FieldConsent consent_fields[] = {
        without_consent("model"),
        never_log("raw_prompt"),
        without_consent("lines"),
    };
    std::optional<std::string> model;
    std::optional<std::string> raw_prompt;
    std::vector<PromptLine> lines;
};
BOOST_DESCRIBE_STRUCT(PromptPayload, (), (model, raw_prompt, lines))
DROVANEL_POSTHOG_PAYLOAD(PromptPayload);

UserConfig make_config(const std::string& user_id) {
    return model_load<UserConfig>(json::Json{{"user_email", user_id + "@example.com"},
                                             {"user_git_username", "ada"},
                                             {"user_id", user_id},
                                             {"anonymous_access_token", "access-token-1"},
                                             {"organization_id", "org-1"},
                                             {"instance_id", "instance-1"}});
}

std::exception_ptr thrown_value_error(const std::string& text) {
    try {
        throw ValueError(text);
    } catch (...) {
        return std::current_exception();
    }
}

class PosthogTest : public ::testing::Test {
  protected:
    void SetUp() override { ::unsetenv(std::string(kCurrentTestVariable).c_str()); }
    void TearDown() override { reset_posthog_for_testing(); }

    TelemetryInfo info(const UserConfig& config) const {
        return TelemetryInfo::build(config, "1.2.3", "abc123", "phc_project_key", endpoint.base_url(), "");
    }
    UserConfigAccessor accessor() {
        return [this] {
            std::lock_guard lock(mutex);
            return config;
        };
    }
    void set_privacy(const PrivacySettings& settings) {
        std::lock_guard lock(mutex);
        config.is_error_reporting_enabled = settings.is_error_reporting_enabled;
        config.is_product_analytics_enabled = settings.is_product_analytics_enabled;
        config.is_llm_logs_enabled = settings.is_llm_logs_enabled;
    }

    // Every message the endpoint has received, after the client has sent what it holds.
    std::vector<json::Json> sent() {
        auto client = std::dynamic_pointer_cast<PosthogClient>(get_user_posthog_instance()->posthog_instance);
        EXPECT_TRUE(client && client->flush());
        std::vector<json::Json> messages;
        for (const auto& request : endpoint.requests()) {
            const auto body = json::Json::parse(request.body);
            EXPECT_EQ(body["api_key"], "phc_project_key");
            for (const auto& message : body["batch"]) messages.push_back(message);
        }
        return messages;
    }
    std::vector<json::Json> sent_named(const std::string& name) {
        std::vector<json::Json> matching;
        for (auto& message : sent()) {
            if (message["event"] == name) matching.push_back(std::move(message));
        }
        return matching;
    }

    std::mutex mutex;
    UserConfig config = make_config("user-1");
    test::HttpStandIn endpoint;
};

TEST_F(PosthogTest, EachEventIsSentAsFarAsTheConsentOfThatMomentAllows) {
    init_posthog(info(config), "drovanel", accessor());
    const auto task = TaskID("tsk_01jqdrp9q6f6ftv0dyprbbmcxr");
    struct Row {
        std::string name;
        PrivacySettings settings;
        std::function<void()> emit;
        std::optional<json::Json> expected;  // the sent properties without "session"; absent: not sent
    };
    const std::vector<Row> rows = {
        {"an action without product analytics is dropped",
         {.is_error_reporting_enabled = true},
         [&] {
             emit_posthog_event(PosthogEventModel<>{.name = DrovanelPosthogEvent::USER_STOP_AGENT,
                                                    .component = ProductComponent::TASK,
                                                    .action = UserAction::CLICKED,
                                                    .task_id = task.str()});
         },
         std::nullopt},
        {"the same without action goes, task id emptied",
         {},
         [&] {
             emit_posthog_event(PosthogEventModel<>{.name = DrovanelPosthogEvent::USER_STOP_AGENT,
                                                    .component = ProductComponent::TASK,
                                                    .task_id = task.str()});
         },
         json::Json::parse(R"({"name":"user_stop_agent","component":"task","action":null,"task_id":null,
                               "payload":null})")},
        {"with product analytics the action and task go",
         {.is_product_analytics_enabled = true},
         [&] {
             emit_posthog_event(PosthogEventModel<>{.name = DrovanelPosthogEvent::USER_STOP_AGENT,
                                                    .component = ProductComponent::TASK,
                                                    .action = UserAction::CLICKED,
                                                    .task_id = task.str()});
         },
         json::Json{{"name", "user_stop_agent"},
                    {"component", "task"},
                    {"action", "clicked"},
                    {"task_id", task.str()},
                    {"payload", nullptr}}},
        {"exception without error reporting: all-null payload dropped",
         {.is_product_analytics_enabled = true},
         [] { send_exception_to_posthog(thrown_value_error("bad")); },
         std::nullopt},
        {"exception with error reporting",
         {.is_error_reporting_enabled = true},
         [] { send_exception_to_posthog(thrown_value_error("bad")); },
         std::nullopt /* checked below */},
        {"never-log field null, list elements filtered one by one",
         {.is_error_reporting_enabled = true, .is_product_analytics_enabled = true},
         [] {
             emit_posthog_event(PosthogEventModel<PromptPayload>{
                 .name = DrovanelPosthogEvent::TASK_START_MESSAGE,
                 .component = ProductComponent::AGENT_TASK,
                 .payload = PromptPayload{"opus", "secret prompt", {{1, "first"}, {2, "second"}}}});
         },
         json::Json::parse(
             R"({"name":"task_start_message","component":"agent_task","action":null,"task_id":null,
             "payload":{"model":"opus","raw_prompt":null,
                        "lines":[{"index":1,"text":null},{"index":2,"text":null}]}})")},
    };
    std::size_t seen = sent().size();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        set_privacy(row.settings);
        row.emit();
        const auto messages = sent();
        const std::vector<json::Json> fresh(messages.begin() + static_cast<std::ptrdiff_t>(seen),
                                            messages.end());
        seen = messages.size();
        if (row.name == "exception with error reporting") {
            ASSERT_EQ(fresh.size(), 1U);
            EXPECT_EQ(fresh[0]["event"], "irrecoverable_exception");
            EXPECT_EQ(fresh[0]["properties"]["payload"]["exception_name"], "ValueError");
            EXPECT_EQ(fresh[0]["properties"]["payload"]["exception_value"], "bad");
            continue;
        }
        if (!row.expected) {
            EXPECT_TRUE(fresh.empty());
            continue;
        }
        ASSERT_EQ(fresh.size(), 1U);
        json::Json properties = fresh[0]["properties"];
        EXPECT_EQ(fresh[0]["event"], (*row.expected)["name"]);
        EXPECT_EQ(fresh[0]["distinct_id"], "user-1");
        EXPECT_EQ(properties["session"], json::Json::parse(R"({"instance_id":"instance-1"})"));
        EXPECT_EQ(properties["source"], "drovanel");
        EXPECT_EQ(properties["drovanel_version"], "1.2.3");
        for (const char* key : {"session", "source", "drovanel_version"}) properties.erase(key);
        EXPECT_EQ(properties, *row.expected);
    }
}

TEST_F(PosthogTest, KnownUserIsIdentifiedAtOnceAndOnlyOnce) {
    init_posthog(info(config), "drovanel", accessor());
    try {
        init_posthog(info(config));
        ADD_FAILURE() << "initialised twice";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()), "Posthog endpoint already initialized.");
    }
    test::LogCapture capture;
    init_anonymous_posthog(info(config));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Posthog endpoint already initialized"});
    EXPECT_TRUE(is_posthog_identified());
    const auto identified = sent_named("$identify");
    ASSERT_EQ(identified.size(), 1U);
    EXPECT_EQ(identified[0]["distinct_id"], "user-1");
    EXPECT_EQ(identified[0]["properties"]["$set"]["email"], "user-1@example.com");
}

TEST_F(PosthogTest, AnonymousInstanceBecomesTheKnownUser) {
    init_anonymous_posthog(info(make_config("anon-1")), "drovanel");
    EXPECT_FALSE(is_posthog_identified());
    emit_posthog_event(PosthogEventModel<>{.name = DrovanelPosthogEvent::DESKTOP_BACKEND_STARTED,
                                           .component = ProductComponent::STARTUP});
    EXPECT_EQ(sent_named("desktop_backend_started").at(0)["distinct_id"], "anon-1");
    EXPECT_TRUE(sent_named("$identify").empty());

    test::LogCapture capture;
    identify_posthog_user(accessor());
    EXPECT_TRUE(is_posthog_identified());
    const auto identified = sent_named("$identify");
    ASSERT_EQ(identified.size(), 1U);
    EXPECT_EQ(identified[0]["distinct_id"], "anon-1");
    EXPECT_EQ(identified[0]["properties"]["$set"]["email"], "user-1@example.com");
    const auto aliases = sent_named("$create_alias");
    ASSERT_EQ(aliases.size(), 1U);
    EXPECT_EQ(aliases[0]["properties"]["distinct_id"], "user-1");
    EXPECT_EQ(aliases[0]["properties"]["alias"], "anon-1");
    EXPECT_EQ(capture.messages().back(),
              "Associating identified user user-1 with current instance initial user anon-1");

    identify_posthog_user(accessor());
    EXPECT_EQ(capture.messages().back(), "Posthog endpoint already identified with user");
    EXPECT_EQ(sent_named("$create_alias").size(), 1U);
}

TEST_F(PosthogTest, OnlyErrorReportsWithExceptionsAreMirrored) {
    init_posthog(info(config), "drovanel", accessor());
    reporting::Hint with_exception;
    with_exception.exc_info = ExceptionInfo{"drovanel::ValueError", "bad", "Traceback..."};

    reporting::Event warning = reporting::make_event();
    warning["level"] = "warning";
    EXPECT_EQ(mirror_exception_to_posthog(warning, with_exception), warning);
    reporting::Hint without_exception;
    reporting::Event error = reporting::make_event();
    error["level"] = "error";
    EXPECT_EQ(mirror_exception_to_posthog(error, without_exception), error);
    EXPECT_TRUE(sent_named("$exception").empty());

    error["release"] = "1.2.3";
    error["logentry"] = {{"message", "Failed to save"}};
    const auto mirrored = mirror_exception_to_posthog(error, with_exception);
    ASSERT_TRUE(mirrored);
    EXPECT_EQ((*mirrored)["tags"]["posthog_exception_mirrored"], "true");
    EXPECT_EQ((*mirrored)["extra"]["posthog_user_id"], "user-1");
    EXPECT_EQ((*mirrored)["extra"]["posthog_user_link"], endpoint.base_url() + "/persons/user-1");
    const auto captured = sent_named("$exception");
    ASSERT_EQ(captured.size(), 1U);
    EXPECT_EQ(captured[0]["distinct_id"], "user-1");
    EXPECT_EQ(captured[0]["properties"]["$exception_level"], "error");
    EXPECT_EQ(captured[0]["properties"]["sentry_event_id"], error["event_id"]);
    EXPECT_EQ(captured[0]["properties"]["release"], "1.2.3");
    EXPECT_EQ(captured[0]["properties"]["log_message"], "Failed to save");
    EXPECT_EQ(captured[0]["properties"]["$exception_list"][0]["type"], "drovanel::ValueError");
}

TEST_F(PosthogTest, ContainerToolStartsErrorReportingOnlyWithConsent) {
    init_posthog(info(config), "telvo_cli", accessor());
    auto with_dsn = info(config);
    with_dsn.sentry_dsn =
        "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(endpoint.port()) + "/7";
    test::LogCapture capture;
    init_sentry(with_dsn);
    EXPECT_FALSE(reporting::get_sentry_client());
    EXPECT_EQ(capture.messages().back(),
              "User has not consented to error reporting, not initializing Sentry.");

    set_privacy({.is_error_reporting_enabled = true});
    init_sentry(with_dsn);
    auto client = reporting::get_sentry_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->options().release, "1.2.3");
    for (const auto& message : capture.messages())
        EXPECT_EQ(message.find("0123456789abcdef"), std::string::npos);
    // Consent withdrawn later: the client asks again for every report.
    set_privacy({});
    EXPECT_FALSE(client->is_error_reporting_enabled());
    reporting::reset_sentry_for_testing();
}

TEST_F(PosthogTest, ClientSendsInBatchesAndSurvivesAFailedOne) {
    PosthogClient client({.api_key = "phc_project_key",
                          .host = endpoint.base_url(),
                          .flush_at = 100,
                          .flush_interval = std::chrono::seconds(60)});
    endpoint.script({.status = 500});
    test::LogCapture capture;
    for (int index = 0; index < 250; ++index) {
        client.capture("user-1", "test_event", {{"index", index}, {"url", "https://u:p@h/x"}});
    }
    ASSERT_TRUE(client.flush());
    const auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 3U);
    std::vector<std::size_t> sizes;
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, "/batch/");
        const auto body = json::Json::parse(request.body);
        sizes.push_back(body["batch"].size());
        EXPECT_EQ(body["batch"][0]["properties"]["url"], "https://[redacted]@h/x");
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
    bool has_failure_line = false;
    for (const auto& message : capture.messages()) {
        has_failure_line |= message == "Failed to send 100 analytics events: status 500";
        EXPECT_EQ(message.find("phc_project_key"), std::string::npos);
    }
    EXPECT_TRUE(has_failure_line);
}

TEST_F(PosthogTest, ShutdownAgainstASilentEndpointEndsAtItsDeadlineAndCountsWhatIsDropped) {
    endpoint.set_default_answer({.is_held = true});  // never answers until the stand-in stops
    test::LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    {
        PosthogClient client({.api_key = "phc_project_key",
                              .host = endpoint.base_url(),
                              .flush_at = 10,
                              .flush_interval = std::chrono::seconds(60),
                              .request_timeout = std::chrono::seconds(2),
                              .shutdown_timeout = milliseconds(300)});
        for (int index = 0; index < 300; ++index) client.capture("user-1", "test_event", {{"index", index}});
        ASSERT_TRUE(endpoint.wait_for_in_flight(1, std::chrono::seconds(5)));
        client.shutdown();
    }
    // Draining batch by batch would take 30 request time-outs (a minute); one deadline bounds it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    std::size_t sent_or_tried = 0;
    for (const auto& request : endpoint.requests())
        sent_or_tried += json::Json::parse(request.body)["batch"].size();
    bool has_drop_line = false;
    for (const auto& message : capture.messages()) {
        has_drop_line |= message == fmt::format("Dropped {} analytics events not sent before shutdown",
                                                300 - sent_or_tried);
    }
    EXPECT_TRUE(has_drop_line);
    endpoint.release_held();
}

}  // namespace drovanel::analytics::posthog_test
