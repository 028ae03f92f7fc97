#include "services/project/project_configurations.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors/errors.hpp"

namespace drovanel::project_configurations_test {

using namespace std::chrono_literals;

LocalTimestamp local(std::chrono::sys_days day, std::chrono::microseconds time_of_day) {
    return LocalTimestamp(day) + time_of_day;
}

TEST(TokenExpiry, DueWithinADayOrWhenUnreadable) {
    const LocalTimestamp now = local(std::chrono::year{2026} / 1 / 12, 9h + 30min);
    struct Row {
        const char* name;
        std::optional<std::string> expiry;
        bool is_due;
    };
    const std::vector<Row> rows = {
        {"23 hours ahead", format_local_iso(now + 23h), true},
        {"25 hours ahead", format_local_iso(now + 25h), false},
        {"exactly a day ahead", format_local_iso(now + 24h), true},
        {"already past", format_local_iso(now - 1s), true},
        {"thirty days ahead with microseconds", format_local_iso(now + std::chrono::days(30) + 5us), false},
        {"unreadable", "next tuesday", true},
        {"empty", "", true},
        {"absent", std::nullopt, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_token_due_for_renewal(row.expiry, now), row.is_due);
    }
}

TEST(TokenExpiry, LocalTimeIsWrittenWithoutZoneAndMicrosecondsOnlyWhenThereAreAny) {
    const auto day = std::chrono::sys_days(std::chrono::year{2026} / 1 / 12);
    EXPECT_EQ(format_local_iso(local(day, 9h + 30min + 5s + 123456us)), "2026-01-12T09:30:05.123456");
    EXPECT_EQ(format_local_iso(local(day, 9h + 30min + 5s)), "2026-01-12T09:30:05");
    EXPECT_EQ(format_local_iso(local(day, 9h + 30min + 5s + 10us)), "2026-01-12T09:30:05.000010");
}

TEST(ProjectConfigurationFile, RoundTripsEveryKeyAndKeepsAbsentOnesAbsent) {
    StoredProjectConfigurations configurations;
    configurations["prj_01jh0000000000000000000001"] = {.gitlab_token = Secret("glpat-\"quoted\""),
                                                        .gitlab_url = "https://gitlab.example/m.git",
                                                        .token_expires_at_iso = "2026-01-12T09:30:05",
                                                        .claude_workspace_settings = R"({"a":1})"};
    configurations["prj_01jh0000000000000000000002"] = {.claude_workspace_settings = "{}"};
    const std::string text = dump_project_configurations(configurations);
    EXPECT_EQ(parse_project_configurations(text), configurations);
    // Indented by 2, and a key only once a value was received.
    EXPECT_NE(text.find("\n  \"project_configurations\": {"), std::string::npos) << text;
    EXPECT_EQ(text.find("gitlab_url", text.find("prj_01jh0000000000000000000002")), std::string::npos)
        << text;
}

TEST(ProjectConfigurationFile, WhatIsReadFromOddFiles) {
    struct Row {
        const char* name;
        std::string text;
        StoredProjectConfigurations expected;
    };
    const std::vector<Row> rows = {
        {"no top-level key", R"({"other": {}})", {}},
        {"top-level key of the wrong kind", R"({"project_configurations": []})", {}},
        {"entry of the wrong kind is skipped",
         R"({"project_configurations": {"a": 3, "b": {}}})",
         {{"b", {}}}},
        {"values of the wrong kind are absent",
         R"({"project_configurations": {"a": {"gitlab_token": 5, "gitlab_url": "u", "x": "y"}}})",
         {{"a", {.gitlab_url = "u"}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_project_configurations(row.text), row.expected);
    }
    for (const std::string corrupt : {"{\"project_configurations\": {", "[]", "", "\xff"}) {
        SCOPED_TRACE(corrupt);
        EXPECT_THROW(parse_project_configurations(corrupt), ValueError);
    }
}

TEST(GatewayTokenReply, TokenAndUrlAreReadOnlyAsTexts) {
    const auto full = parse_gateway_token_reply(R"({"accessToken": "glpat-1", "url": "https://g/m.git"})");
    EXPECT_EQ(full.access_token, Secret("glpat-1"));
    EXPECT_EQ(full.url, "https://g/m.git");
    const auto without_url = parse_gateway_token_reply(R"({"accessToken": "glpat-1"})");
    EXPECT_EQ(without_url.url, std::nullopt);
    const auto wrong_kinds = parse_gateway_token_reply(R"({"accessToken": 1, "url": null})");
    EXPECT_EQ(wrong_kinds.access_token, std::nullopt);
    EXPECT_EQ(wrong_kinds.url, std::nullopt);
    EXPECT_THROW(parse_gateway_token_reply("<html>bad gateway</html>"), ValueError);
}

}  // namespace drovanel::project_configurations_test
