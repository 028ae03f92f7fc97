// Error reporting end to end: logger -> sinks -> client -> loopback ingest and upload stand-ins.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/analytics/posthog.hpp"
#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/reporting/performance.hpp"
#include "core/reporting/s3_uploads.hpp"
#include "core/reporting/sentry_setup.hpp"
#include "core/utils/process_env.hpp"
#include "test_support/http_stand_in.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel::reporting::error_reporting_test {

using std::chrono::milliseconds;

struct ParsedEnvelope {
    json::Json headers;
    json::Json event;
    json::Json transaction;
    std::vector<std::pair<json::Json, std::string>> attachments;
};

ParsedEnvelope parse_envelope(const std::string& body) {
    ParsedEnvelope parsed;
    std::size_t position = body.find('\n');
    parsed.headers = json::Json::parse(body.substr(0, position));
    ++position;
    while (position < body.size()) {
        const std::size_t line_end = body.find('\n', position);
        json::Json item_headers = json::Json::parse(body.substr(position, line_end - position));
        const std::size_t length = item_headers["length"].get<std::size_t>();
        std::string payload = body.substr(line_end + 1, length);
        position = line_end + 1 + length + 1;
        if (item_headers["type"] == "event") {
            parsed.event = json::Json::parse(payload);
        } else if (item_headers["type"] == "transaction") {
            parsed.transaction = json::Json::parse(payload);
        } else {
            parsed.attachments.emplace_back(std::move(item_headers), std::move(payload));
        }
    }
    return parsed;
}

std::exception_ptr thrown_value_error(const std::string& text) {
    try {
        throw ValueError(text);
    } catch (...) {
        return std::current_exception();
    }
}

class ErrorReportingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setup_s3_uploads({.staging_uploads_bucket = "reports", .endpoint_url = uploads.base_url()});
    }
    void TearDown() override {
        ingest.release_held();
        uploads.release_held();
        reset_sentry_for_testing();
        reset_s3_uploads_for_testing();
        analytics::reset_posthog_for_testing();
    }

    // A loaded test machine must not turn a slow hook into a missing one: the hook gets a minute,
    // unless the test is about the watchdog.
    void start(AddExtraInfoHook hook = {}, milliseconds extra_info_timeout = std::chrono::seconds(60)) {
        setup_sentry({
            .dsn =
                "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(ingest.port()) + "/42",
            .username = "ada",
            .release_id = "1.2.3rc4",
            .add_extra_info_hook = std::move(hook),
            .is_error_reporting_enabled = [this] { return is_consenting.load(); },
            .extra_info_timeout = extra_info_timeout,
        });
    }

    // Waits until the client has sent everything it holds.
    void flush() {
        ASSERT_TRUE(get_sentry_client()->flush(milliseconds(10000)));
        ASSERT_EQ(wait_for_s3_uploads(10.0, false), true);
    }

    std::vector<ParsedEnvelope> envelopes() const {
        std::vector<ParsedEnvelope> parsed;
        for (const auto& request : ingest.requests()) parsed.push_back(parse_envelope(request.body));
        return parsed;
    }

    std::atomic<bool> is_consenting{true};
    test::HttpStandIn ingest;
    test::HttpStandIn uploads;
};

