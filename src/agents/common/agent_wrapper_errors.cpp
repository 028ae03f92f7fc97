#include "agents/common/agent_wrapper_errors.hpp"

#include "core/serialization/exception_registry.hpp"

namespace drovanel {

// Defined here so that every program that names one of these classes also runs the registration.
AgentWrapperError::~AgentWrapperError() = default;
CompactionFailure::~CompactionFailure() = default;
InconsistentSessionError::~InconsistentSessionError() = default;
InterruptFailure::~InterruptFailure() = default;
CommandFailedError::~CommandFailedError() = default;

namespace {

[[maybe_unused]] const bool kAreAgentWrapperErrorTypesRegistered = [] {
    register_agent_wrapper_error_types();
    return true;
}();

}  // namespace

void register_agent_wrapper_error_types() {
    static const bool is_done = [] {
        register_exception_type<AgentWrapperError>("drovanel.agents.AgentWrapperError");
        register_exception_type<CompactionFailure>("drovanel.agents.CompactionFailure");
        register_exception_type<InconsistentSessionError>("drovanel.agents.InconsistentSessionError");
        register_exception_type<InterruptFailure>("drovanel.agents.InterruptFailure");
        register_exception_type<CommandFailedError>("drovanel.agents.CommandFailedError");
        return true;
    }();
    (void)is_done;
}

}  // namespace drovanel
