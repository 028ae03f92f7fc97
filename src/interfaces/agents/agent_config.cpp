#include "interfaces/agents/agent_config.hpp"

DROVANEL_DEFINE_JSON(drovanel::AgentConfigTypes);
DROVANEL_DEFINE_JSON(drovanel::MCPServerInfo);
