#pragma once

// Who produced a message: apart from message.hpp, for the stored records that keep it beside the
// message without needing the message classes.

#include <boost/describe.hpp>

namespace drovanel {

// Who produced a message.
enum class AgentMessageSource {
    AGENT,            // the coding agent inside the environment
    USER,             // the user, through the frontend and the API
    DROVANEL_SYSTEM,  // product code outside the task runner: local sync, manual merge, forking
    RUNNER,           // the task runner of one task
};
BOOST_DESCRIBE_ENUM(AgentMessageSource, AGENT, USER, DROVANEL_SYSTEM, RUNNER)

}  // namespace drovanel
