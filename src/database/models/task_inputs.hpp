#pragma once

// What a task is asked to do (its inputs) and what it saves so that it can resume after a restart
// (its state). The class of the input is the kind of task. Inputs are versioned: a new shape gets a
// new class with the next version number, so stored tasks stay readable and restartable.

#include <string>
#include <string_view>
#include <variant>

#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "database/models/duration.hpp"

namespace drovanel {

// Base of the task inputs; never one of its own.
struct TaskInputs {
    bool operator==(const TaskInputs&) const = default;
};
BOOST_DESCRIBE_STRUCT(TaskInputs, (), ())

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

// Told apart by "object_type". The agent task's inputs join once the environment configurations
// they hold exist.
using TaskInputTypes = std::variant<SendEmailTaskInputsV1, CleanupImagesInputsV1, CacheReposInputsV1,
                                    MustBeShutDownTaskInputsV1>;

// Base of the task states.
struct BaseTaskState {
    bool operator==(const BaseTaskState&) const = default;
};
BOOST_DESCRIBE_STRUCT(BaseTaskState, (), ())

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

// Told apart by "object_type". The agent task's state joins with the environment's image types.
using TaskStateTypes = std::variant<SendEmailTaskStateV1, CleanupImagesTaskStateV1, CacheReposTaskStateV1>;

}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::TaskInputTypes);
DROVANEL_DECLARE_JSON(drovanel::TaskStateTypes);
