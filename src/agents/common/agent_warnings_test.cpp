#include "agents/common/agent_warnings.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/common/agent_wrapper_errors.hpp"
#include "core/models/json.hpp"
#include "interfaces/messages/agent_messages.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/recording_posthog.hpp"

namespace drovanel {
namespace agent_warnings_test {

using ::testing::HasSubstr;

std::exception_ptr caught(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST(GetWarningMessage, EveryKindOfErrorBecomesAStorableWarningLoggedAndSentToAnalytics) {
    struct Case {
        std::string name;
        std::exception_ptr error;
        std::string expected_text;  // in the serialised error's first argument
    };
    const std::vector<Case> cases{
        {"a JSON parse error of the library", caught([] { (void)nlohmann::json::parse("{not json"); }),
         "parse error"},
        {"a bare standard error", caught([] { throw std::runtime_error("plain failure"); }), "plain failure"},
        {"an error of our own", caught([] { throw AgentWrapperError("wrapper broke"); }), "wrapper broke"},
        {"no std::exception at all", caught([] { throw 42; }), ""},
    };
    const TaskID task_id = TaskID();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingPosthog posthog;
        test::LogCapture logs;

        const WarningAgentMessage warning = get_warning_message("Something went wrong", c.error, task_id);

        EXPECT_EQ(warning.message, "Something went wrong");
        ASSERT_TRUE(warning.error.has_value());
        ASSERT_FALSE(warning.error->args.empty());
        if (!c.expected_text.empty()) {
            EXPECT_THAT(warning.error->args.front().value().dump(), HasSubstr(c.expected_text));
        }
        const auto stored = model_load_json<WarningAgentMessage>(model_dump_json(warning));
        EXPECT_EQ(stored, warning);

        const auto events = posthog.events_named("warning_agent_message");
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].properties["task_id"], task_id.str());
        EXPECT_EQ(events[0].properties["component"], "claude_code");
        const auto& payload = events[0].properties["payload"];
        EXPECT_EQ(payload["warning_message"], "Something went wrong");
        EXPECT_TRUE(payload["exception_name"].is_string()) << payload.dump();

        bool is_logged_as_warning = false;
        for (const auto& record : logs.records()) {
            if (record.message == "Something went wrong" && record.level.no == log::kWarning.no) {
                is_logged_as_warning = record.exception.has_value();
            }
        }
        EXPECT_TRUE(is_logged_as_warning);
    }
}

TEST(GetWarningMessage, WithoutAnErrorTheWarningCarriesNoneAndAnalyticsNoException) {
    test::RecordingPosthog posthog;
    const WarningAgentMessage warning = get_warning_message("Heads up", nullptr, TaskID());
    EXPECT_FALSE(warning.error.has_value());
    const auto events = posthog.events_named("warning_agent_message");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].properties["payload"]["warning_message"], "Heads up");
    EXPECT_TRUE(events[0].properties["payload"]["exception_name"].is_null());
}

TEST(GetWarningMessage, WithoutErrorReportingConsentAnalyticsGetNothingAndTheUserStillTheWarning) {
    test::RecordingPosthog posthog(/*is_every_consent_granted=*/false);
    const WarningAgentMessage warning =
        get_warning_message("Failed", caught([] { throw std::runtime_error("secret detail"); }), TaskID());
    EXPECT_TRUE(warning.error.has_value());
    EXPECT_TRUE(posthog.events_named("warning_agent_message").empty());
}

TEST(AgentWrapperErrors, ACarriedErrorRebuildsAsItsOwnClass) {
    const auto error = caught([] { throw CompactionFailure("compaction failed"); });
    const auto rebuilt = serialize_exception_for_message(error).construct_instance();
    const auto* failure = exception_cast<CompactionFailure>(rebuilt);
    ASSERT_NE(failure, nullptr);
    EXPECT_STREQ(failure->what(), "compaction failed");
    EXPECT_NE(exception_cast<AgentWrapperError>(rebuilt), nullptr);
}

}  // namespace agent_warnings_test
}  // namespace drovanel
