#pragma once

// What the task runner (and the check controller, and the task service for state changes) reports
// about a task: crashes, snapshots, the environment's life, the task's state and check runs.
// Fields listed in required_fields must be given even where null is allowed.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/serialization/serialized_exception.hpp"
#include "interfaces/agents/agent_config.hpp"
#include "interfaces/checks/check.hpp"
#include "interfaces/code_check/check_outputs.hpp"
#include "interfaces/environments/environment_types.hpp"
#include "interfaces/messages/message.hpp"
#include "interfaces/messages/message_mixins.hpp"

namespace drovanel {

// Persistent: stored and published.

// The agent was killed; its full output can be read at the URL, when there is one.
struct KilledAgentRunnerMessage : PersistentRunnerMessage {
    static constexpr std::string_view object_type = "KilledAgentRunnerMessage";
    static constexpr std::string_view required_fields[] = {"full_output_url"};
    std::optional<std::string> full_output_url;
    void validate() const;
    bool operator==(const KilledAgentRunnerMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(KilledAgentRunnerMessage, (PersistentRunnerMessage), (full_output_url))

// The agent failed; may come before or after the current request completed.
struct AgentCrashedRunnerMessage : PersistentRunnerMessage, ErrorMessage {
    static constexpr std::string_view object_type = "AgentCrashedRunnerMessage";
    static constexpr std::string_view required_fields[] = {"exit_code", "full_output_url", "error"};
    std::optional<int> exit_code;
    std::optional<std::string> full_output_url;
    SerializedException error;
    void validate() const;
    bool operator==(const AgentCrashedRunnerMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(AgentCrashedRunnerMessage, (PersistentRunnerMessage, ErrorMessage),
                      (exit_code, full_output_url, error))

struct EnvironmentCrashedRunnerMessage : PersistentRunnerMessage, ErrorMessage {
    static constexpr std::string_view object_type = "EnvironmentCrashedRunnerMessage";
    static constexpr std::string_view required_fields[] = {"error", "full_output_url"};
    SerializedException error;
    std::optional<std::string> full_output_url;
    void validate() const;
    bool operator==(const EnvironmentCrashedRunnerMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(EnvironmentCrashedRunnerMessage, (PersistentRunnerMessage, ErrorMessage),
                      (error, full_output_url))

// Any other failure of the runner (local sync reports its failures with it too).
struct UnexpectedErrorRunnerMessage : PersistentRunnerMessage, ErrorMessage {
    static constexpr std::string_view object_type = "UnexpectedErrorRunnerMessage";
    static constexpr std::string_view required_fields[] = {"error", "full_output_url"};
    SerializedException error;
    std::optional<std::string> full_output_url;
    void validate() const;
    bool operator==(const UnexpectedErrorRunnerMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(UnexpectedErrorRunnerMessage, (PersistentRunnerMessage, ErrorMessage),
                      (error, full_output_url))

// The turn of that user message closed: the snapshot taken, or null when none was.
struct AgentSnapshotRunnerMessage : PersistentRunnerMessage {
    static constexpr std::string_view object_type = "AgentSnapshotRunnerMessage";
    static constexpr std::string_view required_fields[] = {"image", "for_user_message_id"};
    std::optional<ImageTypes> image;
    std::optional<AgentMessageID> for_user_message_id;
    bool is_settled = true;
    std::optional<SerializedException> error;
    bool operator==(const AgentSnapshotRunnerMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(AgentSnapshotRunnerMessage, (PersistentRunnerMessage),
                      (image, for_user_message_id, is_settled, error))

// A snapshot of the environment was begun after that user message.
struct StartedAgentSnapshotRunnerMessage : PersistentRunnerMessage {
    static constexpr std::string_view object_type = "StartedAgentSnapshotRunnerMessage";
    static constexpr std::string_view required_fields[] = {"for_user_message_id"};
    AgentMessageID for_user_message_id;
    bool operator==(const StartedAgentSnapshotRunnerMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(StartedAgentSnapshotRunnerMessage, (PersistentRunnerMessage), (for_user_message_id))

struct AgentSnapshotFailureRunnerMessage : PersistentRunnerMessage {
    static constexpr std::string_view object_type = "AgentSnapshotFailureRunnerMessage";
    static constexpr std::string_view required_fields[] = {"for_user_message_id", "failure_reason"};
    std::optional<AgentMessageID> for_user_message_id;
    bool is_settled = true;
    std::optional<SerializedException> failure_reason;
    bool operator==(const AgentSnapshotFailureRunnerMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(AgentSnapshotFailureRunnerMessage, (PersistentRunnerMessage),
                      (for_user_message_id, is_settled, failure_reason))

// Asks the agent to resume its answer to that chat message, cut off by a restart. Agents treat it
// like a chat input.
struct ResumeAgentResponseRunnerMessage : PersistentRunnerMessage {
    static constexpr std::string_view object_type = "ResumeAgentResponseRunnerMessage";
    static constexpr std::string_view required_fields[] = {"for_user_message_id"};
    AgentMessageID for_user_message_id;
    std::optional<SerializedException> error;
    std::optional<LLMModel> model_name;  // the model to resume with
    bool operator==(const ResumeAgentResponseRunnerMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(ResumeAgentResponseRunnerMessage, (PersistentRunnerMessage),
                      (for_user_message_id, error, model_name))

// Ephemeral: published only.

// The task's live environment, as its descriptor. The newest one not followed by an
// EnvironmentStoppedRunnerMessage is the task's current environment.
struct EnvironmentCreatedRunnerMessage : EphemeralRunnerMessage {
    static constexpr std::string_view object_type = "EnvironmentCreatedRunnerMessage";
    static constexpr std::string_view required_fields[] = {"environment"};
    EnvironmentTypes environment;
    bool operator==(const EnvironmentCreatedRunnerMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(EnvironmentCreatedRunnerMessage, (EphemeralRunnerMessage), (environment))

struct EnvironmentStoppedRunnerMessage : EphemeralRunnerMessage {
    static constexpr std::string_view object_type = "EnvironmentStoppedRunnerMessage";
    bool operator==(const EnvironmentStoppedRunnerMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(EnvironmentStoppedRunnerMessage, (EphemeralRunnerMessage), ())

// The task runs again after its environment had to restart.
struct EnvironmentRestartedRunnerMessage : EphemeralRunnerMessage {
    static constexpr std::string_view object_type = "EnvironmentRestartedRunnerMessage";
    static constexpr std::string_view required_fields[] = {"error", "message"};
    std::optional<SerializedException> error;
    std::string message;
    bool operator==(const EnvironmentRestartedRunnerMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(EnvironmentRestartedRunnerMessage, (EphemeralRunnerMessage), (error, message))

struct TaskStatusRunnerMessage : EphemeralRunnerMessage {
    static constexpr std::string_view object_type = "TaskStatusRunnerMessage";
    static constexpr std::string_view required_fields[] = {"outcome"};
    TaskState outcome = TaskState::QUEUED;
    bool operator==(const TaskStatusRunnerMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(TaskStatusRunnerMessage, (EphemeralRunnerMessage), (outcome))

struct WarningRunnerMessage : EphemeralRunnerMessage, WarningMessage {
    static constexpr std::string_view object_type = "WarningRunnerMessage";
    bool operator==(const WarningRunnerMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(WarningRunnerMessage, (EphemeralRunnerMessage, WarningMessage), ())

// A check run began for that user message's turn, on that snapshot.
struct CheckLaunchedRunnerMessage : EphemeralRunnerMessage {
    static constexpr std::string_view object_type = "CheckLaunchedRunnerMessage";
    static constexpr std::string_view required_fields[] = {"user_message_id", "check", "run_id", "snapshot"};
    AgentMessageID user_message_id;
    Check check;
    RunID run_id;
    std::optional<ImageTypes> snapshot;
    bool operator==(const CheckLaunchedRunnerMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(CheckLaunchedRunnerMessage, (EphemeralRunnerMessage),
                      (user_message_id, check, run_id, snapshot))

struct CheckFinishedRunnerMessage : EphemeralRunnerMessage {
    static constexpr std::string_view object_type = "CheckFinishedRunnerMessage";
    static constexpr std::string_view required_fields[] = {
        "user_message_id", "check", "run_id", "exit_code", "finished_reason", "archival_reason"};
    AgentMessageID user_message_id;
    Check check;
    RunID run_id;
    std::optional<int> exit_code;
    CheckFinishedReason finished_reason = CheckFinishedReason::FINISHED;
    std::string archival_reason;
    bool operator==(const CheckFinishedRunnerMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(CheckFinishedRunnerMessage, (EphemeralRunnerMessage),
                      (user_message_id, check, run_id, exit_code, finished_reason, archival_reason))

// Outputs a check run produced.
struct CheckOutputRunnerMessage : EphemeralRunnerMessage {
    static constexpr std::string_view object_type = "CheckOutputRunnerMessage";
    static constexpr std::string_view required_fields[] = {"user_message_id", "check_name", "run_id",
                                                           "output_entries"};
    AgentMessageID user_message_id;
    std::string check_name;
    RunID run_id;
    std::vector<CheckOutputTypes> output_entries;
    bool operator==(const CheckOutputRunnerMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(CheckOutputRunnerMessage, (EphemeralRunnerMessage),
                      (user_message_id, check_name, run_id, output_entries))

// The checks that apply to that user message's turn.
struct ChecksDefinedRunnerMessage : EphemeralRunnerMessage {
    static constexpr std::string_view object_type = "ChecksDefinedRunnerMessage";
    static constexpr std::string_view required_fields[] = {"user_message_id", "check_by_name"};
    AgentMessageID user_message_id;
    std::map<std::string, Check> check_by_name;
    bool operator==(const ChecksDefinedRunnerMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(ChecksDefinedRunnerMessage, (EphemeralRunnerMessage), (user_message_id, check_by_name))

}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::KilledAgentRunnerMessage);
DROVANEL_DECLARE_JSON(drovanel::AgentCrashedRunnerMessage);
DROVANEL_DECLARE_JSON(drovanel::EnvironmentCrashedRunnerMessage);
DROVANEL_DECLARE_JSON(drovanel::UnexpectedErrorRunnerMessage);
DROVANEL_DECLARE_JSON(drovanel::AgentSnapshotRunnerMessage);
DROVANEL_DECLARE_JSON(drovanel::StartedAgentSnapshotRunnerMessage);
DROVANEL_DECLARE_JSON(drovanel::AgentSnapshotFailureRunnerMessage);
DROVANEL_DECLARE_JSON(drovanel::ResumeAgentResponseRunnerMessage);
DROVANEL_DECLARE_JSON(drovanel::EnvironmentCreatedRunnerMessage);
DROVANEL_DECLARE_JSON(drovanel::EnvironmentStoppedRunnerMessage);
DROVANEL_DECLARE_JSON(drovanel::EnvironmentRestartedRunnerMessage);
DROVANEL_DECLARE_JSON(drovanel::TaskStatusRunnerMessage);
DROVANEL_DECLARE_JSON(drovanel::WarningRunnerMessage);
DROVANEL_DECLARE_JSON(drovanel::CheckLaunchedRunnerMessage);
DROVANEL_DECLARE_JSON(drovanel::CheckFinishedRunnerMessage);
DROVANEL_DECLARE_JSON(drovanel::CheckOutputRunnerMessage);
DROVANEL_DECLARE_JSON(drovanel::ChecksDefinedRunnerMessage);
