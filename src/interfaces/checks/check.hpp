#pragma once

// One check definition (from the repository's checks file or built into the product) and the
// vocabularies of check runs.

#include <optional>
#include <string>
#include <string_view>

#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "interfaces/agents/agent_config.hpp"

namespace drovanel {

enum class CheckSource {
    USER,    // defined in the repository's checks file
    SYSTEM,  // built into the product
};
BOOST_DESCRIBE_ENUM(CheckSource, USER, SYSTEM)

enum class CheckTrigger {
    MANUAL,         // only on request
    AGENT_MESSAGE,  // after each agent turn
    FILE_CHANGE,    // when files change
};
BOOST_DESCRIBE_ENUM(CheckTrigger, MANUAL, AGENT_MESSAGE, FILE_CHANGE)

// Why a check run ended.
enum class CheckFinishedReason {
    FINISHED,
    TIMEOUT,
    STOPPED,
    INTERRUPTED,
    FORKED,
    SHUTDOWN,
    TASK_EXIT,
    DROVANEL_CRASHED,
    ENVIRONMENT_CRASHED,
};
BOOST_DESCRIBE_ENUM(CheckFinishedReason, FINISHED, TIMEOUT, STOPPED, INTERRUPTED, FORKED, SHUTDOWN, TASK_EXIT,
                    DROVANEL_CRASHED, ENVIRONMENT_CRASHED)

struct Check {
    static constexpr std::string_view required_fields[] = {"command", "name"};
    // One line of at least one character, not ending in "&" (the run would not wait for it). Null
    // for the built-in system check, which runs no command.
    std::optional<std::string> command;
    // Letters, digits, "_" and "-" only.
    std::string name;
    std::string description;
    double timeout_seconds = DEFAULT_CHECK_TIMEOUT_SECONDS;  // above 0
    double failure_severity = 1.0;                           // 0.0 to 1.0
    // Runs outside the agent's own environment.
    bool is_forked = false;
    bool is_local_concurrency_allowed = false;
    // Why the definition is unusable, when it is.
    std::optional<std::string> config_error;
    CheckTrigger trigger = CheckTrigger::AGENT_MESSAGE;
    bool is_enabled = true;
    bool is_visible = true;
    std::string outdated_reason;
    CheckSource source = CheckSource::USER;

    void validate() const;
    bool operator==(const Check&) const = default;
};
BOOST_DESCRIBE_STRUCT(Check, (),
                      (command, name, description, timeout_seconds, failure_severity, is_forked,
                       is_local_concurrency_allowed, config_error, trigger, is_enabled, is_visible,
                       outdated_reason, source))

}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::Check);
