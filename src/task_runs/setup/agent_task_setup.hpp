#pragma once

// What an agent task does before its agent starts, every step safe to repeat from the stored state:
//
//   auto [state, project] = load_initial_task_state(services, task);
//   message_queue_context(task, state, services, group, [&](MessageQueueSetup& queue) {
//       // child group "run_agent_v1_<task id>"
//       branch_prediction_context(task, state, initial, project, services, settings, child, [&](auto& p) {
//           environment_setup_context(project, task, inputs, state, services, secrets, child,
//                                     [&](Environment& environment, AgentTaskStateV1& state) {
//               state = finalize_git_setup(task, state, environment, fork, p, initial, project, inputs,
//                                          services);
//               ...the run loop...
//           });
//       });
//   });
//
// Leaving a scope undoes what it set up: the subscription ends, the title thread is cancelled and
// joined, the environment is closed (or destroyed when no stored state names it).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/analytics/consent.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/models/model.hpp"
#include "core/threads/events.hpp"
#include "core/threads/observable_thread.hpp"
#include "database/models/records.hpp"
#include "interfaces/environments/environment.hpp"
#include "interfaces/environments/provider.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/task_service/task_service.hpp"
#include "task_runs/prediction/title_and_branch.hpp"

namespace drovanel {

inline constexpr std::string_view kWorkspacePath = "/code";
inline constexpr std::string_view kTelemetryTaskInfoFileName = "telemetry_task_info.json";
inline constexpr std::string_view kControlPlaneRsync = "/telvo/nix_bin/rsync";
inline constexpr std::string_view kControlPlaneGit = "/telvo/nix_bin/git";
inline constexpr std::string_view kUserRepoCopiesFolderName = "user_repo_copies";
// The commit identity inside environments when the user configured no e-mail.
inline constexpr std::string_view kDefaultGitUserName = "Drovanel";
inline constexpr std::string_view kDefaultGitUserEmail = "agent@drovanel.dev";

// The waits and limits of the set-up; tests make them small.
struct SetupLimits {
    Seconds message_poll{1.0};
    Seconds title_wait{10.0};
    Seconds image_warning{300.0};
    Seconds environment_warning{300.0};
    Seconds copy_warning{30.0};
    Seconds copy_limit{300.0};
    // Called each time the wait for the first messages found nothing yet, before it waits.
    std::function<void()> on_queue_wait;
};

// Analytics payload of a failed reuse: the error's text, at most 200 characters.
struct EnvironmentReuseFailedPayload {
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::with_consent("reason", analytics::ConsentLevel::ERROR_REPORTING,
                                "why the earlier environment could not be used"),
    };
    std::string reason;
    bool operator==(const EnvironmentReuseFailedPayload&) const = default;
};
BOOST_DESCRIBE_STRUCT(EnvironmentReuseFailedPayload, (), (reason))
DROVANEL_POSTHOG_PAYLOAD(EnvironmentReuseFailedPayload);

// Logs the warning and publishes it into the task as a WarningRunnerMessage (own transaction).
void post_setup_warning(ServiceCollectionForTask& services, const TaskID& task_id, const std::string& message,
                        const std::exception_ptr& error = nullptr);

// Image builds warn the user through the task.
class SetupTaskSpecificContext final : public TaskSpecificContext {
  public:
    SetupTaskSpecificContext(TaskID task_id, ServiceCollectionForTask& services)
        : task_id_(std::move(task_id)), services_(services) {}
    void emit_warning(const std::string& message) override;

  private:
    TaskID task_id_;
    ServiceCollectionForTask& services_;
};

// The task's stored state (a fresh one when it has none) and its project, read in one transaction.
std::pair<AgentTaskStateV1, Project> load_initial_task_state(ServiceCollectionForTask& services,
                                                             const Task& task);

// Scans of the queue's contents, oldest first; nothing is taken.
// The earliest chat message after this task's newest fork record (any fork record naming another
// child is skipped), or the earliest of all when there is none.
std::optional<ChatInputUserMessage> find_initial_chat_message(const std::vector<AnyMessage>& messages,
                                                              const TaskID& task_id);
// The first fork record whose parent is `parent_task_id`.
std::optional<ForkAgentSystemMessage> find_fork_record(const std::vector<AnyMessage>& messages,
                                                       const TaskID& parent_task_id);
