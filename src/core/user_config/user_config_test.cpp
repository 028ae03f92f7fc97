#include "core/user_config/user_config.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/models/json.hpp"

namespace drovanel::user_config_test {

json::Json required_only() {
    return {{"user_email", "ada@example.com"},       {"user_git_username", "ada"}, {"user_id", "user-1"},
            {"anonymous_access_token", "token-123"}, {"organization_id", "org-1"}, {"instance_id", "inst-1"}};
}

TEST(UserConfig, RequiredFieldsAloneGiveEveryDefault) {
    const auto config = model_load<UserConfig>(required_only());
    EXPECT_EQ(config.anonymous_access_token.unwrap(), "token-123");
    EXPECT_EQ(config.privacy_settings(), PrivacySettings{});
    EXPECT_EQ(config.free_disk_gb_warn_limit(), 6.0);
    EXPECT_EQ(config.app_theme, "system");
    EXPECT_EQ(config.default_model, "CLAUDE-4-SONNET");
    EXPECT_EQ(config.verifier_run_frequency, "manual");
    EXPECT_EQ(config.update_channel, UpdateChannel::STABLE);
    EXPECT_EQ(config.max_snapshot_size_bytes, 52428800);
    EXPECT_EQ(config.min_free_disk_gb, 2.0);
    EXPECT_FALSE(config.anthropic_api_key);
    EXPECT_EQ(with(config, &UserConfig::min_free_disk_gb, 5.0).free_disk_gb_warn_limit(), 15.0);
}

TEST(UserConfig, EachRequiredFieldIsNeeded) {
    const auto all = required_only();
    for (const auto& [key, _] : all.items()) {
        SCOPED_TRACE(key);
        auto input = required_only();
        input.erase(key);
        try {
            model_load<UserConfig>(input);
            ADD_FAILURE() << "loaded without " << key;
        } catch (const ValidationError& error) {
            ASSERT_EQ(error.issues().size(), 1U);
            EXPECT_EQ(error.issues()[0].location, key);
        }
    }
}

TEST(UserConfig, CamelCaseInputEqualsSnakeCaseAndUnknownKeysAreIgnored) {
    auto snake = required_only();
    snake["is_llm_logs_enabled"] = true;
    snake["min_free_disk_gb"] = 3.5;
    snake["anthropic_api_key"] = "sk-ant-1";
    json::Json camel = {{"someFutureSetting", 1}};
    for (const auto& [key, value] : snake.items()) camel[to_camel_case(key)] = value;
    EXPECT_EQ(model_load<UserConfig>(camel), model_load<UserConfig>(snake));
    EXPECT_TRUE(model_load<UserConfig>(camel).privacy_settings().is_llm_logs_enabled);
}

TEST(UserConfig, KeysAndTokenShowOnlyAsTheMask) {
    auto input = required_only();
    input["anthropic_api_key"] = "sk-ant-secret";
    input["gemini_api_key"] = "gem-secret";
    const auto config = model_load<UserConfig>(input);
    const std::string dumped = model_dump_json(config);
    const std::string camel = model_dump_json(config, {.is_camel_case = true});
    const std::string formatted = fmt::format("{} {} {}", config.anonymous_access_token,
                                              *config.anthropic_api_key, *config.gemini_api_key);
    for (const std::string& text : {dumped, camel, formatted}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(text.find("secret"), std::string::npos);
        EXPECT_EQ(text.find("token-123"), std::string::npos);
    }
    EXPECT_EQ(model_load<UserConfig>(model_dump(config, {.is_secret_revealed = true})), config);
}

TEST(UserConfig, PrivacySettingsFollowTheConsentFields) {
    auto input = required_only();
    input["is_error_reporting_enabled"] = true;
    input["is_full_contribution"] = true;
    const auto settings = model_load<UserConfig>(input).privacy_settings();
    EXPECT_EQ(settings, (PrivacySettings{.is_error_reporting_enabled = true, .is_full_contribution = true}));
}

TEST(UserConfigField, OneCamelCaseMemberPerField) {
    const auto members = enum_texts<UserConfigField>();
    ASSERT_EQ(members.size(), 32U);
    EXPECT_EQ(members.back(), "MIN_FREE_DISK_GB");
    EXPECT_EQ(user_config_field_value(UserConfigField::MIN_FREE_DISK_GB), "minFreeDiskGb");
    EXPECT_EQ(model_dump(UserConfigField::IS_ERROR_REPORTING_ENABLED), "isErrorReportingEnabled");
    EXPECT_EQ(model_load<UserConfigField>(json::Json("maxSnapshotSizeBytes")),
              UserConfigField::MAX_SNAPSHOT_SIZE_BYTES);
    const auto& camel = field_names<UserConfig>().camel;
    std::size_t index = 0;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<UserConfigField>>(
        [&](auto member) { EXPECT_EQ(user_config_field_value(member.value), camel[index++]); });
}

TEST(UserConfig, MakersOwnAddressesAreTelvoUsers) {
    struct Row {
        std::string email;
        bool expected;
    };
    const std::vector<Row> rows = {{"ada@drovanel.dev", true},
                                   {"ada@example.com", false},
                                   {"ada@notdrovanel.dev", false},
                                   {"@drovanel.dev", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.email);
        auto input = required_only();
        input["user_email"] = row.email;
        EXPECT_EQ(model_load<UserConfig>(input).is_telvo_user(), row.expected);
    }
}

}  // namespace drovanel::user_config_test
