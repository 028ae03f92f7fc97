#include "config/settings.hpp"

#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "core/models/record_text.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::settings_test {

DrovanelSettings load(const std::map<std::string, std::string>& variables,
                      const std::filesystem::path& folder) {
    return DrovanelSettings::from_source(SettingsSource(variables), folder);
}

// The variables named by a failed load.
std::vector<std::string> refused(const std::map<std::string, std::string>& variables) {
    try {
        (void)load(variables, "/data");
    } catch (const ValidationError& error) {
        std::vector<std::string> locations;
        for (const auto& issue : error.issues()) locations.push_back(issue.location);
        return locations;
    }
    return {};
}

TEST(Settings, DefaultsWithNoVariables) {
    auto settings = load({}, "/data");
    EXPECT_EQ(settings.BACKEND_PORT, 5050);
    EXPECT_EQ(settings.FRONTEND_PORT, 5174);
    EXPECT_EQ(settings.DATABASE_URL, "sqlite:////data/database.db");
    EXPECT_EQ(settings.LOG_PATH, "/data/logs");
    EXPECT_EQ(settings.TESTING, TestingConfig{});
    EXPECT_TRUE(settings.ALLOW_ANONYMOUS_USERS);
    EXPECT_FALSE(settings.SESSION_TOKEN.has_value());
    EXPECT_TRUE(settings.is_telvo_gateway_configured());
}

TEST(Settings, VariablesAreReadByTheirOwnNamesInAnyCase) {
    struct Row {
        const char* name;
        std::map<std::string, std::string> variables;
        std::function<bool(const DrovanelSettings&)> check;
    };
    const std::vector<Row> rows = {
        {"BACKEND_PORT alone is ignored",
         {{"BACKEND_PORT", "7000"}},
         [](auto& s) { return s.BACKEND_PORT == 5050; }},
        {"DROVANEL_API_PORT is honoured",
         {{"DROVANEL_API_PORT", "7000"}},
         [](auto& s) { return s.BACKEND_PORT == 7000; }},
        {"names match without regard to case",
         {{"session_token", "abc"}, {"Dev_Mode", "yes"}},
         [](auto& s) { return s.SESSION_TOKEN && s.SESSION_TOKEN->unwrap() == "abc" && s.DEV_MODE; }},
        {"booleans take the usual words",
         {{"IS_CHECKS_ENABLED", "off"}, {"LOCAL_PROVIDER_ENABLED", "1"}},
         [](auto& s) { return !s.IS_CHECKS_ENABLED && s.LOCAL_PROVIDER_ENABLED; }},
        {"nested field by double underscore",
         {{"TESTING__INTEGRATION_ENABLED", "true"}},
         [](auto& s) {
             return s.TESTING.INTEGRATION_ENABLED && !s.TESTING.SNAPSHOT_PATH && !s.TESTING.CONTAINER_PREFIX;
         }},
        {"nested group as JSON, single fields win",
         {{"TESTING", R"({"CONTAINER_PREFIX": "ci", "INTEGRATION_ENABLED": false})"},
          {"testing__integration_enabled", "true"}},
         [](auto& s) { return s.TESTING.INTEGRATION_ENABLED && s.TESTING.CONTAINER_PREFIX == "ci"; }},
        {"empty gateway switches it off",
         {{"TELVO_GATEWAY_BASE_URL", ""}},
         [](auto& s) { return !s.is_telvo_gateway_configured(); }},
        {"an explicit database address wins",
         {{"DATABASE_URL", "postgresql://db/x"}},
         [](auto& s) { return s.DATABASE_URL == "postgresql://db/x"; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(row.check(load(row.variables, "/data")));
    }
}

TEST(Settings, BadValuesAreRefusedNamingTheVariable) {
    struct Row {
        std::map<std::string, std::string> variables;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows = {
        {{{"DROVANEL_API_PORT", "fifty"}}, {"DROVANEL_API_PORT"}},
        {{{"DEV_MODE", "maybe"}, {"DROVANEL_FRONTEND_PORT", "5x"}}, {"DROVANEL_FRONTEND_PORT", "DEV_MODE"}},
        {{{"TESTING__INTEGRATION_ENABLED", "sure"}}, {"TESTING__INTEGRATION_ENABLED"}},
        {{{"TESTING__NO_SUCH_FIELD", "1"}}, {"TESTING__NO_SUCH_FIELD"}},
        {{{"TESTING", "{not json"}}, {"TESTING"}},
        {{{"TESTING", R"({"CONTAINER_PREFIX": 1e400})"}}, {"TESTING"}},
        {{{"TESTING", std::string(20'000, '[') + std::string(20'000, ']')}}, {"TESTING"}},
        {{{"TESTING", "[1]"}, {"TESTING__NO_SUCH_FIELD", "1"}}, {"TESTING"}},
        {{{"TELVO_GATEWAY_BASE_URL", "https://gateway.example/api/v1"}}, {"TELVO_GATEWAY_BASE_URL"}},
        {{{"IMAGE_CDN_BASE_URL", "https://downloads.example/images"}}, {"IMAGE_CDN_BASE_URL"}},
        {{{"MAX_WEBSOCKET_STREAMS", "0"}}, {"MAX_WEBSOCKET_STREAMS"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected.front());
        EXPECT_EQ(refused(row.variables), row.expected);
    }
}

TEST(Settings, TokensShowOnlyTheirMaskInTextForms) {
    const auto settings =
        load({{"GITLAB_DEFAULT_TOKEN", "glpat-0123456789"}, {"SESSION_TOKEN", "glpat-session"}}, "/data");
    EXPECT_EQ(settings.GITLAB_DEFAULT_TOKEN.unwrap(), "glpat-0123456789");
    ASSERT_TRUE(settings.SESSION_TOKEN.has_value());
    EXPECT_EQ(settings.SESSION_TOKEN->unwrap(), "glpat-session");
    for (const auto& text : {fmt::format("{}", settings), model_dump_json(settings)}) {
        EXPECT_EQ(text.find("glpat"), std::string::npos) << text;
    }
}

TEST(Settings, DataFolderRule) {
    SettingsSource with_folder({{"DROVANEL_FOLDER", "/srv/drovanel"}, {"HOME", "/home/u"}});
    SettingsSource empty_folder({{"DROVANEL_FOLDER", ""}, {"HOME", "/home/u"}});
    EXPECT_EQ(compute_drovanel_folder(with_folder, true), "/srv/drovanel");
    EXPECT_EQ(compute_drovanel_folder(empty_folder, true), "/home/u/.dev_drovanel");
    EXPECT_EQ(compute_drovanel_folder(empty_folder, false), "/home/u/.drovanel");
}

TEST(Settings, SettingsAreWrittenUnderTheirFieldNames) {
    auto text = model_dump_json(load({}, "/data"));
    EXPECT_NE(text.find(R"("BACKEND_PORT":5050)"), std::string::npos);
    EXPECT_NE(text.find(R"("TESTING":{"INTEGRATION_ENABLED":false)"), std::string::npos);
}

}  // namespace drovanel::settings_test
