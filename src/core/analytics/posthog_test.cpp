#include "core/analytics/posthog.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::analytics::posthog_unit_test {

UserConfig config_with_secrets() {
    return model_load<UserConfig>(json::Json{{"user_email", "ada@example.com"},
                                             {"user_full_name", "Ada L"},
                                             {"user_git_username", "ada"},
                                             {"user_id", "user-1"},
                                             {"anonymous_access_token", "access-token-1"},
                                             {"organization_id", "org-1"},
                                             {"instance_id", "instance-1"},
                                             {"is_product_analytics_enabled", true},
                                             {"anthropic_api_key", "sk-ant-1"},
                                             {"gemini_api_key", "gem-1"}});
}

TEST(Posthog, BeforeSetUpEmittingSendsNothingAndRaisesNothing) {
    ASSERT_FALSE(get_user_posthog_instance());
    test::LogCapture capture;
    emit_posthog_event(PosthogEventModel<>{.name = DrovanelPosthogEvent::TEST_EVENT});
    send_exception_to_posthog(nullptr);
    EXPECT_EQ(capture.messages().front(), "Emitting PostHog event: test_event");
    EXPECT_FALSE(is_posthog_identified());
}

TEST(TelemetryInfo, CarriesNoKeyOrTokenOfTheUser) {
    const auto info =
        TelemetryInfo::build(config_with_secrets(), "1.2.3", "abc", "phc_key", "https://ph", "");
    EXPECT_EQ(info.user_config.anonymous_access_token.unwrap(), "");
    EXPECT_FALSE(info.user_config.anthropic_api_key);
    EXPECT_FALSE(info.user_config.gemini_api_key);
    const std::string revealed = model_dump_json(info, {.is_secret_revealed = true});
    for (const char* secret : {"access-token-1", "sk-ant-1", "gem-1"}) {
        EXPECT_EQ(revealed.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(model_load_json<TelemetryInfo>(revealed), info);
}

TEST(TelemetryInfo, EventDataDescribesTheUsersChoices) {
    const auto info =
        TelemetryInfo::build(config_with_secrets(), "1.2.3", "abc", "phc_key", "https://ph", "");
    const auto data = make_telemetry_event_data(info);
    EXPECT_EQ(model_dump(data), json::Json::parse(R"({"user_id":"user-1","user_email":"ada@example.com",
        "name":"Ada L","organization_id":"org-1","instance_id":"instance-1","is_error_reporting_enabled":false,
        "is_product_analytics_enabled":true,"is_llm_logs_enabled":false,"is_session_recording_enabled":false,
        "is_repo_backup_enabled":false,"drovanel_version":"1.2.3","is_privacy_policy_consented":false})"));
}

TEST(TelemetryTaskInfo, ReadFromTheContainerStateFile) {
    test::TempDir folder;
    const auto path = folder.path() / "telemetry_task_info.json";
    EXPECT_FALSE(get_telemetry_task_info_if_inside_container(path));

    const TelemetryTaskInfo info{
        .telemetry_project_info = {.telemetry_info = TelemetryInfo::build(config_with_secrets(), "1.2.3",
                                                                          "abc", "phc_key", "https://ph", ""),
                                   .project_id = "prj-1",
                                   .original_git_repo_url = "https://example.com/repo.git"},
        .task_id = TaskID("tsk_01jqdrp9q6f6ftv0dyprbbmcxr"),
    };
    std::ofstream(path) << model_dump_json(info, {.is_secret_revealed = true});
    EXPECT_EQ(get_telemetry_task_info_if_inside_container(path), info);
    EXPECT_EQ(get_original_git_repo_url_if_inside_container(path), "https://example.com/repo.git");

    std::ofstream(path) << R"({"telemetry_project_info": {}, "task_id": "not an id"})";
    test::LogCapture capture;
    EXPECT_FALSE(get_telemetry_task_info_if_inside_container(path));
    const auto records = capture.records();
    ASSERT_FALSE(records.empty());
    const auto& record = records.back();
    EXPECT_EQ(record.level.no, log::kError.no);
    EXPECT_TRUE(record.message.starts_with("Telemetry info file " + path.string() +
                                           " invalid, not initializing Posthog."));
}

TEST(FlushSentryAndExitProgram, EndsTheProcessWithTheCode) {
    EXPECT_EXIT(flush_sentry_and_exit_program(3, "Database is gone, exiting"), ::testing::ExitedWithCode(3),
                "Database is gone, exiting");
}

}  // namespace drovanel::analytics::posthog_unit_test
