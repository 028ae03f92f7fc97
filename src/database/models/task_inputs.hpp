#pragma once

// What a task is asked to do (its inputs) and what it saves so that it can resume after a restart
// (its state). The class of the input is the kind of task. Inputs are versioned: a new shape gets a
// new class with the next version number, so stored tasks stay readable and restartable.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "database/models/duration.hpp"
#include "interfaces/agents/agent_config.hpp"
#include "interfaces/environments/environment_types.hpp"

namespace drovanel {

// Base of the task inputs; never one of its own.
struct TaskInputs {
    bool operator==(const TaskInputs&) const = default;
};
BOOST_DESCRIBE_STRUCT(TaskInputs, (), ())

// A coding agent's task: which agent, in which image and environment, from which commit.
struct AgentTaskInputsV1 : TaskInputs {
    static constexpr std::string_view object_type = "AgentTaskInputsV1";
    static constexpr std::string_view required_fields[] = {"agent_config", "image_config", "git_hash",
                                                           "initial_branch", "is_git_state_clean"};
    AgentConfigTypes agent_config;
    ImageConfigTypes image_config;
    std::optional<EnvironmentConfigTypes> environment_config;
    // Names of the secrets the agent may see; absent means all of the user's secrets.
    std::optional<std::vector<std::string>> available_secrets;
    std::string git_hash;
    std::string initial_branch;
    bool is_git_state_clean = false;
    std::optional<std::string> system_prompt;
    bool operator==(const AgentTaskInputsV1&) const = default;
};
BOOST_DESCRIBE_STRUCT(AgentTaskInputsV1, (TaskInputs),
                      (agent_config, image_config, environment_config, available_secrets, git_hash,
                       initial_branch, is_git_state_clean, system_prompt))

// An example task kind.
struct SendEmailTaskInputsV1 : TaskInputs {
    static constexpr std::string_view object_type = "SendEmailTaskInputsV1";
    static constexpr std::string_view required_fields[] = {"subject", "message"};
    std::string subject;
    std::string message;
    bool operator==(const SendEmailTaskInputsV1&) const = default;
};
BOOST_DESCRIBE_STRUCT(SendEmailTaskInputsV1, (TaskInputs), (subject, message))

// A task that runs again every `interval`; never one of its own.
struct PeriodicTaskInputs : TaskInputs {
    IsoDuration interval{};
    bool operator==(const PeriodicTaskInputs&) const = default;
};
BOOST_DESCRIBE_STRUCT(PeriodicTaskInputs, (TaskInputs), (interval))

// Removes the container images left by deleted and archived tasks.
struct CleanupImagesInputsV1 : PeriodicTaskInputs {
    static constexpr std::string_view object_type = "CleanupImagesInputsV1";
    CleanupImagesInputsV1() { interval = std::chrono::minutes(10); }
    bool operator==(const CleanupImagesInputsV1&) const = default;
};
BOOST_DESCRIBE_STRUCT(CleanupImagesInputsV1, (PeriodicTaskInputs), ())

// Copies the user repositories once a day so that they can be baked into images.
struct CacheReposInputsV1 : PeriodicTaskInputs {
    static constexpr std::string_view object_type = "CacheReposInputsV1";
    CacheReposInputsV1() { interval = std::chrono::days(1); }
    bool operator==(const CacheReposInputsV1&) const = default;
};
BOOST_DESCRIBE_STRUCT(CacheReposInputsV1, (PeriodicTaskInputs), ())

// A task that only waits until it is stopped.
struct MustBeShutDownTaskInputsV1 : TaskInputs {
    static constexpr std::string_view object_type = "MustBeShutDownTaskInputsV1";
    bool operator==(const MustBeShutDownTaskInputsV1&) const = default;
};
BOOST_DESCRIBE_STRUCT(MustBeShutDownTaskInputsV1, (TaskInputs), ())

// Told apart by "object_type".
using TaskInputTypes = std::variant<AgentTaskInputsV1, SendEmailTaskInputsV1, CleanupImagesInputsV1,
                                    CacheReposInputsV1, MustBeShutDownTaskInputsV1>;

// Base of the task states.
struct BaseTaskState {
    bool operator==(const BaseTaskState&) const = default;
};
BOOST_DESCRIBE_STRUCT(BaseTaskState, (), ())

// Where an agent task stands: its latest image (snapshot), environment and the last message it
// handled.
struct AgentTaskStateV1 : BaseTaskState {
    static constexpr std::string_view object_type = "AgentTaskStateV1";
    std::optional<ImageTypes> image;
    std::optional<std::string> environment_id;
    std::optional<AgentMessageID> last_processed_message_id;
    std::optional<std::string> title;
    std::optional<std::string> branch_name;
    std::optional<std::filesystem::path> task_repo_path;
    bool operator==(const AgentTaskStateV1&) const = default;
};
BOOST_DESCRIBE_STRUCT(AgentTaskStateV1, (BaseTaskState),
                      (image, environment_id, last_processed_message_id, title, branch_name, task_repo_path))

struct SendEmailTaskStateV1 : BaseTaskState {
    static constexpr std::string_view object_type = "SendEmailTaskStateV1";
    static constexpr std::string_view required_fields[] = {"is_sent"};
    bool is_sent = false;
    bool operator==(const SendEmailTaskStateV1&) const = default;
};
BOOST_DESCRIBE_STRUCT(SendEmailTaskStateV1, (BaseTaskState), (is_sent))

struct CleanupImagesTaskStateV1 : BaseTaskState {
    static constexpr std::string_view object_type = "CleanupImagesTaskStateV1";
    bool operator==(const CleanupImagesTaskStateV1&) const = default;
};
BOOST_DESCRIBE_STRUCT(CleanupImagesTaskStateV1, (BaseTaskState), ())

struct CacheReposTaskStateV1 : BaseTaskState {
    static constexpr std::string_view object_type = "CacheReposTaskStateV1";
    bool operator==(const CacheReposTaskStateV1&) const = default;
};
BOOST_DESCRIBE_STRUCT(CacheReposTaskStateV1, (BaseTaskState), ())

// Told apart by "object_type".
using TaskStateTypes =
    std::variant<AgentTaskStateV1, SendEmailTaskStateV1, CleanupImagesTaskStateV1, CacheReposTaskStateV1>;

}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::TaskInputTypes);
DROVANEL_DECLARE_JSON(drovanel::TaskStateTypes);
