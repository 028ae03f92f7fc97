#include "interfaces/claude_code/parsed_responses.hpp"

#include "core/models/json.hpp"

DROVANEL_DEFINE_JSON(drovanel::ParsedAgentResponseTypeSimple);
DROVANEL_DEFINE_JSON(drovanel::ParsedAgentResponseType);
