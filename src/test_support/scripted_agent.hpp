#pragma once

// An agent whose behaviour a test sets, for tests of what drives agents (the task run loop). The
// test keeps the shared ScriptedAgentControl; the loop owns the ScriptedAgent over it.
//
// By default every request (a persistent user message other than feedback) is answered at once
// with a started message, one response block and a success; a stop ends the agent with exit code 5
// and terminate with 143. A test can hold requests and answer them later, emit any message, make
// the agent exit with any code, or make it ignore stop and terminate.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/threads/events.hpp"
#include "core/utils/readiness_descriptor.hpp"
#include "interfaces/agent_interface/agent.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel::test {

struct ScriptedAgentControl;

// The scripted agent's output_ready: set while it has output to pop or an exit code.
class ScriptedOutputReady final : public ReadOnlyEvent {
  public:
    explicit ScriptedOutputReady(const ScriptedAgentControl& control) : control_(control) {}
    bool is_set() const override;
    void add_wait_descriptors(std::vector<int>& descriptors) const override;

  private:
    const ScriptedAgentControl& control_;
};

struct ScriptedAgentControl {
    // Requests stay in flight until `complete_held` answers them.
    bool is_holding_requests = false;
    // Stop and terminate change nothing; `wait` then runs out of time.
    bool is_ignoring_stop = false;
    // What `wait` reports while the agent has not exited (absent: WaitTimeoutAgentError).
    std::optional<int> exit_code_on_wait;
    // Busy time of each answered request (a fixed amount of the agent's own work).
    std::chrono::microseconds work{0};
    // More messages emitted for each answered request, after the response block.
    std::function<std::vector<AnyMessage>(const AnyMessage& request)> extra_output;

    // Everything pushed, in order.
    std::vector<AnyMessage> pushed() const {
        const std::lock_guard lock(mutex);
        return pushed_messages;
    }
    // The requests pushed and not yet answered, oldest first.
    std::vector<AnyMessage> held() const {
        const std::lock_guard lock(mutex);
        return held_requests;
    }
    void emit(std::vector<AnyMessage> messages) {
        const std::lock_guard lock(mutex);
        for (auto& message : messages) output.push_back(std::move(message));
        mark_ready();
    }
    // Answers the oldest held request with a success.
    void complete_held() {
        const std::lock_guard lock(mutex);
        if (held_requests.empty()) return;
        const AnyMessage request = held_requests.front();
        held_requests.erase(held_requests.begin());
        answer(request);
        mark_ready();
    }
    // The agent ends with `code`: poll reports it.
    void exit(int code) {
        const std::lock_guard lock(mutex);
        exit_code = code;
        mark_ready();
    }
    bool is_started() const {
        const std::lock_guard lock(mutex);
        return has_started;
    }
    int terminate_calls() const {
        const std::lock_guard lock(mutex);
        return terminations;
    }
    // How often the run loop has polled: one per pass, so a test can wait for passes to go by.
    int poll_calls() const {
        const std::lock_guard lock(mutex);
        return polls;
    }

    // The agent's side; the lock is held.
    void answer(const AnyMessage& request) {
        if (work.count() > 0) std::this_thread::sleep_for(work);
        ResponseBlockAgentMessage block;
        block.assistant_message_id = AssistantMessageID("msg_" + request.base().message_id.str());
        block.content.push_back(TextBlock{.text = "answer"});
        output.push_back(block);
        if (extra_output) {
            for (auto& message : extra_output(request)) output.push_back(std::move(message));
        }
        RequestSuccessAgentMessage success;
        success.request_id = request.base().message_id;
        output.push_back(success);
    }
    // After every change of the output or the exit code; the lock is held.
    bool is_ready() const { return !output.empty() || exit_code.has_value(); }
    void mark_ready() { readiness.mark(is_ready()); }

    mutable std::mutex mutex;
    std::vector<AnyMessage> pushed_messages;
    std::vector<AnyMessage> held_requests;
    std::vector<AnyMessage> output;
    std::optional<int> exit_code;
    bool has_started = false;
    int terminations = 0;
    int polls = 0;
    mutable ReadinessDescriptor readiness;
    ScriptedOutputReady output_ready{*this};
};

inline bool ScriptedOutputReady::is_set() const {
    const std::lock_guard lock(control_.mutex);
    return control_.is_ready();
}

inline void ScriptedOutputReady::add_wait_descriptors(std::vector<int>& descriptors) const {
    const std::lock_guard lock(control_.mutex);
    descriptors.push_back(control_.readiness.get(control_.is_ready()));
}

class ScriptedAgent final : public Agent {
  public:
    explicit ScriptedAgent(std::shared_ptr<ScriptedAgentControl> control) : control_(std::move(control)) {}

    std::vector<AnyMessage> pop_messages() override {
        const std::lock_guard lock(control_->mutex);
        std::vector<AnyMessage> messages;
        messages.swap(control_->output);
        control_->mark_ready();
        return messages;
    }

    const ReadOnlyEvent& output_ready() const override { return control_->output_ready; }

    void push_message(const AnyMessage& message) override {
        ScriptedAgentControl& control = *control_;
        const std::lock_guard lock(control.mutex);
        control.pushed_messages.push_back(message);
        if (message.holds<StopAgentUserMessage>()) {
            if (!control.is_ignoring_stop && !control.exit_code) {
                control.exit_code = AGENT_EXIT_CODE_CLEAN_SHUTDOWN_ON_INTERRUPT;
            }
            control.mark_ready();
            return;
        }
        if (!is_member_of<PersistentUserMessageUnion>(message) ||
            message.holds<MessageFeedbackUserMessage>()) {
            return;
        }
        RequestStartedAgentMessage started;
        started.request_id = message.base().message_id;
        control.output.push_back(started);
        if (control.is_holding_requests) {
            control.held_requests.push_back(message);
        } else {
            control.answer(message);
        }
        control.mark_ready();
    }

    void terminate(double /*force_kill_seconds*/) override {
        const std::lock_guard lock(control_->mutex);
        ++control_->terminations;
        if (!control_->is_ignoring_stop && !control_->exit_code)
            control_->exit_code = AGENT_EXIT_CODE_FROM_SIGTERM;
        control_->mark_ready();
    }

    std::optional<int> poll() override {
        const std::lock_guard lock(control_->mutex);
        ++control_->polls;
        return control_->exit_code;
    }

    int wait(double /*timeout_seconds*/) override {
        const std::lock_guard lock(control_->mutex);
        if (control_->exit_code) return *control_->exit_code;
        if (control_->exit_code_on_wait) return *control_->exit_code_on_wait;
        throw WaitTimeoutAgentError("The scripted agent is still running");
    }

    void start(const std::map<std::string, Secret>& /*secrets*/,
               std::function<std::optional<AnthropicCredentials>()> /*get_anthropic_credentials*/) override {
        const std::lock_guard lock(control_->mutex);
        control_->has_started = true;
    }

  private:
    std::shared_ptr<ScriptedAgentControl> control_;
};

}  // namespace drovanel::test