TEST_F(ErrorReportingTest, PriorityRecordArrivesAsOneEnvelopeWithItsUploads) {
    start();
    log::info("Opened the project");
    log_exception(thrown_value_error("disk is https://me:hunter2@host/x"), ExceptionPriority::MEDIUM_PRIORITY,
                  "Failed to save {}", "settings");
    // The uploads start from the handler's pool; a wait for uploads refuses those offered meanwhile.
    ASSERT_TRUE(uploads.wait_for_requests(2, milliseconds(10000)));
    flush();

    const auto requests = ingest.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/42/envelope/");
    EXPECT_NE(requests[0].headers.at("x-sentry-auth").find("sentry_key=0123456789abcdef0123456789abcdef"),
              std::string::npos);
    EXPECT_EQ(requests[0].body.find("hunter2"), std::string::npos);

    const ParsedEnvelope envelope = parse_envelope(requests[0].body);
    const json::Json& event = envelope.event;
    EXPECT_EQ(envelope.headers["event_id"], event["event_id"]);
    EXPECT_EQ(event["level"], "warning");
    EXPECT_EQ(event["release"], "1.2.3-rc.4");
    EXPECT_EQ(event["user"]["username"], "ada");
    EXPECT_TRUE(event["logentry"]["message"].get<std::string>().starts_with("Failed to save settings\n"));
    EXPECT_EQ(event["exception"]["values"][0]["type"], "drovanel::ValueError");
    EXPECT_EQ(event["exception"]["values"][0]["value"], "disk is https://[redacted]@host/x");
    EXPECT_EQ(event["exception"]["values"][0]["mechanism"],
              json::Json::parse(R"({"type":"logging","handled":true})"));
    EXPECT_EQ(event["extra"]["expected_attachments"], "['traceback_with_variables.txt']");
    EXPECT_EQ(event["extra"]["rate_limiter"]["reason_to_allow"], "initial");
    bool has_breadcrumb = false;
    for (const auto& crumb : event["breadcrumbs"]["values"]) {
        if (crumb["message"].get<std::string>().ends_with(" - Opened the project")) {
            has_breadcrumb = true;
            EXPECT_EQ(crumb["level"], "info");
            EXPECT_EQ(crumb["data"], json::Json::object());
        }
    }
    EXPECT_TRUE(has_breadcrumb);
    ASSERT_EQ(envelope.attachments.size(), 1U);
    EXPECT_EQ(envelope.attachments[0].first["filename"], "traceback_with_variables.txt");
    EXPECT_NE(envelope.attachments[0].second.find("ValueError"), std::string::npos);

    // The two traceback uploads, named in the report.
    const auto& uploaded_files = event["extra"]["uploaded_files"];
    ASSERT_EQ(uploaded_files.size(), 2U);
    EXPECT_TRUE(uploaded_files[0].get<std::string>().starts_with("s3://reports/logsite_traceback_"));
    EXPECT_TRUE(
        uploaded_files[1].get<std::string>().starts_with("s3://reports/original_exc_traceback_with_vars_"));
    std::vector<std::string> upload_targets;
    for (const auto& request : uploads.requests()) upload_targets.push_back(request.target);
    std::sort(upload_targets.begin(), upload_targets.end());
    std::vector<std::string> expected_targets;
    for (const auto& url : uploaded_files) expected_targets.push_back("/" + url.get<std::string>().substr(5));
    std::sort(expected_targets.begin(), expected_targets.end());
    EXPECT_EQ(upload_targets, expected_targets);
}

TEST_F(ErrorReportingTest, ExtraUploadsFollowTheTracebacksInOrder) {
    start();
    log_exception(thrown_value_error("with extras"),
                  {.priority = ExceptionPriority::LOW_PRIORITY,
                   .sentry_extra_uploads = {{"request", "request body"}, {"response", "response body"}}},
                  "Failed with extras");
    ASSERT_TRUE(uploads.wait_for_requests(4, milliseconds(10000)));
    flush();
    const auto parsed = envelopes();
    ASSERT_EQ(parsed.size(), 1U);
    EXPECT_EQ(parsed[0].event["level"], "info");
    const auto& urls = parsed[0].event["extra"]["uploaded_files"];
    ASSERT_EQ(urls.size(), 4U);
    const std::vector<std::string> prefixes = {"logsite_traceback_", "original_exc_traceback_with_vars_",
                                               "request_", "response_"};
    std::map<std::string, std::string> bodies;
    for (const auto& request : uploads.requests()) bodies["s3:/" + request.target] = request.body;
    for (std::size_t index = 0; index < prefixes.size(); ++index) {
        SCOPED_TRACE(prefixes[index]);
        const std::string url = urls[index].get<std::string>();
        EXPECT_TRUE(url.starts_with("s3://reports/" + prefixes[index])) << url;
        EXPECT_TRUE(url.ends_with(".txt"));
        EXPECT_TRUE(bodies.contains(url));
    }
    EXPECT_EQ(bodies[urls[2].get<std::string>()], "request body");
    EXPECT_EQ(bodies[urls[3].get<std::string>()], "response body");
}

