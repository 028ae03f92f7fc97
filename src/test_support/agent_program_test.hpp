#pragma once

// What the tests of a process manager over a real agent program stand on: the suite's container of
// the agents image (AgentContainerTest), whose /code holds one commit on `main` and is on the `task`
// branch, the model stand-in in it,
// an agent that lends only its request lifecycle and output queue, the manager's fields over them,
// and the waits for a request's completion and for the stand-in's requests. The test's fixture
// makes its manager in its own SetUp, after this one's, and drops it first in TearDown.
//
//   class ManagerWithProgram : public test::AgentProgramTest {
//     protected:
//       ManagerWithProgram() : AgentProgramTest({.run_limit = std::chrono::seconds(60)}) {}
//       void SetUp() override {
//           AgentProgramTest::SetUp();
//           if (IsSkipped() || HasFatalFailure()) return;
//           manager_ = std::make_unique<MyProcessManager>(manager_fields());
//       }
//   };

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents/common/agent_process_manager.hpp"
#include "agents/common/shared_secrets.hpp"
#include "agents/common/state_files.hpp"
#include "agents/wrapper/default_agent_wrapper.hpp"
#include "interfaces/messages/agent_messages.hpp"
#include "interfaces/messages/user_messages.hpp"
#include "test_support/agent_container_test.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_test_environment.hpp"
#include "test_support/messages.hpp"
#include "test_support/model_stand_in.hpp"

namespace drovanel::test {

// Only the request lifecycle and the output queue of an agent.
class LifecycleAgent : public DefaultAgentWrapper {
  public:
    using DefaultAgentWrapper::DefaultAgentWrapper;
    int wait(double /*timeout_seconds*/) override { return 0; }
    Queue<AnyMessage>& queue() { return output_message_queue(); }
};

struct Completion {
    // One line per message up to and with the completion of the request.
    std::vector<std::string> described;
    // The completion as JSON text.
    std::string completion;
    bool is_failure = false;
};

struct AgentProgramTestOptions {
    // The tests' control plane at /telvo (its telvo-cli.sh as an MCP server).
    bool with_control_plane = false;
    // The longest a request's run or the stand-in's requests are waited for.
    std::chrono::seconds run_limit{60};
    // The program's progress notes on standard error, not counted among a request's messages.
    bool is_skipping_stderr = false;
};

class AgentProgramTest : public AgentContainerTest {
  protected:
    explicit AgentProgramTest(AgentProgramTestOptions options)
        : AgentContainerTest({.with_control_plane = options.with_control_plane,
                              .is_agents_image = true,
                              .is_shared_by_suite = true}),
          options_(options) {}

    void SetUp() override {
        AgentContainerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        commit_base("echo base > base.txt", "task");
        stand_in_.emplace(container_->container_id());
        agent_ = std::make_unique<LifecycleAgent>(DefaultAgentWrapperFields{.environment = environment(),
                                                                            .task_id = task_id_,
                                                                            .source_branch = "main",
                                                                            .task_branch = "task"});
    }
    void TearDown() override {
        agent_.reset();
        stand_in_.reset();
        AgentContainerTest::TearDown();
    }

    // What the manager is made of: the agent's lifecycle and queue, the secrets, the branches.
    AgentProcessManagerFields manager_fields() {
        return {.environment = environment(),
                .task_id = task_id_,
                .secrets = secrets_,
                .output_queue = agent_->queue(),
                .system_prompt = "Answer briefly.",
                .source_branch = "main",
                .task_branch = "task",
                .handle_user_message = [this](const AnyMessage& message, const std::function<void()>& body) {
                    agent_->handle_user_message(message, body);
                }};
    }

    // The messages up to the completion of `request`; those of another request's completion that
    // arrive first are kept for its own wait.
    Completion until_completion(const AnyMessage& request) {
        if (const auto found = finished_.find(request.base().message_id.str()); found != finished_.end()) {
            return found->second;
        }
        Completion result;
        const auto deadline = std::chrono::steady_clock::now() + options_.run_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::optional<AnyMessage> message = agent_->queue().get(std::chrono::seconds(1));
            if (!message || (options_.is_skipping_stderr && message->holds<StreamingStderrAgentMessage>())) {
                continue;
            }
            result.described.push_back(describe(*message));
            const auto* success = message->get_if<RequestSuccessAgentMessage>();
            const auto* failure = message->get_if<RequestFailureAgentMessage>();
            const auto* stopped = message->get_if<RequestStoppedAgentMessage>();
            const AgentMessageID* id = success != nullptr   ? &success->request_id
                                       : failure != nullptr ? &failure->request_id
                                       : stopped != nullptr ? &stopped->request_id
                                                            : nullptr;
            if (id == nullptr) continue;
            result.completion = message->dump({}).dump();
            result.is_failure = failure != nullptr;
            if (*id != request.base().message_id) {
                finished_[id->str()] = Completion{.described = {result.described.back()},
                                                  .completion = result.completion,
                                                  .is_failure = result.is_failure};
                continue;
            }
            return result;
        }
        ADD_FAILURE() << "no completion of " << request.base().message_id.str() << " after "
                      << ::testing::PrintToString(result.described);
        return result;
    }

    void wait_for_requests(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + options_.run_limit;
        while (stand_in_->requests().size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_GE(stand_in_->requests().size(), count);
    }

    std::string request_body(std::size_t index) { return stand_in_->requests().at(index)["body"].dump(); }

    std::optional<std::string> state(std::string_view name) {
        return get_state_file_contents(environment(), name);
    }

    AgentProgramTestOptions options_;
    std::optional<ModelStandIn> stand_in_;
    std::shared_ptr<SharedSecrets> secrets_ = std::make_shared<SharedSecrets>();
    TaskID task_id_;
    std::unique_ptr<LifecycleAgent> agent_;
    // Completions that arrived while waiting for another request's.
    std::map<std::string, Completion> finished_;
};

}  // namespace drovanel::test
