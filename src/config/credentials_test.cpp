#include "config/credentials.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/models/json.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace credentials_test_detail {

ClaudeOauthCredentials subscription() {
    return {.access_token = Secret("sk-ant-oat01-ACCESS"),
            .refresh_token = Secret("sk-ant-ort01-REFRESH"),
            .expires_at_unix_ms = 1767225600000,
            .scopes = {"user:inference", "user:profile"},
            .subscription_type = "max"};
}

struct KindRow {
    const char* name;
    AnthropicCredentials credentials;
    std::string file_text;
    std::vector<std::string> secrets;
};

std::vector<KindRow> kind_rows() {
    return {
        {"typed-in API key",
         AnthropicApiKey{.anthropic_api_key = Secret("sk-ant-api03-KEY"), .generated_from_oauth = false},
         R"({"anthropic": {"object_type": "AnthropicApiKey", "anthropic_api_key": "sk-ant-api03-KEY", )"
         R"("generated_from_oauth": false}})",
         {"sk-ant-api03-KEY"}},
        {"Bedrock key",
         AWSBedrockApiKey{.bedrock_api_key = Secret("bedrock-KEY\"\\é")},
         R"({"anthropic": {"object_type": "AWSBedrockApiKey", "bedrock_api_key": "bedrock-KEY\"\\\u00e9"}})",
         {"bedrock-KEY"}},
        {"subscription",
         subscription(),
         R"({"anthropic": {"object_type": "ClaudeOauthCredentials", "access_token": "sk-ant-oat01-ACCESS", )"
         R"("refresh_token": "sk-ant-ort01-REFRESH", "expires_at_unix_ms": 1767225600000, )"
         R"("scopes": ["user:inference", "user:profile"], "subscription_type": "max"}})",
         {"sk-ant-oat01-ACCESS", "sk-ant-ort01-REFRESH"}},
    };
}

}  // namespace credentials_test_detail

using credentials_test_detail::kind_rows;
using credentials_test_detail::subscription;

TEST(CredentialsFile, ExactTextForEachKindReadBackTheSame) {
    test::TempDir temp;
    for (const auto& row : kind_rows()) {
        SCOPED_TRACE(row.name);
        const auto path = temp.path() / row.name / "credentials.json";
        populate_anthropic_credentials_file(path, row.credentials);
        const std::string text = test::read_file(path);
        EXPECT_EQ(text, row.file_text);

        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600U);

        EXPECT_EQ(model_load_json<Credentials>(text).anthropic, row.credentials);
    }
}

TEST(CredentialsFile, SecretsAreMaskedInEveryOtherForm) {
    for (const auto& row : kind_rows()) {
        SCOPED_TRACE(row.name);
        const Credentials credentials{row.credentials};
        const std::vector<std::string> forms = {
            model_dump_json(credentials),
            model_dump_json(credentials, {.is_camel_case = true}),
            model_dump_json(GlobalAnthropicConfiguration{.anthropic_credentials = row.credentials}),
            std::visit([](const auto& kind) { return model_dump_json(kind); }, row.credentials),
        };
        for (const auto& form : forms) {
            EXPECT_NE(form.find(kSecretMask), std::string::npos) << form;
            for (const auto& secret : row.secrets) EXPECT_EQ(form.find(secret), std::string::npos) << form;
        }
    }
    const auto& oauth = subscription();
    EXPECT_EQ(fmt::format("{} {}", oauth.access_token, oauth.refresh_token), "[redacted] [redacted]");
}

TEST(CredentialsFile, ReplacingKeepsOneFileAndNoTemporaryLeftovers) {
    test::TempDir temp;
    const auto path = temp.path() / "credentials.json";
    populate_anthropic_credentials_file(path, subscription());
    populate_anthropic_credentials_file(path,
                                        AnthropicApiKey{.anthropic_api_key = Secret("sk-ant-api03-NEW")});
    EXPECT_EQ(test::read_file(path),
              R"({"anthropic": {"object_type": "AnthropicApiKey", "anthropic_api_key": "sk-ant-api03-NEW", )"
              R"("generated_from_oauth": true}})");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"credentials.json"});
}

TEST(CredentialsFile, ReadingTakesEitherSpellingIgnoresUnknownMembersAndChoosesTheKindByObjectType) {
    const auto credentials = model_load_json<Credentials>(
        R"({"anthropic": {"objectType": "ClaudeOauthCredentials", "accessToken": "a", "refresh_token": "r",
            "expiresAtUnixMs": 5, "scopes": ["s"], "subscriptionType": "pro", "later_field": 1}, "other": 2})");
    const auto* oauth = std::get_if<ClaudeOauthCredentials>(&credentials.anthropic);
    ASSERT_NE(oauth, nullptr);
    EXPECT_EQ(oauth->access_token.unwrap(), "a");
    EXPECT_EQ(oauth->expires_at_unix_ms, 5);

    const auto key = model_load_json<Credentials>(R"({"anthropic": {"object_type": "AnthropicApiKey",
        "anthropic_api_key": "k"}})");
    EXPECT_EQ(std::get<AnthropicApiKey>(key.anthropic).generated_from_oauth, true);

    EXPECT_THROW(model_load_json<Credentials>(R"({"anthropic": {"object_type": "GeminiKey", "key": "k"}})"),
                 ValidationError);
    EXPECT_THROW(model_load_json<Credentials>(R"({"anthropic": {"object_type": "AWSBedrockApiKey"}})"),
                 ValidationError);
}

TEST(ClaudeCodeCredentialsJson, CarriesTheRealRefreshTokenOnlyWhenMaskingIsOff) {
    const auto oauth = subscription();
    const std::string masked = oauth.convert_to_claude_code_credentials_json();
    EXPECT_EQ(masked,
              fmt::format(R"({{"claudeAiOauth": {{"accessToken": "sk-ant-oat01-ACCESS", )"
                          R"("refreshToken": "{}", "expiresAt": 1767225600000, )"
                          R"("scopes": ["user:inference", "user:profile"], "subscriptionType": "max"}}}})",
                          kMaskedRefreshToken));
    EXPECT_EQ(masked.find("REFRESH"), std::string::npos);
    EXPECT_EQ(kMaskedRefreshToken.size(), 108U);
    EXPECT_NE(oauth.convert_to_claude_code_credentials_json(false).find(
                  R"("refreshToken": "sk-ant-ort01-REFRESH")"),
              std::string::npos);
}

TEST(ClaudeConfigurationRecords, JsonSettingsMustBeObjects) {
    EXPECT_NO_THROW(model_load_json<GlobalAnthropicConfiguration>(
        R"({"claude_config": {"settings": {"model": "opus"}, "subagents": {"reviewer.md": "text"}}})"));
    EXPECT_THROW(model_load_json<GlobalAnthropicConfiguration>(R"({"claude_config": {"settings": [1]}})"),
                 ValidationError);
    const auto project = model_load_json<ProjectConfiguration>(
        R"({"gitlab_token": "glpat-xyz", "gitlab_url": "https://gitlab.com/g/p.git"})");
    EXPECT_EQ(project.gitlab_token->unwrap(), "glpat-xyz");
    EXPECT_EQ(model_dump_json(project).find("glpat-xyz"), std::string::npos);
    EXPECT_THROW(model_load_json<ProjectConfiguration>(R"({"claude_workspace_settings": "text"})"),
                 ValidationError);
}

}  // namespace drovanel
