#pragma once

// Pieces of the tests that run whole tasks on the test engine over each database backend: the
// fixture (engine check, database, the tests' control plane, a container prefix of the test's own and
// the clean-up of what the runs left), the user's services pointed at the model stand-in, and what a
// run stored.
//
//   class Fixture : public test::EngineRunTest {
//       Task task_row(const TaskID& id) override { ... }   // as the test reads its tasks
//   };
//   ASSERT_TRUE(wait_for(task_id, [&] { return state_of(task_id).environment_id.has_value(); }));

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "database/models/records.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/config_service/config_service.hpp"
#include "test_support/control_plane.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/wait.hpp"

namespace drovanel::test {

// The engine check of DockerEngineTest for a fixture that derives from another base: fails under
// CI=true without an engine, skips otherwise.
struct EngineCheck : DockerEngineTest {
    void check() { DockerEngineTest::SetUp(); }
    void TestBody() override {}
};

// Removes the containers and images whose names start with `prefix` (the runs' CONTAINER_PREFIX).
void remove_docker_leftovers(const std::string& prefix);

// The standard output of `script`, run by the container's user.
std::string run_in_container(const std::string& container, const std::string& script);

class EngineRunTest : public DatabaseTest {
  protected:
    static void SetUpTestSuite() { prepare_task_image_suite(); }

    void SetUp() override {
        engine_.check();
        if (IsSkipped() || HasFatalFailure()) return;
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        use_test_control_plane();
        prefix_ = unique_docker_name("drovanel-e2e");
    }

    void TearDown() override {
        if (!prefix_.empty()) remove_docker_leftovers(prefix_);
        DatabaseTest::TearDown();
    }

    // The task as stored now.
    virtual Task task_row(const TaskID& task_id) = 0;

    AgentTaskStateV1 state_of(const TaskID& task_id) {
        const Task task = task_row(task_id);
        return task.current_state ? std::get<AgentTaskStateV1>(*task.current_state) : AgentTaskStateV1{};
    }

    // Whether `condition` held before the task ended otherwise (a failed task fails the wait at once).
    bool wait_for(const TaskID& task_id, const std::function<bool()>& condition) {
        bool is_failed = false;
        const bool held = wait_until(
            [&] {
                if (condition()) return true;
                is_failed = task_row(task_id).outcome == TaskState::FAILED;
                return is_failed;
            },
            // Generous: a run's set-up on a loaded two-core machine has taken over three minutes.
            std::chrono::seconds(300));
        return held && !is_failed;
    }

    // The task's container once the model stand-in in it was asked for `text`; nothing when the task
    // failed first or the wait ran out.
    std::optional<std::string> wait_for_model_request(const TaskID& task_id, const std::string& text) {
        std::string container;
        const bool is_asked = wait_for(task_id, [&] {
            const std::optional<std::string> environment = state_of(task_id).environment_id;
            if (!environment) return false;
            container = *environment;
            return run_in_container(container, "cat " + std::string(kClaudeCodeProxyFolder) +
                                                   "/requests.jsonl 2>/dev/null")
                       .find(text) != std::string::npos;
        });
        if (!is_asked) return std::nullopt;
        return container;
    }

    // The runs' CONTAINER_PREFIX: their containers and images are removed after the test.
    std::string prefix_;

  private:
    EngineCheck engine_;
};

// Claude Code in the integration-test mode against the control plane's model stand-in: an API key
// and the variables that keep it off every other address, as the user's credentials and secrets.
void use_model_stand_in_for_claude_code(ConfigService& config_service);

template <class T>
std::vector<T> all_of(const std::vector<AnyMessage>& messages) {
    std::vector<T> result;
    for (const AnyMessage& message : messages) {
        if (const T* value = message.get_if<T>()) result.push_back(*value);
    }
    return result;
}

// The text blocks of the agent's responses, in order.
inline std::vector<std::string> response_texts(const std::vector<AnyMessage>& messages) {
    std::vector<std::string> texts;
    for (const auto& response : all_of<ResponseBlockAgentMessage>(messages)) {
        for (const auto& block : response.content) {
            if (const auto* text = std::get_if<TextBlock>(&block)) texts.push_back(text->text);
        }
    }
    return texts;
}

}  // namespace drovanel::test
