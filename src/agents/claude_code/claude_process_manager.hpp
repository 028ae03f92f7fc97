#pragma once

// Runs Claude Code for the agent: one `claude` process per request, started in the task's
// environment and read on a message thread, so that pushing a request returns at once. It picks the
// session a run resumes (rolling back to the last valid one when the current one is broken), hands
// over attachments and the combined system prompt, turns a compaction into a `/compact` run,
// interrupts a run without leaving its session log unusable, and stops within a time budget.
//
//   ClaudeProcessManager manager({.environment = env, ..., .handle_user_message = lifecycle});
//   manager.process_input_message(chat);     // IllegalOperationError while a request runs
//   manager.interrupt_current_message(interrupt);
//   manager.stop(30.0);

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/agent_process_manager.hpp"
#include "agents/common/state_files.hpp"
#include "core/threads/events.hpp"
#include "interfaces/messages/message_unions.hpp"

namespace drovanel {

// The last session id found valid before a run: where a broken session rolls back to.
inline constexpr std::string_view VALIDATED_SESSION_ID_STATE_FILE = "validated_session_id";
inline constexpr std::string_view kRollBackWarning =
    "Rolling back to the last valid session id - this means your last user message may not be in the "
    "agent context";

class ClaudeProcessManager : public AgentProcessManager {
  public:
    explicit ClaudeProcessManager(AgentProcessManagerFields fields);
    // Ends a run still going and waits for the message thread.
    ~ClaudeProcessManager() override;
    ClaudeProcessManager(const ClaudeProcessManager&) = delete;
    ClaudeProcessManager& operator=(const ClaudeProcessManager&) = delete;

  protected:
    // A chat or a command, or a compaction of the session as a `/compact` run.
    std::function<void()> prepare_request(const AnyMessage& message, bool is_compacting) override;
    // Waits for the process, then for its session id to be written and valid.
    void check_interrupt_is_safe() override;
    // Repairs the session log the interrupted run left, when it is valid.
    void repair_session_after_interrupt(bool was_running) override;

  private:
    void process_single_message(const AnyMessage& message, const std::shared_ptr<Event>& session_written);
    void process_compact_message_on_thread(const std::shared_ptr<Event>& session_written);
    std::vector<std::string> copy_attachments(const AnyMessage& message);
    // The session id a run resumes, with the roll-back warning when the current one is broken.
    std::optional<std::string> choose_session_id();
    std::shared_ptr<Event> session_id_written() const;
    std::string state_file(std::string_view name) const;

    // The session ids and the usage state, kept in memory between runs as well as in their files.
    AgentFiles files_{environment_};

    // A new one per request: set once the run's session id is stored.
    std::shared_ptr<Event> session_id_written_ = std::make_shared<Event>();
};

}  // namespace drovanel
