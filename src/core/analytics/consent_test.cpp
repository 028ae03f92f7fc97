#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/analytics/consent_filter.hpp"
#include "core/analytics/posthog_events.hpp"
#include "core/models/json.hpp"

namespace drovanel::analytics::consent_test {

struct LogLine {
    static constexpr FieldConsent consent_fields[] = {
        without_consent("line_number"),
        with_consent("text", ConsentLevel::LLM_LOGS),
    };
    int line_number = 0;
    std::optional<std::string> text;
};
BOOST_DESCRIBE_STRUCT(LogLine, (), (line_number, text))
DROVANEL_POSTHOG_PAYLOAD(LogLine);

// An ordinary record inside a payload: no markers, nothing of it needs consent.
struct PlainDetails {
    std::string kind;
};
BOOST_DESCRIBE_STRUCT(PlainDetails, (), (kind))

struct SamplePayload {
    static constexpr FieldConsent consent_fields[] = {
        without_consent("count"),
        with_consent("error_text", ConsentLevel::ERROR_REPORTING),
        with_consent("button", ConsentLevel::PRODUCT_ANALYTICS),
        with_consent("prompt", ConsentLevel::LLM_LOGS),
        with_consent("recording", ConsentLevel::SESSION_RECORDING),
        never_log("in_memory_only"),
        without_consent("lines"),
        without_consent("lines_by_name"),
        without_consent("details"),
        with_consent("first_line", ConsentLevel::PRODUCT_ANALYTICS),
    };
    int count = 3;
    std::optional<std::string> error_text = "boom";
    std::optional<std::string> button = "start";
    std::optional<std::string> prompt = "fix it";
    std::optional<std::string> recording = "frames";
    std::string in_memory_only = "private";
    std::vector<LogLine> lines = {{1, "a"}, {2, "b"}};
    std::map<std::string, LogLine> lines_by_name = {{"x", {7, "kept"}}};
    PlainDetails details = {"plain"};
    std::optional<LogLine> first_line = LogLine{1, "a"};
};
BOOST_DESCRIBE_STRUCT(SamplePayload, (),
                      (count, error_text, button, prompt, recording, in_memory_only, lines, lines_by_name,
                       details, first_line))
DROVANEL_POSTHOG_PAYLOAD(SamplePayload);

struct MissingMarker {
    static constexpr FieldConsent consent_fields[] = {without_consent("a")};
    int a = 0;
    int b = 0;
};
BOOST_DESCRIBE_STRUCT(MissingMarker, (), (a, b))

struct MarkerForNoField {
    static constexpr FieldConsent consent_fields[] = {without_consent("a"), without_consent("typo")};
    int a = 0;
};
BOOST_DESCRIBE_STRUCT(MarkerForNoField, (), (a))

static_assert(!PosthogEventPayload<MissingMarker>);
static_assert(!PosthogEventPayload<MarkerForNoField>);
static_assert(PosthogEventPayload<SamplePayload>);

TEST(FilterModelByConsent, EmptiesWhatIsNotGrantedFieldByField) {
    using Json = json::Json;
    const Json all_lines = Json::parse(R"([{"line_number":1,"text":"a"},{"line_number":2,"text":"b"}])");
    const Json lines_without_text =
        Json::parse(R"([{"line_number":1,"text":null},{"line_number":2,"text":null}])");
    const Json map_as_is = Json::parse(R"({"x":{"line_number":7,"text":"kept"}})");
    struct Row {
        std::string name;
        PrivacySettings settings;
        Json expected;
    };
    const std::vector<Row> rows = {
        {"nothing granted",
         {},
         {{"count", 3},
          {"error_text", nullptr},
          {"button", nullptr},
          {"prompt", nullptr},
          {"recording", nullptr},
          {"in_memory_only", nullptr},
          {"lines", lines_without_text},
          {"lines_by_name", map_as_is},
          {"details", {{"kind", "plain"}}},
          {"first_line", nullptr}}},
        {"error reporting only",
         {.is_error_reporting_enabled = true},
         {{"count", 3},
          {"error_text", "boom"},
          {"button", nullptr},
          {"prompt", nullptr},
          {"recording", nullptr},
          {"in_memory_only", nullptr},
          {"lines", lines_without_text},
          {"lines_by_name", map_as_is},
          {"details", {{"kind", "plain"}}},
          {"first_line", nullptr}}},
        {"product analytics: nested record filtered too",
         {.is_product_analytics_enabled = true},
         {{"count", 3},
          {"error_text", nullptr},
          {"button", "start"},
          {"prompt", nullptr},
          {"recording", nullptr},
          {"in_memory_only", nullptr},
          {"lines", lines_without_text},
          {"lines_by_name", map_as_is},
          {"details", {{"kind", "plain"}}},
          {"first_line", {{"line_number", 1}, {"text", nullptr}}}}},
        {"everything granted: never-log still null",
         {.is_error_reporting_enabled = true,
          .is_product_analytics_enabled = true,
          .is_llm_logs_enabled = true,
          .is_session_recording_enabled = true,
          .is_repo_backup_enabled = true,
          .is_full_contribution = true},
         {{"count", 3},
          {"error_text", "boom"},
          {"button", "start"},
          {"prompt", "fix it"},
          {"recording", "frames"},
          {"in_memory_only", nullptr},
          {"lines", all_lines},
          {"lines_by_name", map_as_is},
          {"details", {{"kind", "plain"}}},
          {"first_line", {{"line_number", 1}, {"text", "a"}}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(filter_model_by_consent(SamplePayload{}, row.settings), row.expected);
    }
}

TEST(FilterModelByConsent, EventActionAndTaskNeedProductAnalytics) {
    PosthogEventModel<PosthogExceptionPayload> event{
        .name = DrovanelPosthogEvent::IRRECOVERABLE_EXCEPTION,
        .component = ProductComponent::CROSS_COMPONENT,
        .action = UserAction::CLICKED,
        .task_id = "tsk_1",
        .payload = PosthogExceptionPayload{"ValueError", "bad", "Traceback..."},
    };
    const auto filtered = filter_model_by_consent(event, {.is_error_reporting_enabled = true});
    EXPECT_EQ(filtered, json::Json::parse(R"({"name":"irrecoverable_exception","component":"cross_component",
        "action":null,"task_id":null,
        "payload":{"exception_name":"ValueError","exception_value":"bad","exception_traceback":"Traceback..."}})"));
}

TEST(IsConsentAllowable, EachLevelFollowsItsOwnFlag) {
    struct Row {
        std::string name;
        std::optional<ConsentLevel> level;
        PrivacySettings settings;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"absent level", std::nullopt, {}, true},
        {"none", ConsentLevel::NONE, {}, true},
        {"error reporting off", ConsentLevel::ERROR_REPORTING, {.is_product_analytics_enabled = true}, false},
        {"error reporting on", ConsentLevel::ERROR_REPORTING, {.is_error_reporting_enabled = true}, true},
        {"analytics on", ConsentLevel::PRODUCT_ANALYTICS, {.is_product_analytics_enabled = true}, true},
        {"llm logs are not full contribution", ConsentLevel::LLM_LOGS, {.is_full_contribution = true}, false},
        {"llm logs on", ConsentLevel::LLM_LOGS, {.is_llm_logs_enabled = true}, true},
        {"session recording on",
         ConsentLevel::SESSION_RECORDING,
         {.is_session_recording_enabled = true},
         true},
        {"never persist, everything on",
         ConsentLevel::NEVER_PERSIST,
         {true, true, true, true, true, true},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_consent_allowable(row.level, row.settings), row.expected);
    }
}

TEST(PosthogEvent, NamesAreTheLowerCaseMemberNames) {
    EXPECT_EQ(kDrovanelPosthogEventValues.size(), 95U);
    for (std::size_t index = 0; index < kDrovanelPosthogEventValues.size(); ++index) {
        SCOPED_TRACE(std::string(kDrovanelPosthogEventNames[index]));
        EXPECT_EQ(kDrovanelPosthogEventValues[index], lower_case_value(kDrovanelPosthogEventNames[index]));
    }
    EXPECT_EQ(posthog_event_value(DrovanelPosthogEvent::DESKTOP_BACKEND_STARTED), "desktop_backend_started");
    EXPECT_EQ(model_load<PosthogEventModel<>>(
                  json::Json::parse(
                      R"({"name":"sentry_exception_data_collection_too_slow","component":"local_sync"})"))
                  .component,
              ProductComponent::LOCAL_SYNC);
}

}  // namespace drovanel::analytics::consent_test
