#include "interfaces/agents/agent_config.hpp"

#include "core/models/json.hpp"

DROVANEL_DEFINE_JSON(drovanel::AgentConfigTypes);
DROVANEL_DEFINE_JSON(drovanel::MCPServerInfo);
