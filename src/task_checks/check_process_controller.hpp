#pragma once

// Every check run of one task while the task's run loop runs in one environment. The loop makes a
// controller per run, runs inside its `start` scope and calls it at fixed moments: once first for
// turns left pending, before each chat message goes to the agent, when a turn settles (to define
// its checks), when the agent's turn has finished (to launch them), and for each check control
// message. The controller restores the published check state after a restart (a fork copies its
// parent's check data first), writes each turn's definitions and conversation into the checks
// volume, launches runs by trigger, stops runs that must not overlap the agent's work, and answers
// stop and restart requests. While the setting IS_CHECKS_ENABLED is off it does nothing at all.
//
// Every call but the restore runs on the task's runner thread; the runner waits for the restore
// before it touches definitions, pending turns or control messages.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/secrets/secret.hpp"
#include "core/threads/observable_thread.hpp"
#include "interfaces/environments/environment.hpp"
#include "interfaces/environments/environment_types.hpp"
#include "interfaces/messages/message_unions.hpp"
#include "services/task_service/task_service.hpp"
#include "task_checks/check_data.hpp"
#include "task_checks/check_process.hpp"

namespace drovanel {

// A restart request that cannot be honoured; answered, never raised.
class RestartCheckError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// A turn's checks in the order they were loaded, each with its location (a placeholder run id that
// every launch replaces).
using TurnChecks = std::vector<std::pair<Check, CheckRunOutputLocation>>;
// The snapshot taken when each chat message's turn completed.
using SnapshotByMessageID = std::map<AgentMessageID, ImageTypes>;
using SecretsByName = std::map<std::string, Secret>;

class CheckProcessController {
  public:
    CheckProcessController(InfoFromDrovanelForChecks checks_info, std::shared_ptr<Environment> environment,
                           ServiceCollectionForTask services,
                           std::string root_data_path = std::string(AGENT_DATA_PATH));
    ~CheckProcessController();
    CheckProcessController(const CheckProcessController&) = delete;
    CheckProcessController& operator=(const CheckProcessController&) = delete;

    // Runs `body` (given the controller) with the restore under way on the thread "_restore_checks";
    // afterwards every tracked run is abandoned and the restore waited for, however the body ends.
    template <class Body>
    decltype(auto) start(const SnapshotByMessageID& snapshot_by_user_input_message_id,
                         const std::optional<TaskID>& parent_task_id, Body&& body);

    // Runs the turns marked pending again; returns at once when there are none.
    void run_pending_checks(const SnapshotByMessageID& snapshot_by_user_input_message_id,
                            bool is_next_message_in_progress, const SecretsByName& secrets);
    // Stops (INTERRUPTED) the runs that would overlap the agent's next request.
    void on_persistent_user_message();
    // Writes the turn's conversation and definitions and publishes them; empty when checks are off.
    TurnChecks define_checks_for_turn(const AgentMessageID& current_user_message_id,
                                      const std::vector<AnyMessage>& persistent_message_history);
    // Launches the turn's FILE_CHANGE checks, and its AGENT_MESSAGE ones once the agent's turn has
    // finished. MANUAL checks run only when restarted.
    void run_checks_for_turn(const TurnChecks& checks, bool is_agent_turn_finished,
                             bool is_next_message_in_progress, const std::optional<ImageTypes>& snapshot,
                             const SecretsByName& secrets);
    // A StopCheckUserMessage or RestartCheckUserMessage, answered with an
    // EphemeralRequestCompleteAgentMessage (carrying the refusal, if any).
    void handle_message(const AnyMessage& message, const SecretsByName& secrets,
                        const SnapshotByMessageID& snapshot_by_user_input_message_id);

    // The runs launched and not stopped, restarted or interrupted since, by run id.
    const std::map<RunID, std::unique_ptr<CheckProcess>>& tracked_runs() const { return runs_; }

  private:
    void begin(const SnapshotByMessageID& snapshot_by_user_input_message_id,
               const std::optional<TaskID>& parent_task_id);
    void end() noexcept;
    void restore(const SnapshotByMessageID& snapshot_by_user_input_message_id,
                 const std::optional<TaskID>& parent_task_id);
    void wait_for_restore();
    void launch(const Check& check, const CheckRunOutputLocation& location,
                const std::optional<ImageTypes>& snapshot, const SecretsByName& secrets);
    void launch_for_trigger(const TurnChecks& checks, CheckTrigger trigger, bool is_next_message_in_progress,
                            const std::optional<ImageTypes>& snapshot, const SecretsByName& secrets);
    void restart(const RestartCheckUserMessage& message, const SecretsByName& secrets,
                 const SnapshotByMessageID& snapshot_by_user_input_message_id);
    void publish(const std::vector<AnyMessage>& messages);
    CheckRunServices run_services() const;
    bool is_enabled() const;
    std::string task_folder() const;
    // The user message folders that hold a definitions file.
    std::vector<std::string> definition_folders() const;
    // The checks stored in a message folder's checks.json, in its order; absent when there is none.
    std::optional<std::vector<Check>> load_definitions(const std::string& message_folder) const;
    CheckRunOutputLocation location(const AgentMessageID& user_message_id,
                                    const std::string& check_name) const;

    const InfoFromDrovanelForChecks checks_info_;
    const std::shared_ptr<Environment> environment_;
    const ServiceCollectionForTask services_;
    const std::string root_data_path_;

    std::map<RunID, std::unique_ptr<CheckProcess>> runs_;
    std::shared_ptr<ObservableThread> restore_thread_;
};

template <class Body>
decltype(auto) CheckProcessController::start(const SnapshotByMessageID& snapshot_by_user_input_message_id,
                                             const std::optional<TaskID>& parent_task_id, Body&& body) {
    struct Ending {
        CheckProcessController& controller;
        ~Ending() { controller.end(); }
    };
    begin(snapshot_by_user_input_message_id, parent_task_id);
    const Ending ending{*this};
    return body(*this);
}

}  // namespace drovanel
