#include "startup/startup_checks.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/log_capture.hpp"

namespace drovanel::startup_checks_test {

TEST(StartupChecksTest, EmailAddresses) {
    struct Row {
        std::string email;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"ada@example.com", true},
        {"a@b.c", true},
        {"first last@example.com", true},  // blanks in the name are not refused
        {"ada@mail.example.co.uk", true},
        {"ada@example", false},            // no dot after the at sign
        {"@example.com", false},           // nothing before the at sign
        {"ada@@example.com", false},       // two at signs in a row
        {"ada@example.com@other", false},  // a second at sign after the domain
        {"ada@example.", false},           // the domain ends with its dot
        {"ada@.com", false},               // nothing before the dot
        {"ada@x.com.", true},              // a dot with characters on both sides is still there
        {"", false},
        {"ada", false},
        {std::string("ada\0@example.com", 16), false},  // control characters anywhere
        {"ada@example.com\n", false},
        {"ada\x7f@example.com", false},
        {"ada@exa\tmple.com", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.email);
        EXPECT_EQ(is_valid_email_address(row.email), row.expected);
        UserConfig config;
        config.user_email = row.email;
        EXPECT_EQ(check_is_user_email_field_valid(config), row.expected);
    }
}

TEST(StartupChecksTest, AnthropicApiKeys) {
    struct Row {
        std::string label;
        std::optional<std::string> key;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"a key", "sk-ant-api03-abcdef", true},
        {"the prefix alone", "sk-ant-", true},
        {"null", std::nullopt, false},
        {"empty", "", false},
        {"another vendor's key", "sk-proj-abcdef", false},
        {"prefix not at the start", " sk-ant-api03-abcdef", false},
        {"non-ASCII after the prefix", "sk-ant-api03-ab\xc3\xa9", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(is_valid_anthropic_api_key(row.key), row.expected);
    }
}

TEST(StartupChecksTest, ConsentIsTheConfigurationsFlag) {
    UserConfig config;
    EXPECT_FALSE(check_is_privacy_policy_consented(config));
    config.is_privacy_policy_consented = true;
    EXPECT_TRUE(check_is_privacy_policy_consented(config));
}

TEST(StartupChecksTest, PassingResultsReturnWithoutLogging) {
    test::LogCapture capture;
    handle_check_results_cli({});
    handle_check_results_cli({{.name = "git", .passed = true, .error_message = "Install git"}});
    EXPECT_TRUE(capture.messages().empty());
}

}  // namespace drovanel::startup_checks_test
