#pragma once

// Failures of the agent wrappers. Each is registered with the serialised-exception registry, so one
// carried inside a stored message rebuilds as its own class.

#include "core/errors/errors.hpp"

namespace drovanel {

// An anticipated failure of an agent wrapper.
class AgentWrapperError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
    ~AgentWrapperError() override;
};

// Compacting an agent's conversation failed.
class CompactionFailure : public AgentWrapperError {
  public:
    using AgentWrapperError::AgentWrapperError;
    ~CompactionFailure() override;
};

// The session id in the agent's state file is not the one the agent program reports; only carried
// inside a warning.
class InconsistentSessionError : public AgentWrapperError {
  public:
    using AgentWrapperError::AgentWrapperError;
    ~InconsistentSessionError() override;
};

// An interrupt could not be made safe; the user gets a warning instead.
class InterruptFailure : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
    ~InterruptFailure() override;
};

// A user's shell command exited non-zero. Never propagates: it is only serialised into the
// failure message of that command.
class CommandFailedError : public Error {
  public:
    using Error::Error;
    ~CommandFailedError() override;
};

// Registers the classes above with the serialised-exception registry. Runs when the program starts
// (a program that names any of these classes links their registration); safe to call again.
void register_agent_wrapper_error_types();

}  // namespace drovanel