// Takes off the front what was processed (up to and including `last_processed_message_id`), then,
// when a stop request is left, everything up to and including the newest one; returns the persistent
// user messages of the latter, in order. Error "Unable to find last processed message in queue: <id>".
std::vector<AnyMessage> take_requeued_messages(
    TaskMessageQueue& queue, const std::optional<AgentMessageID>& last_processed_message_id);

struct MessageQueueSetup {
    TaskMessageQueue& queue;
    std::vector<AnyMessage> requeued_messages;
    ChatInputUserMessage initial_message;
    std::optional<ForkAgentSystemMessage> fork_record;
};

// Subscribes to the task's user and system messages and waits for the first chat message (and, for
// a forked task, its fork record). The waits end with UserPausedTaskError when `concurrency_group`
// shuts down or a stop request arrives, so that a task without a chat can still be stopped.
void message_queue_context(const Task& task, const AgentTaskStateV1& state,
                           ServiceCollectionForTask& services, ConcurrencyGroup& concurrency_group,
                           const std::function<void(MessageQueueSetup&)>& body,
                           const SetupLimits& limits = {});

// The title thread and where it leaves its one pair; read the holder only after the thread ended.
struct BranchPrediction {
    std::shared_ptr<TitleAndBranchHolder> holder = std::make_shared<TitleAndBranchHolder>();
    // None when title and branch are already stored.
    std::shared_ptr<ObservableThread> thread;
    // Set when the set-up stops waiting, and on leaving the scope; also set by the group's shutdown.
    std::shared_ptr<ShutdownEvent> cancel_event;
};

void branch_prediction_context(const Task& task, const AgentTaskStateV1& state,
                               const ChatInputUserMessage& initial_message, const Project& project,
                               ServiceCollectionForTask& services, const DrovanelSettings& settings,
                               ConcurrencyGroup& concurrency_group,
                               const std::function<void(BranchPrediction&)>& body);

// Reuses the task's environment or makes a new one (the image ensured first), copies the repository
// into a new one, and gives the body the environment and the updated state.
void environment_setup_context(const Project& project, const Task& task, const AgentTaskInputsV1& inputs,
                               AgentTaskStateV1 state, ServiceCollectionForTask& services,
                               const SecretsByName& secrets, ConcurrencyGroup& concurrency_group,
                               const std::function<void(Environment&, AgentTaskStateV1&)>& body,
                               const SetupLimits& limits = {});

// The git identity, the task branch (created in the user's repository at `git_hash` and checked out
// in the environment) and the telemetry file. Returns the updated state.
AgentTaskStateV1 finalize_git_setup(const Task& task, AgentTaskStateV1 state, Environment& environment,
                                    const std::optional<ForkAgentSystemMessage>& fork_record,
                                    BranchPrediction& prediction, const ChatInputUserMessage& initial_message,
                                    const Project& project, const AgentTaskInputsV1& inputs,
                                    ServiceCollectionForTask& services, const SetupLimits& limits = {});

// Copies the user's repository (its git folder over rsync and ssh) into the environment's
// workspace, with the exported uncommitted changes of `keep_changes_task_id` when given.
void hard_overwrite_full_agent_workspace(Environment& environment,
                                         const std::filesystem::path& user_repo_path, const TaskID& task_id,
                                         ServiceCollectionForTask& services,
                                         const std::optional<TaskID>& keep_changes_task_id,
                                         const SetupLimits& limits = {});

// The path part of the project's "file://" URL. ValueError for another URL.
std::filesystem::path project_repo_path(const Project& project);

namespace setup_detail {

// "300.0" for 300, "0.5" for 0.5: how the image and environment warnings print their limit.
std::string float_seconds_text(Seconds seconds);
// How the copy warnings print theirs: "30", "0.5".
std::string plain_seconds_text(Seconds seconds);
// The ssh command rsync runs (`-e`): the packaged client quoted, and the port.
std::string rsync_ssh_command(const std::filesystem::path& data_folder, int port);
// user@host:/code/.git/ with an IPv6 host in brackets.
std::string rsync_destination(const std::string& user, const std::string& host, std::string_view path);
// The telemetry file's JSON for the task: credential fields empty.
std::string telemetry_task_info_json(const Task& task, const Project& project);

}  // namespace setup_detail

}  // namespace drovanel