TEST_F(ErrorReportingTest, APerformanceTransactionIsSentWithItsNameOperationTraceAndOutcome) {
    struct Case {
        std::string name;
        bool is_failing;
        std::string status;
    };
    const std::vector<Case> cases = {{"finished", false, "ok"}, {"failed", true, "internal_error"}};
    start();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const PerformanceTransaction measured{
            .name = "SQL Transaction", .operation = "db.sql.transaction", .trace_id = "rqst_" + row.name};
        std::exception_ptr failure;
        try {
            run_in_performance_transaction(measured, [&] {
                if (row.is_failing) throw ValueError("the body failed");
            });
        } catch (...) {
            failure = std::current_exception();
        }
        EXPECT_EQ(failure != nullptr, row.is_failing);
    }
    flush();

    const auto parsed = envelopes();
    ASSERT_EQ(parsed.size(), cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].name);
        const json::Json& transaction = parsed[index].transaction;
        ASSERT_TRUE(transaction.is_object()) << "no transaction item";
        EXPECT_TRUE(parsed[index].event.is_null()) << "sent as an error report too";
        EXPECT_EQ(transaction["type"], "transaction");
        EXPECT_EQ(transaction["transaction"], "SQL Transaction");
        EXPECT_EQ(transaction["contexts"]["trace"]["op"], "db.sql.transaction");
        EXPECT_EQ(transaction["contexts"]["trace"]["trace_id"], "rqst_" + cases[index].name);
        EXPECT_EQ(transaction["contexts"]["trace"]["status"], cases[index].status);
        EXPECT_LE(transaction["start_timestamp"].get<std::string>(),
                  transaction["timestamp"].get<std::string>());
        // Not an error: no level, and the rate limiter never saw it.
        EXPECT_FALSE(transaction.contains("level"));
        EXPECT_FALSE(transaction.contains("extra"));
    }
}

TEST_F(ErrorReportingTest, WithoutConsentNothingLeavesTheMachine) {
    start();
    is_consenting = false;
    log_exception(thrown_value_error("private"), ExceptionPriority::HIGH_PRIORITY, "Failed quietly");
    log::error("An error record");
    log_error_inside_sentry(ExceptionInfo{"drovanel::ValueError", "private", ""}, "Inside the reporter");
    get_sentry_event_handler()->schedule_callbacks({[] { upload_to_s3("direct", ".txt", "private"); }});
    flush();

    // Consent is asked for every report: the next one goes, and it is the only one that arrived.
    is_consenting = true;
    log_exception(thrown_value_error("sentinel"), ExceptionPriority::HIGH_PRIORITY, "Sentinel");
    ASSERT_TRUE(uploads.wait_for_requests(2, milliseconds(10000)));
    flush();
    const auto parsed = envelopes();
    ASSERT_EQ(parsed.size(), 1U);
    EXPECT_EQ(parsed[0].event["exception"]["values"][0]["value"], "sentinel");
    ASSERT_EQ(uploads.requests().size(), 2U);
    for (const auto& request : uploads.requests()) EXPECT_EQ(request.body.find("private"), std::string::npos);
}

TEST_F(ErrorReportingTest, RecordsBecomeReportsOrBreadcrumbsByLevel) {
    start();
    struct Row {
        std::string message;
        std::function<void(const std::string&)> log_it;
        std::optional<std::string> report_level;  // absent: no report
    };
    const auto at = [](log::Level level) {
        return [level](const std::string& message) { log::log(level, fmt::runtime(message), 0); };
    };
    const std::vector<Row> rows = {
        {"low priority - the dash part stays", at(log::kLowPriority), "info"},
        {"medium priority", at(log::kMediumPriority), "warning"},
        {"high priority", at(log::kHighPriority), "error"},
        {"error", at(log::kError), "error"},
        {"critical", at(log::kCritical), "critical"},
        {"info is only a breadcrumb", at(log::kInfo), std::nullopt},
        {"warning is only a breadcrumb", at(log::kWarning), std::nullopt},
        {"keyboard interrupt is not reported",
         [](const std::string& message) {
             try {
                 throw KeyboardInterrupt("stop");
             } catch (...) {
                 log_exception(std::current_exception(), ExceptionPriority::HIGH_PRIORITY,
                               log::Message(message));
             }
         },
         std::nullopt},
    };
    for (const Row& row : rows) row.log_it(row.message);
    flush();
    const auto parsed = envelopes();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        std::optional<std::string> level;
        for (const auto& envelope : parsed) {
            const std::string message = envelope.event["logentry"]["message"].get<std::string>();
            if (message.substr(0, message.find('\n')) == row.message) {
                EXPECT_FALSE(level) << "reported twice";
                level = envelope.event["level"].get<std::string>();
            }
        }
        EXPECT_EQ(level, row.report_level);
    }
}

