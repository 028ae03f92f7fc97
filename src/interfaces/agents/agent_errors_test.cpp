#include "interfaces/agents/agent_errors.hpp"

#include <typeinfo>

#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "interfaces/agents/agent_config.hpp"
#include "test_support/failures.hpp"

namespace drovanel::agent_errors_test {

// Stored inside a message as JSON text and rebuilt, as the runner does when it replays a task.
std::exception_ptr stored_and_rebuilt(const std::exception_ptr& raised) {
    const std::string stored = model_dump_json(SerializedException::build(raised));
    return model_load_json<SerializedException>(stored).construct_instance();
}

TEST(AgentErrors, ARebuiltCrashKeepsItsClassExitCodeAndMetadata) {
    const json::Json metadata = {
        {"source_command", "claude -p"}, {"error", "NONZERO_EXIT_CODE"}, {"stderr", "x"}};
    struct Row {
        const char* name;
        std::exception_ptr raised;
        const std::type_info& type;
        std::optional<int> exit_code;
    };
    const std::vector<Row> rows = {
        {"client error ended by SIGTERM",
         test::failure_of([] { throw AgentClientError("agent killed", AGENT_EXIT_CODE_FROM_SIGTERM); }),
         typeid(AgentClientError), 143},
        {"transient error with metadata",
         test::failure_of([&] { throw AgentTransientError("overloaded", 1, metadata); }),
         typeid(AgentTransientError), 1},
        {"crash without exit code", test::failure_of([] { throw AgentCrashed("lost", std::nullopt); }),
         typeid(AgentCrashed), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto rebuilt = stored_and_rebuilt(row.raised);
        const auto* crash = exception_cast<AgentCrashed>(rebuilt);
        ASSERT_NE(crash, nullptr);
        EXPECT_EQ(typeid(*crash), row.type);
        EXPECT_EQ(crash->exit_code(), row.exit_code);
        EXPECT_EQ(crash->metadata(), exception_cast<AgentCrashed>(row.raised)->metadata());
        EXPECT_STREQ(crash->what(), exception_cast<AgentCrashed>(row.raised)->what());
        EXPECT_TRUE(crash->was_logged_by_log_exception());
    }
}

TEST(AgentErrors, TheOtherAgentErrorsRebuildAsTheirOwnClass) {
    const auto rebuilt =
        stored_and_rebuilt(test::failure_of([] { throw WaitTimeoutAgentError("still running"); }));
    const auto* error = exception_cast<WaitTimeoutAgentError>(rebuilt);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->what(), "still running");
    EXPECT_EQ(SerializedException::build(rebuilt).exception,
              "drovanel.interfaces.agents.WaitTimeoutAgentError");
}

}  // namespace drovanel::agent_errors_test
