#pragma once

// Failures of an agent. All are expected errors: the runner handles them (a crash fails the request
// or the task) and they are logged at low priority where caught. Each is registered with the
// serialised-exception registry, so one carried inside a stored message rebuilds as its own class;
// the crash kinds keep their exit code and metadata.

#include <exception>
#include <optional>
#include <string>

#include "core/errors/errors.hpp"
#include "core/models/enum.hpp"
#include "core/models/json_traits.hpp"

namespace drovanel {

// An agent failed in a way the runner must handle as a crash.
class AgentCrashed : public ExpectedError {
  public:
    AgentCrashed(const std::string& message, std::optional<int> exit_code,
                 std::optional<json::Json> metadata = std::nullopt, std::exception_ptr cause = nullptr);
    ~AgentCrashed() override;

    const std::string& text() const { return text_; }
    std::optional<int> exit_code() const { return exit_code_; }
    const std::optional<json::Json>& metadata() const { return metadata_; }

  private:
    std::string text_;
    std::optional<int> exit_code_;
    std::optional<json::Json> metadata_;
};

// The agent program itself failed: it exited with an error or reported an API error. Its metadata
// then holds "source_command", "error" (an ErrorType), "stderr" and "stdout".
class AgentClientError : public AgentCrashed {
  public:
    using AgentCrashed::AgentCrashed;
    ~AgentClientError() override;
};

// The agent program reported a transient service error, such as an internal server error.
class AgentTransientError : public AgentClientError {
  public:
    using AgentClientError::AgentClientError;
    ~AgentTransientError() override;
};

// The agent could not be stopped cleanly.
class UncleanTerminationAgentError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
    ~UncleanTerminationAgentError() override;
};

// The agent's state does not allow the operation now (a second request while one is running).
class IllegalOperationError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
    ~IllegalOperationError() override;
};

// Waiting for the agent ran out of time.
class WaitTimeoutAgentError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
    ~WaitTimeoutAgentError() override;
};

// Output of the agent program could not be decoded; base of the agents' own decode errors.
class AgentOutputDecodeError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
    ~AgentOutputDecodeError() override;
};

// What went wrong with the agent program, in an AgentClientError's metadata.
enum class ErrorType { PROCESS_CRASHED, TMUX_SESSION_DIED, NONZERO_EXIT_CODE, RESPONSE_INCOMPLETE };
BOOST_DESCRIBE_ENUM(ErrorType, PROCESS_CRASHED, TMUX_SESSION_DIED, NONZERO_EXIT_CODE, RESPONSE_INCOMPLETE)

// Registers the classes above with the serialised-exception registry. Runs when the program starts
// (a program that names any of these classes links their registration); safe to call again.
void register_agent_error_types();

}  // namespace drovanel