TEST_F(ErrorReportingTest, OversizedReportIsUploadedStrippedAndReplacedBySubstitute) {
    const std::string big(12 * 1024 * 1024, 'x');
    start([&](Event event, Hint hint) {
        hint.attachments.push_back(
            {.filename = "big.bin", .bytes = big, .content_type = "application/octet-stream"});
        return ExtraInfo{std::move(event), std::move(hint), {}};
    });
    ingest.script({.status = 413, .body = "too large"});
    log_exception(thrown_value_error("huge"), ExceptionPriority::HIGH_PRIORITY,
                  "Failed with a big attachment");
    flush();
    ASSERT_TRUE(ingest.wait_for_requests(2, milliseconds(10000)));
    flush();

    const auto requests = ingest.requests();
    ASSERT_EQ(requests.size(), 2U);
    const ParsedEnvelope rejected = parse_envelope(requests[0].body);
    const ParsedEnvelope substitute = parse_envelope(requests[1].body);
    const json::Json& event = substitute.event;
    EXPECT_EQ(event["message"], "request was too large to send to sentry");
    EXPECT_EQ(event["exception"]["values"][0]["type"], "drovanel::reporting::SentryEventRejected");
    EXPECT_EQ(event["exception"]["values"][0]["mechanism"]["type"], "watchdog");
    EXPECT_FALSE(event.contains("breadcrumbs"));
    EXPECT_FALSE(event.contains("user"));
    EXPECT_EQ(event["extra"]["uncompressed_attachment_sizes"], "{'big.bin': 12582912}");
    EXPECT_EQ(event["extra"]["original_compressed_request_body_size"], requests[0].body.size());

    // The stripped report went to object storage: the rejected report without its attachments.
    std::optional<test::StandInRequest> stripped;
    for (const auto& request : uploads.requests()) {
        if (request.target.starts_with("/reports/stripped_envelope_")) stripped = request;
    }
    ASSERT_TRUE(stripped);
    EXPECT_EQ(event["extra"]["uploaded_files_erred"], "['s3:/" + stripped->target + "']");
    EXPECT_EQ(event["extra"]["uncompressed_stripped_envelope_size"], stripped->body.size());
    const ParsedEnvelope stored = parse_envelope(stripped->body);
    EXPECT_EQ(stored.event, rejected.event);
    EXPECT_TRUE(stored.attachments.empty());
}

TEST_F(ErrorReportingTest, RefusedSubstituteDoesNotChain) {
    start();
    ingest.set_default_answer({.status = 413});
    log_exception(thrown_value_error("refused"), ExceptionPriority::HIGH_PRIORITY, "Refused twice");
    flush();
    ASSERT_TRUE(ingest.wait_for_requests(2, milliseconds(10000)));
    flush();
    EXPECT_EQ(ingest.requests().size(), 2U);
}

