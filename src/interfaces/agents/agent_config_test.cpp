#include "interfaces/agents/agent_config.hpp"

#include <gtest/gtest.h>

#include "core/models/json.hpp"

namespace drovanel::agent_config_test {

TEST(AgentConfig, StoredConfigurationsDecodeByTheirTag) {
    const auto codex = model_load_json<AgentConfigTypes>(R"({"objectType": "CodexAgentConfig"})");
    ASSERT_TRUE(std::holds_alternative<CodexAgentConfig>(codex));
    EXPECT_EQ(std::get<CodexAgentConfig>(codex), CodexAgentConfig{});
    EXPECT_EQ(std::get<CodexAgentConfig>(codex).ttyd_port, std::nullopt);

    EXPECT_EQ(HelloAgentConfig{}.command, "echo");
    EXPECT_EQ(model_dump_json(AgentConfigTypes(HelloAgentConfig{})),
              R"({"object_type":"HelloAgentConfig","tmux_session_name":null,"tmux_scrollback_path":null,)"
              R"("ttyd_port":null,"command":"echo"})");
    EXPECT_THROW((void)model_load_json<AgentConfigTypes>(R"({"object_type": "DefaultAgentConfig"})"),
                 ValidationError);
    EXPECT_THROW((void)model_load_json<AgentConfigTypes>(R"({"ttyd_port": 7681})"), ValidationError);
}

TEST(AgentConfig, McpServerTypesTravelAsTheirLowerCaseValues) {
    const auto info =
        model_load_json<MCPServerInfo>(R"({"status": "connected", "server_type": "telvo_cli"})");
    EXPECT_EQ(info.server_type, MCPServerType::TELVO_CLI);
    EXPECT_TRUE(info.tools.empty());
    EXPECT_EQ(model_dump_json(info), R"({"status":"connected","server_type":"telvo_cli","tools":[]})");
    EXPECT_THROW((void)model_load_json<MCPServerInfo>(R"({"status": "up", "server_type": "TELVO_CLI"})"),
                 ValidationError);
    EXPECT_THROW((void)model_load_json<MCPServerInfo>(R"({"server_type": "external"})"), ValidationError);
}

}  // namespace drovanel::agent_config_test
