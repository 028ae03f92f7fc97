// The integration-test mode's preconditions: each one refuses the agent's start before any proxy
// runs, and the refused agent can still be terminated. On a local environment, which none of them
// reaches.

#include "agents/claude_code/claude_code_agent.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/host_folder_environment.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace claude_code_agent_test_detail {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const AnthropicCredentials kApiKey = AnthropicApiKey{.anthropic_api_key = Secret("sk-ant-api-user")};

TEST(ClaudeCodeAgentInTesting, EachPreconditionRefusesTheStart) {
    const test::TempDir host;
    const std::string missing_snapshot = (host.path() / "task_0.llm_cache_db").string();
    struct Row {
        std::string name;
        std::map<std::string, Secret> secrets;
        AnthropicCredentials credentials;
        std::optional<std::string> snapshot_path;
        std::string error;
    };
    const std::vector<Row> rows{
        {"the user's secrets hold an API key",
         {{"ANTHROPIC_API_KEY", Secret("sk-ant-api-secret")}},
         kApiKey,
         std::nullopt,
         "In testing the user's secrets must not hold ANTHROPIC_API_KEY"},
        {"Bedrock credentials",
         {},
         AWSBedrockApiKey{.bedrock_api_key = Secret("bedrock")},
         std::nullopt,
         "In testing the Anthropic credentials must be an API key"},
        {"subscription credentials",
         {},
         ClaudeOauthCredentials{.access_token = Secret("sk-ant-oat")},
         std::nullopt,
         "In testing the Anthropic credentials must be an API key"},
        {"a base URL already set",
         {{"ANTHROPIC_BASE_URL", Secret("http://elsewhere.invalid")}},
         kApiKey,
         std::nullopt,
         "In testing but ANTHROPIC_BASE_URL was set, this should not happen. The tests override this "
         "variable to implement LLM caching."},
        {"a missing snapshot file",
         {},
         kApiKey,
         missing_snapshot,
         "Missing snapshot file " + missing_snapshot + " for test"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConcurrencyGroup group("claude_code_agent_test");
        const auto environment = test::make_host_folder_environment(group);
        const test::LogCapture logs;
        ClaudeCodeSDKAgent agent({.environment = *environment, .task_id = TaskID(), .in_testing = true},
                                 ClaudeCodeSDKAgentConfig{}, row.snapshot_path);
        try {
            agent.start(row.secrets, [&] { return std::optional<AnthropicCredentials>(row.credentials); });
            ADD_FAILURE() << "started";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), row.error);
        }
        if (row.snapshot_path) EXPECT_THAT(logs.messages(), Contains(row.error));
        // Nothing was handed to a proxy: no variable was logged.
        EXPECT_THAT(logs.messages(), Not(Contains(HasSubstr("Starting the Claude Code proxy"))));
        // The run loop may still end the agent: there is nothing to stop.
        EXPECT_NO_THROW(agent.terminate(1.0));
    }
}

}  // namespace claude_code_agent_test_detail
}  // namespace drovanel