TEST_F(ErrorReportingTest, SlowHookIsAbandonedOnceAndNeverCalledAgain) {
    // The abandoned hook goes on running after the report gave up on it, possibly past this test:
    // what it touches is shared with it, never borrowed from this frame.
    struct HookState {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> calls = 0;
    };
    auto hook_state = std::make_shared<HookState>();
    ::unsetenv(std::string(kCurrentTestVariable).c_str());
    test::HttpStandIn analytics_endpoint;
    auto config = model_load<UserConfig>(json::Json{{"user_email", "ada@example.com"},
                                                    {"user_git_username", "ada"},
                                                    {"user_id", "user-1"},
                                                    {"anonymous_access_token", "t"},
                                                    {"organization_id", "org"},
                                                    {"instance_id", "inst"},
                                                    {"is_error_reporting_enabled", true}});
    analytics::init_posthog(analytics::TelemetryInfo::build(config, "1.0.0", "abc", "phc_key",
                                                            analytics_endpoint.base_url(), ""));
    // The product's own time limit.
    start(
        [hook_state](Event event, Hint hint) {
            ++hook_state->calls;
            hook_state->released.wait();
            event["extra"]["from_hook"] = true;
            return ExtraInfo{std::move(event), std::move(hint), {}};
        },
        SentrySetup{}.extra_info_timeout);
    const auto started = std::chrono::steady_clock::now();
    log::log(log::kHighPriority, "first slow report");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, milliseconds(900));
    EXPECT_LT(took, milliseconds(3000));
    log::log(log::kHighPriority, "second report");
    hook_state->release.set_value();
    flush();

    const auto parsed = envelopes();
    ASSERT_EQ(parsed.size(), 2U);
    EXPECT_FALSE(parsed[0].event["extra"].contains("from_hook"));
    EXPECT_FALSE(parsed[0].event["extra"].contains("add_extra_info_previously_timed_out"));
    EXPECT_EQ(parsed[1].event["extra"]["add_extra_info_previously_timed_out"], true);
    EXPECT_EQ(hook_state->calls.load(), 1);

    // The overrun was told to analytics once, with the time-out as its exception.
    auto client = std::dynamic_pointer_cast<analytics::PosthogClient>(
        analytics::get_user_posthog_instance()->posthog_instance);
    ASSERT_TRUE(client);
    auto sent_too_slow = [&] {
        EXPECT_TRUE(client->flush());
        std::vector<json::Json> found;
        for (const auto& request : analytics_endpoint.requests()) {
            const auto body = json::Json::parse(request.body);
            for (const auto& message : body["batch"]) {
                if (message["event"] == "sentry_exception_data_collection_too_slow") found.push_back(message);
            }
        }
        return found;
    };
    // It is told from the handler's pool with its stack, whose formatting can outlast the handler's
    // deadline at its close on a loaded machine: wait for it to be sent first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sent_too_slow().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(50));
    }
    auto handler = std::dynamic_pointer_cast<SentryEventHandler>(get_sentry_event_handler());
    handler->close();
    const std::vector<json::Json> too_slow = sent_too_slow();
    ASSERT_EQ(too_slow.size(), 1U);
    EXPECT_EQ(too_slow[0]["properties"]["component"], "cross_component");
    EXPECT_EQ(too_slow[0]["properties"]["payload"]["exception_name"], "TimeoutError");
}

TEST_F(ErrorReportingTest, FailingCallbackIsReportedAndOthersStillRun) {
    start();
    std::atomic<bool> has_other_run = false;
    get_sentry_event_handler()->schedule_callbacks({
        [] { throw ValueError("callback broke"); },
        [&] { has_other_run = true; },
    });
    ASSERT_TRUE(ingest.wait_for_requests(1, milliseconds(10000)));
    flush();
    const auto parsed = envelopes();
    ASSERT_EQ(parsed.size(), 1U);
    EXPECT_EQ(parsed[0].event["message"], "Sentry callback raised");
    EXPECT_EQ(parsed[0].event["exception"]["values"][0]["value"], "callback broke");
    EXPECT_TRUE(has_other_run);
}

TEST_F(ErrorReportingTest, AfterCloseCallbacksAreOnlyLogged) {
    start();
    auto handler = std::dynamic_pointer_cast<SentryEventHandler>(get_sentry_event_handler());
    ASSERT_TRUE(handler);
    handler->close();
    test::LogCapture capture;
    std::atomic<bool> has_run = false;
    handler->schedule_callbacks({[&] { has_run = true; }});
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level.no, log::kDebug.no);
    EXPECT_EQ(records[0].message,
              "Sentry event handler failed to register 1 callbacks because no executor was found");
    EXPECT_FALSE(has_run);
}

TEST_F(ErrorReportingTest, DsnInTheEnvironmentIsRefusedAndNothingStarts) {
    ::setenv("SENTRY_DSN", "https://k@host/1", 1);
    try {
        start();
        ADD_FAILURE() << "started";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Please `unset SENTRY_DSN` in your environment. Set the DSN via the server settings "
                  "FRONTEND_SENTRY_DSN and BACKEND_SENTRY_DSN instead.");
    }
    ::unsetenv("SENTRY_DSN");
    EXPECT_FALSE(get_sentry_client());
    EXPECT_FALSE(get_sentry_event_handler());
}

TEST_F(ErrorReportingTest, WithoutDsnReportingStaysOff) {
    setup_sentry({.dsn = "", .is_error_reporting_enabled = [] { return true; }});
    EXPECT_FALSE(get_sentry_client());
    EXPECT_FALSE(get_sentry_event_handler());
}

}  // namespace drovanel::reporting::error_reporting_test
