#pragma once

// The stored records that choose which agent a task runs, the MCP server state an agent reports, the
// task states and the constants agents and the runner share.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "core/models/valued_enum.hpp"

namespace drovanel {

// Default time-out of a check.
inline constexpr double DEFAULT_CHECK_TIMEOUT_SECONDS = 600.0;
// Exit codes an agent reports: stopped on request (StopAgentUserMessage), stopped by an exception,
// ended by SIGTERM, ended by SIGINT.
inline constexpr int AGENT_EXIT_CODE_CLEAN_SHUTDOWN_ON_INTERRUPT = 5;
inline constexpr int AGENT_EXIT_CODE_SHUTDOWN_DUE_TO_EXCEPTION = 6;
inline constexpr int AGENT_EXIT_CODE_FROM_SIGTERM = 143;
inline constexpr int AGENT_EXIT_CODE_FROM_SIGINT = 130;
// The artifact that keeps the agent's terminal output.
inline constexpr std::string_view TMUX_OUTPUT_ARTIFACT_NAME = "tmux_output.txt";

// Base of the agent configurations; never one of its own.
struct AgentConfig {
    bool operator==(const AgentConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(AgentConfig, (), ())

// The terminal through which a user can watch the agent: a tmux session exposed by a ttyd server.
struct DefaultAgentConfig : AgentConfig {
    std::optional<std::string> tmux_session_name;
    std::optional<std::string> tmux_scrollback_path;
    std::optional<int> ttyd_port;
    bool operator==(const DefaultAgentConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(DefaultAgentConfig, (AgentConfig), (tmux_session_name, tmux_scrollback_path, ttyd_port))

// The demo agent: runs `command` on every request.
struct HelloAgentConfig : DefaultAgentConfig {
    static constexpr std::string_view object_type = "HelloAgentConfig";
    std::string command = "echo";
    bool operator==(const HelloAgentConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(HelloAgentConfig, (DefaultAgentConfig), (command))

struct ClaudeCodeSDKAgentConfig : DefaultAgentConfig {
    static constexpr std::string_view object_type = "ClaudeCodeSDKAgentConfig";
    bool operator==(const ClaudeCodeSDKAgentConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(ClaudeCodeSDKAgentConfig, (DefaultAgentConfig), ())

struct CodexAgentConfig : DefaultAgentConfig {
    static constexpr std::string_view object_type = "CodexAgentConfig";
    bool operator==(const CodexAgentConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(CodexAgentConfig, (DefaultAgentConfig), ())

// Told apart by "object_type"; the runner picks the agent by the alternative held.
using AgentConfigTypes = std::variant<HelloAgentConfig, ClaudeCodeSDKAgentConfig, CodexAgentConfig>;

enum class MCPServerType {
    TELVO_CLI,  // one of the two servers of the maker's code-check tool
    EXTERNAL,   // any other
};

template <>
struct EnumValues<MCPServerType> {
    static constexpr std::pair<MCPServerType, std::string_view> values[] = {
        {MCPServerType::TELVO_CLI, "telvo_cli"},
        {MCPServerType::EXTERNAL, "external"},
    };
};

struct MCPServerInfo {
    static constexpr std::string_view required_fields[] = {"status", "server_type"};
    std::string status;  // the connection status the agent program reports
    MCPServerType server_type = MCPServerType::EXTERNAL;
    std::vector<std::string> tools;
    bool operator==(const MCPServerInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(MCPServerInfo, (), (status, server_type, tools))

// A server task's state: its stored outcome.
enum class TaskState { QUEUED, RUNNING, FAILED, CANCELLED, DELETED, ARCHIVED, SUCCEEDED };
BOOST_DESCRIBE_ENUM(TaskState, QUEUED, RUNNING, FAILED, CANCELLED, DELETED, ARCHIVED, SUCCEEDED)

enum class TaskLifecycleAction { DELETED, ARCHIVED, UNARCHIVED };
BOOST_DESCRIBE_ENUM(TaskLifecycleAction, DELETED, ARCHIVED, UNARCHIVED)

}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::AgentConfigTypes);
DROVANEL_DECLARE_JSON(drovanel::MCPServerInfo);
