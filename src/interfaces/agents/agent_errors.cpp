#include "interfaces/agents/agent_errors.hpp"

#include <functional>
#include <tuple>
#include <utility>

#include "core/serialization/exception_registry.hpp"
#include "core/serialization/serialized_exception.hpp"

namespace drovanel {

// The destructors are defined here so that every program that names one of these classes (its type
// information lives in this file) also runs the registration below.
AgentCrashed::AgentCrashed(const std::string& message, std::optional<int> exit_code,
                           std::optional<json::Json> metadata, std::exception_ptr cause)
    : ExpectedError(message, std::move(cause)),
      text_(message),
      exit_code_(exit_code),
      metadata_(std::move(metadata)) {}
AgentCrashed::~AgentCrashed() = default;
AgentClientError::~AgentClientError() = default;
AgentTransientError::~AgentTransientError() = default;
UncleanTerminationAgentError::~UncleanTerminationAgentError() = default;
IllegalOperationError::~IllegalOperationError() = default;
WaitTimeoutAgentError::~WaitTimeoutAgentError() = default;
AgentOutputDecodeError::~AgentOutputDecodeError() = default;

namespace {

template <class E>
void register_crash_type(std::string qualified_name) {
    register_exception_type<E, std::string, std::optional<int>, std::optional<json::Json>>(
        std::move(qualified_name),
        std::function<std::tuple<std::string, std::optional<int>, std::optional<json::Json>>(const E&)>(
            [](const E& e) { return std::tuple(e.text(), e.exit_code(), e.metadata()); }));
}

[[maybe_unused]] const bool kAreAgentErrorTypesRegistered = [] {
    register_agent_error_types();
    return true;
}();

}  // namespace

void register_agent_error_types() {
    static const bool is_done = [] {
        register_crash_type<AgentCrashed>("drovanel.interfaces.agents.AgentCrashed");
        register_crash_type<AgentClientError>("drovanel.interfaces.agents.AgentClientError");
        register_crash_type<AgentTransientError>("drovanel.interfaces.agents.AgentTransientError");
        register_exception_type<UncleanTerminationAgentError>(
            "drovanel.interfaces.agents.UncleanTerminationAgentError");
        register_exception_type<IllegalOperationError>("drovanel.interfaces.agents.IllegalOperationError");
        register_exception_type<WaitTimeoutAgentError>("drovanel.interfaces.agents.WaitTimeoutAgentError");
        register_exception_type<AgentOutputDecodeError>("drovanel.interfaces.agents.AgentOutputDecodeError");
        return true;
    }();
    (void)is_done;
}

}  // namespace drovanel
