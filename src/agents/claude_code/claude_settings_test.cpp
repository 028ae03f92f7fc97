// The files Claude Code reads, as built for an environment: the global configuration (goldens with
// ordered keys), the credentials text per kind, and the readiness hook's merge.

#include "agents/claude_code/claude_settings.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace claude_settings_test_detail {

namespace fs = std::filesystem;
using claude_settings_detail::build_claude_global_config;
using claude_settings_detail::claude_credentials_file_text;
using claude_settings_detail::merge_tool_readiness_hook;
using claude_settings_detail::read_host_claude_config;
using json::Json;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string golden(const std::string& name) {
    return read_text(fs::path(DROVANEL_AGENTS_TESTDATA) / name);
}

// HOME pointed at a folder of the test's own for as long as it lives.
class HomeFolder {
  public:
    HomeFolder() {
        if (const char* home = std::getenv("HOME")) previous_ = home;
        ::setenv("HOME", folder_.path().c_str(), 1);
    }
    ~HomeFolder() {
        if (previous_) {
            ::setenv("HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    HomeFolder(const HomeFolder&) = delete;
    HomeFolder& operator=(const HomeFolder&) = delete;
    void write_claude_json(const std::string& text) const {
        std::ofstream(folder_.path() / ".claude.json") << text;
    }

  private:
    test::TempDir folder_;
    std::optional<std::string> previous_;
};

// The user's own configuration on the host: other projects with a secret in an MCP server, an old
// entry for the workspace, the account and a primary key.
constexpr std::string_view kHostClaudeJson = R"({
  "numStartups": 57,
  "primaryApiKey": "sk-ant-host-primary-key-000000000000",
  "theme": "dark",
  "customApiKeyResponses": {"approved": ["host-approved"], "rejected": ["host-rejected"]},
  "oauthAccount": {"accountUuid": "acc-1", "emailAddress": "me@example.invalid"},
  "projects": {
    "/home/me/payments": {
      "history": [{"display": "deploy with the prod password"}],
      "mcpServers": {"db": {"command": "db-mcp", "env": {"DB_PASSWORD": "hunter2-host-only"}}}
    },
    "/code": {"history": [{"display": "an old container's history"}]}
  },
  "userID": "host-user-id",
  "hasCompletedOnboarding": false,
  "tipsHistory": {"new-user-warmup": 1}
})";

const AnthropicApiKey kApiKey{.anthropic_api_key = Secret("sk-ant-api03-0123456789abcdefghijABCDEFGHIJ")};
const AWSBedrockApiKey kBedrockKey{.bedrock_api_key = Secret("bedrock-key-9876543210zyxwvutsrqPONMLK")};
const ClaudeOauthCredentials kOauth{.access_token = Secret("sk-ant-oat01-access"),
                                    .refresh_token = Secret("sk-ant-ort01-refresh-real"),
                                    .expires_at_unix_ms = 1750000000000,
                                    .scopes = {"user:inference", "user:profile"},
                                    .subscription_type = "max"};

TEST(ClaudeGlobalConfig, TheTemplateAndAHostFileGiveTheGoldenConfigurations) {
    struct Case {
        std::string name;
        std::optional<std::string> host_file;
        AnthropicCredentials credentials;
        std::string golden_file;
    };
    const std::vector<Case> cases{
        {"template, API key", std::nullopt, kApiKey, "claude_json_template_api_key.json"},
        {"host file, subscription", std::string(kHostClaudeJson), kOauth, "claude_json_host_oauth.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HomeFolder home;
        if (c.host_file) home.write_claude_json(*c.host_file);
        const Json config = build_claude_global_config(read_host_claude_config(), "/code", c.credentials);
        EXPECT_EQ(config.dump(2) + "\n", golden(c.golden_file));
        const std::string text = config.dump();
        for (const std::string_view host_only :
             {"hunter2-host-only", "/home/me/payments", "sk-ant-host-primary", "me@example.invalid",
              "an old container's history"}) {
            EXPECT_THAT(text, Not(HasSubstr(host_only)));
        }
    }
}

TEST(ClaudeGlobalConfig, EachCredentialKindApprovesItsKeySuffixAndWritesItsCredentialsFile) {
    struct Case {
        std::string name;
        AnthropicCredentials credentials;
        Json approved;
        std::string credentials_file;
    };
    const std::vector<Case> cases{
        {"API key: its last 20 characters", kApiKey, Json::array({"abcdefghijABCDEFGHIJ"}), ""},
        {"Bedrock key: its last 20 characters", kBedrockKey, Json::array({"3210zyxwvutsrqPONMLK"}), ""},
        {"a key of 19 characters: whole", AnthropicApiKey{.anthropic_api_key = Secret("sk-short-0123456789")},
         Json::array({"sk-short-0123456789"}), ""},
        {"a key of exactly 20 characters: whole",
         AnthropicApiKey{.anthropic_api_key = Secret("sk-twenty-0123456789")},
         Json::array({"sk-twenty-0123456789"}), ""},
        {"subscription: nothing approved, the Claude Code credentials", kOauth, Json::array(),
         kOauth.convert_to_claude_code_credentials_json()},
    };
    const HomeFolder home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json config = build_claude_global_config(std::nullopt, "/code", c.credentials);
        EXPECT_EQ(config["customApiKeyResponses"]["approved"], c.approved);
        EXPECT_EQ(config["customApiKeyResponses"]["rejected"], Json::array());
        EXPECT_EQ(claude_credentials_file_text(c.credentials), c.credentials_file);
    }
    // The backend keeps the real refresh token to itself.
    EXPECT_THAT(claude_credentials_file_text(kOauth), Not(HasSubstr("sk-ant-ort01-refresh-real")));
    EXPECT_THAT(claude_credentials_file_text(kOauth), HasSubstr("sk-ant-oat01-access"));
}

TEST(ClaudeGlobalConfig, AHostFileThatIsNoObjectWithProjectsIsRefused) {
    for (const std::string text : {"{not json", "[]", "{\"numStartups\": 1}", "{\"projects\": []}"}) {
        SCOPED_TRACE(text);
        const HomeFolder home;
        home.write_claude_json(text);
        EXPECT_THROW(build_claude_global_config(read_host_claude_config(), "/code", kApiKey), ValueError);
    }
}

// ---- the readiness hook ----

Json readiness_entry(
    const std::string& command = "/telvo/bin/check_tool_readiness.sh /telvo_addons/.tools_ready",
    const std::string& timeout = "120") {
    return Json::parse(R"({"matcher": "*", "hooks": [{"type": "command", "command": ")" + command +
                       R"(", "env": {"DROVANEL_TOOL_READINESS_TIMEOUT": ")" + timeout + R"("}}]})");
}

