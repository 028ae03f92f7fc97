#include "interfaces/messages/user_messages.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/analytics/consent_filter.hpp"
#include "core/models/json.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel::user_messages_test {

using ::testing::HasSubstr;
using ::testing::Not;

// Consent granted up to a level: 0 nothing, 1 error reporting, 2 product analytics, 3 LLM logs,
// 4 session recording; the last row grants every switch there is.
std::vector<PrivacySettings> settings_by_level() {
    std::vector<PrivacySettings> rows(5);
    for (std::size_t level = 1; level < rows.size(); ++level) {
        rows[level] = rows[level - 1];
        if (level == 1) rows[level].is_error_reporting_enabled = true;
        if (level == 2) rows[level].is_product_analytics_enabled = true;
        if (level == 3) rows[level].is_llm_logs_enabled = true;
        if (level == 4) rows[level].is_session_recording_enabled = true;
    }
    PrivacySettings everything = rows.back();
    everything.is_repo_backup_enabled = true;
    everything.is_full_contribution = true;
    rows.push_back(everything);
    return rows;
}

TEST(UserMessages, ConfigurationPushesNeverSendACredentialToAnalytics) {
    const std::vector<std::string> credentials = {"sk-ant-api-key-1", "bedrock-key-2", "oauth-access-3",
                                                  "oauth-refresh-4", "glpat-token-5"};
    std::vector<AnthropicCredentials> kinds = {
        AnthropicApiKey{.anthropic_api_key = Secret(credentials[0])},
        AWSBedrockApiKey{.bedrock_api_key = Secret(credentials[1])},
        ClaudeOauthCredentials{.access_token = Secret(credentials[2]),
                               .refresh_token = Secret(credentials[3]),
                               .expires_at_unix_ms = 1,
                               .scopes = {"user:inference"},
                               .subscription_type = "max"},
    };
    SetProjectConfigurationDataUserMessage project_push;
    project_push.gitlab_token = Secret(credentials[4]);
    project_push.gitlab_url = "https://gitlab.example/mirrors/repo.git";
    project_push.claude_workspace_settings = json::Json{{"model", "sonnet"}};

    const auto settings_rows = settings_by_level();
    for (std::size_t level = 0; level < settings_rows.size(); ++level) {
        SCOPED_TRACE(level < 5 ? "consent up to level " + std::to_string(level) : "every switch");
        const PrivacySettings& privacy = settings_rows[level];
        for (const auto& kind : kinds) {
            SetUserConfigurationDataUserMessage user_push;
            user_push.anthropic_credentials = kind;
            user_push.claude_global_settings = json::Json{{"theme", "dark"}};
            const json::Json filtered = analytics::filter_model_by_consent(user_push, privacy);
            EXPECT_TRUE(filtered.at("anthropic_credentials").is_null());
            // What needs no consent still goes, so the filter is not merely emptying everything.
            EXPECT_EQ(filtered.at("claude_global_settings"), user_push.claude_global_settings);
            for (const auto& credential : credentials)
                EXPECT_THAT(json::to_text(filtered), Not(HasSubstr(credential)));
        }
        const json::Json filtered = analytics::filter_model_by_consent(project_push, privacy);
        EXPECT_TRUE(filtered.at("gitlab_token").is_null());
        EXPECT_TRUE(filtered.at("gitlab_url").is_null());
        EXPECT_EQ(filtered.at("claude_workspace_settings"), project_push.claude_workspace_settings);
        EXPECT_THAT(json::to_text(filtered), Not(HasSubstr(credentials[4])));
    }
}

TEST(UserMessages, TheGitLabTokenIsMaskedInEveryTextForm) {
    SetProjectConfigurationDataUserMessage push;
    push.gitlab_token = Secret("glpat-secret");
    const AnyMessage message = push;
    for (const auto& text : {model_dump_json(push), model_dump_json(message, {.is_camel_case = true}),
                             fmt::format("{}", push.gitlab_token)}) {
        SCOPED_TRACE(text);
        EXPECT_THAT(text, Not(HasSubstr("glpat-secret")));
        EXPECT_THAT(text, HasSubstr(kSecretMask));
    }
    EXPECT_EQ(push.gitlab_token.unwrap(), "glpat-secret");
}

TEST(UserMessages, DefaultsOfTheFieldsLeftOut) {
    const ChatInputUserMessage chat{.text = "hello"};
    EXPECT_EQ(chat.model_name, std::nullopt);
    EXPECT_TRUE(chat.files.empty());
    EXPECT_EQ(chat.source, AgentMessageSource::USER);
    const AnyMessage decoded =
        decode_message_json(R"({"object_type": "ChatInputUserMessage", "files": ["a.png"]})");
    EXPECT_EQ(decoded.get_if<ChatInputUserMessage>()->text, std::nullopt);

    const SetProjectConfigurationDataUserMessage project_push;
    EXPECT_EQ(project_push.gitlab_token.unwrap(), "");
    EXPECT_EQ(project_push.gitlab_url, "");
    EXPECT_EQ(project_push.claude_workspace_settings, std::nullopt);

    const CommandInputUserMessage command;
    EXPECT_FALSE(command.is_checkpoint);
    EXPECT_FALSE(command.is_automated_command);
    EXPECT_EQ(command.is_included_in_context, std::nullopt);
}

}  // namespace drovanel::user_messages_test