TEST(ToolReadinessHook, MergesOneReadinessEntryAfterTheUsersOwnHooks) {
    const Json ours = readiness_entry("/telvo/bin/check_tool_readiness.sh /m", "45");
    const Json user_hook =
        Json::parse(R"({"matcher": "*", "hooks": [{"type": "command", "command": "audit.sh"}]})");
    const Json bash_hook =
        Json::parse(R"({"matcher": "Bash", "hooks": [{"type": "command", "command": "lint.sh"}]})");
    // Not readiness entries, however close: kept as the user wrote them.
    const Json lookalikes = Json::array(
        {Json::parse(
             R"({"matcher": "Bash", "hooks": [{"command": "/telvo/bin/check_tool_readiness.sh x"}]})"),
         Json::parse(
             R"({"matcher": "*", "hooks": [{"command": "audit.sh"}, {"command": "/telvo/bin/check_tool_readiness.sh"}]})"),
         Json::parse(R"({"matcher": "*", "hooks": []})"), Json::parse(R"({"matcher": "*", "hooks": [7]})"),
         Json::parse(R"({"matcher": "*", "hooks": [{"command": ["/telvo/bin/check_tool_readiness.sh"]}]})")});
    const auto pre_tool_use = [](const Json& entries) { return Json::object({{"PreToolUse", entries}}); };
    struct Case {
        std::string name;
        std::optional<Json> existing;
        Json expected;
    };
    Json lookalikes_then_ours = lookalikes;
    lookalikes_then_ours.push_back(ours);
    const std::vector<Case> cases{
        {"no settings file: only the hooks object with the one entry", std::nullopt,
         Json::object({{"hooks", pre_tool_use(Json::array({ours}))}})},
        {"an earlier readiness hook (other time-out) and a user hook with matcher *",
         Json::object({{"hooks", pre_tool_use(Json::array(
                                     {readiness_entry("/telvo/bin/check_tool_readiness.sh /old", "5"),
                                      user_hook, bash_hook}))}}),
         Json::object({{"hooks", pre_tool_use(Json::array({user_hook, bash_hook, ours}))}})},
        {"other keys and hook events stay where they are",
         Json::parse(R"({"model": "opus", "hooks": {"PostToolUse": [{"matcher": "*"}]}, "env": {"A": "1"}})"),
         Json::object(
             {{"model", "opus"},
              {"hooks", Json::object({{"PostToolUse", Json::array({Json::object({{"matcher", "*"}})})},
                                      {"PreToolUse", Json::array({ours})}})},
              {"env", Json::object({{"A", "1"}})}})},
        {"look-alikes of the readiness entry stay", Json::object({{"hooks", pre_tool_use(lookalikes)}}),
         Json::object({{"hooks", pre_tool_use(lookalikes_then_ours)}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json merged = merge_tool_readiness_hook(c.existing, "/m", 45);
        EXPECT_EQ(merged.dump(), c.expected.dump());
        // A second call changes nothing.
        EXPECT_EQ(merge_tool_readiness_hook(merged, "/m", 45).dump(), merged.dump());
    }
}

TEST(ToolReadinessHook, SettingsOfTheWrongTypeAreRefusedWithPythonsTypeNames) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"[]", "Expected existing settings to be a dict, got list"},
        {"\"text\"", "Expected existing settings to be a dict, got str"},
        {"null", "Expected existing settings to be a dict, got NoneType"},
        {R"({"hooks": []})", "Expected hooks to be a dict, got list"},
        {R"({"hooks": 3})", "Expected hooks to be a dict, got int"},
        {R"({"hooks": {"PreToolUse": {}}})", "Expected PreToolUse to be a list, got dict"},
        {R"({"hooks": {"PreToolUse": 1.5}})", "Expected PreToolUse to be a list, got float"},
        {R"({"hooks": {"PreToolUse": true}})", "Expected PreToolUse to be a list, got bool"},
    };
    for (const auto& [settings, message] : cases) {
        SCOPED_TRACE(settings);
        try {
            merge_tool_readiness_hook(Json::parse(settings), "/m", 120);
            ADD_FAILURE() << "accepted";
        } catch (const TypeError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

}  // namespace claude_settings_test_detail
}  // namespace drovanel
