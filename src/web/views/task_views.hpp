#pragma once

// What the frontend sees of one task: a view made from the stored task record and the task's
// messages. Every field is worked out again from what is stored and published, so a restarted or
// replayed task shows what its record and messages say.
//
// The derived fields are kept as running aggregates: `add_message` and `update_task` update them,
// so serialising the view of a long task costs nothing per message of its history. They give what
// a scan of the whole message list gives.
//
// A view is written through its record (`to_record()`): `objectType` first, then the derived fields,
// those of the base class first. The task record, the settings and the messages stay private.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "config/settings.hpp"
#include "core/ids/object_ids.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/json_traits.hpp"
#include "core/models/model.hpp"
#include "core/models/time.hpp"
#include "database/models/records.hpp"
#include "database/models/task_inputs.hpp"
#include "interfaces/agents/agent_config.hpp"
#include "interfaces/messages/message.hpp"
#include "interfaces/messages/message_unions.hpp"
#include "web/views/local_sync_state.hpp"

namespace drovanel {

// What the task list shows.
enum class TaskStatus { BUILDING, RUNNING, READY, ERROR };
BOOST_DESCRIBE_ENUM(TaskStatus, BUILDING, RUNNING, READY, ERROR)

// How a task is driven; coding-agent tasks always through the API.
enum class TaskInterface { TERMINAL, API };
BOOST_DESCRIBE_ENUM(TaskInterface, TERMINAL, API)

// The status that the stored outcome alone decides; absent for a running task that has a state
// (the messages decide then).
std::optional<TaskStatus> status_from_outcome(TaskState outcome, bool has_state);

// The written forms of the views, in field order.

struct LimitedBaseTaskViewRecord {
    TaskID id;
    ProjectID project_id;
    Timestamp created_at{};
    TaskState task_status = TaskState::QUEUED;
    bool operator==(const LimitedBaseTaskViewRecord&) const = default;
};
BOOST_DESCRIBE_STRUCT(LimitedBaseTaskViewRecord, (), (id, project_id, created_at, task_status))

struct TaskViewRecord : LimitedBaseTaskViewRecord {
    bool is_compacting = false;
    std::vector<std::string> artifact_names;
    Timestamp updated_at{};
    LocalSyncState sync;
    std::optional<Timestamp> sync_started_at;
    bool operator==(const TaskViewRecord&) const = default;
};
BOOST_DESCRIBE_STRUCT(TaskViewRecord, (LimitedBaseTaskViewRecord),
                      (is_compacting, artifact_names, updated_at, sync, sync_started_at))

struct CodingAgentTaskViewRecord : TaskViewRecord {
    static constexpr std::string_view object_type = "CodingAgentTaskView";
    std::string initial_prompt;
    std::string title_or_something_like_it;
    TaskInterface interface = TaskInterface::API;
    std::optional<std::string> system_prompt;
    std::optional<TaskID> parent_id;
    LLMModel model = LLMModel::CLAUDE_4_SONNET;
    bool is_archived = false;
    bool is_deleted = false;
    std::string source_branch;
    std::optional<std::string> branch_name;
    std::optional<std::string> title;
    TaskStatus status = TaskStatus::BUILDING;
    int number_of_snapshots = 0;
    json::Json server_url_by_name;  // an object, names in the order they first arrived
    std::string goal;
    bool is_dev = false;
    std::map<std::string, MCPServerInfo> mcp_servers;
    bool operator==(const CodingAgentTaskViewRecord&) const = default;
};
BOOST_DESCRIBE_STRUCT(CodingAgentTaskViewRecord, (TaskViewRecord),
                      (initial_prompt, title_or_something_like_it, interface, system_prompt, parent_id, model,
                       is_archived, is_deleted, source_branch, branch_name, title, status,
                       number_of_snapshots, server_url_by_name, goal, is_dev, mcp_servers))

struct SendEmailTaskViewRecord : TaskViewRecord {
    static constexpr std::string_view object_type = "SendEmailTaskView";
    bool operator==(const SendEmailTaskViewRecord&) const = default;
};
BOOST_DESCRIBE_STRUCT(SendEmailTaskViewRecord, (TaskViewRecord), ())

struct CleanupImagesTaskViewRecord : TaskViewRecord {
    static constexpr std::string_view object_type = "CleanupImagesTaskView";
    bool operator==(const CleanupImagesTaskViewRecord&) const = default;
};
BOOST_DESCRIBE_STRUCT(CleanupImagesTaskViewRecord, (TaskViewRecord), ())

struct CacheReposTaskViewRecord : TaskViewRecord {
    static constexpr std::string_view object_type = "CacheReposTaskView";
    bool operator==(const CacheReposTaskViewRecord&) const = default;
};
BOOST_DESCRIBE_STRUCT(CacheReposTaskViewRecord, (TaskViewRecord), ())

struct SyncedTaskViewRecord : LimitedBaseTaskViewRecord {
    LocalSyncState sync;
    std::optional<Timestamp> sync_started_at;
    bool is_archived = false;
    bool is_deleted = false;
    std::string source_branch;
    std::optional<std::string> branch_name;
    std::optional<std::string> title;
    std::string title_or_something_like_it;
    std::optional<TaskStatus> status;
    bool operator==(const SyncedTaskViewRecord&) const = default;
};
BOOST_DESCRIBE_STRUCT(SyncedTaskViewRecord, (LimitedBaseTaskViewRecord),
                      (sync, sync_started_at, is_archived, is_deleted, source_branch, branch_name, title,
                       title_or_something_like_it, status))

// One task record of the input kind `Input` and the state kind `State`.
template <class Input, class State>
class LimitedBaseTaskView {
  public:
    const Task& task() const { return task_; }
    const Input& task_input() const { return std::get<Input>(task_.input_data); }
    // The record's current state; null when it has none (or one of another kind).
    const State* task_state() const {
        return task_.current_state ? std::get_if<State>(&*task_.current_state) : nullptr;
    }

    // A fresher record of the same task; AssertionError for another task or input kind.
    void update_task(Task task);

    const TaskID& id() const { return task_.object_id; }
    const ProjectID& project_id() const { return task_.project_id; }
    Timestamp created_at() const { return task_.created_at; }
    TaskState task_status() const { return task_.outcome; }

  protected:
    // The layers pass the task down by reference: each move of a task copies over a kilobyte.
    explicit LimitedBaseTaskView(Task&& task);
    // Made whole rather than filled in: a record made by default would first make ids of its own.
    LimitedBaseTaskViewRecord base_record() const;

    Task task_;
};

// A view that follows the task's messages (`add_message`, in arrival order, duplicates included).
template <class Input, class State>
class TaskView : public LimitedBaseTaskView<Input, State> {
  public:
    TaskView(const TaskView&) = default;
    TaskView(TaskView&&) noexcept = default;
    TaskView& operator=(const TaskView&) = default;
    TaskView& operator=(TaskView&&) noexcept = default;
    virtual ~TaskView() = default;

    void add_message(const AnyMessage& message);

    const std::vector<AnyMessage>& messages() const { return messages_; }

    bool is_compacting() const;
    const std::vector<std::string>& artifact_names() const { return artifact_names_; }
    Timestamp updated_at() const { return last_message_time_.value_or(this->created_at()); }
    const LocalSyncState& sync() const { return sync_; }
    std::optional<Timestamp> sync_started_at() const { return sync_started_at_; }

  protected:
    // Of the settings the view keeps only what it shows (a list makes a thousand views).
    TaskView(Task&& task, const DrovanelSettings& settings);
    TaskViewRecord view_record() const;
    // What a derived view follows of each message, after the base's aggregates are updated.
    virtual void on_message(const AnyMessage& /*message*/) {}

    bool is_dev_mode() const { return is_dev_mode_; }

  private:
    bool is_dev_mode_ = false;
    std::vector<AnyMessage> messages_;
    std::optional<Timestamp> last_message_time_;
    std::optional<AgentMessageID> newest_compaction_id_;
    // Per request id: true after its newest start, false after its newest success.
    std::unordered_map<AgentMessageID, bool> is_started_by_request_id_;
    std::vector<std::string> artifact_names_;
    std::unordered_set<std::string> artifact_name_set_;
    LocalSyncState sync_;
    std::optional<Timestamp> sync_started_at_;
};

class CodingAgentTaskView final : public TaskView<AgentTaskInputsV1, AgentTaskStateV1> {
  public:
    static constexpr std::string_view object_type = "CodingAgentTaskView";

    // AssertionError when the task is not an agent task.
    CodingAgentTaskView(Task&& task, const DrovanelSettings& settings);

    std::string initial_prompt() const { return goal(); }
    std::string title_or_something_like_it() const;
    TaskInterface interface() const { return TaskInterface::API; }
    std::optional<std::string> system_prompt() const { return task_input().system_prompt; }
    std::optional<TaskID> parent_id() const { return task().parent_task_id; }
    LLMModel model() const { return model_.value_or(LLMModel::CLAUDE_4_SONNET); }
    bool is_archived() const { return task().is_archived || task().is_archiving; }
    bool is_deleted() const { return task().is_deleted || task().is_deleting; }
    std::string source_branch() const { return task_input().initial_branch; }
    std::optional<std::string> branch_name() const;
    std::optional<std::string> title() const;
    TaskStatus status() const;
    int number_of_snapshots() const { return number_of_snapshots_; }
    // Names in the order they first arrived, each with its latest URL.
    const std::vector<std::pair<std::string, std::string>>& server_url_by_name() const { return servers_; }
    std::string goal() const;
    bool is_dev() const { return is_dev_mode(); }
    std::map<std::string, MCPServerInfo> mcp_servers() const {
        return mcp_servers_.value_or(std::map<std::string, MCPServerInfo>{});
    }

    CodingAgentTaskViewRecord to_record() const;

  private:
    void on_message(const AnyMessage& message) override;

    std::optional<LLMModel> model_;
    int number_of_snapshots_ = 0;
    std::vector<std::pair<std::string, std::string>> servers_;
    std::optional<std::string> first_prompt_;
    bool has_fork_ = false;
    std::optional<std::string> first_prompt_after_fork_;
    std::optional<std::map<std::string, MCPServerInfo>> mcp_servers_;
    // Since the task last went to running.
    bool is_environment_created_ = false;
    std::unordered_set<AgentMessageID> finished_request_ids_;
    std::unordered_set<AgentMessageID> unfinished_input_ids_;
};

class SendEmailTaskView final : public TaskView<SendEmailTaskInputsV1, SendEmailTaskStateV1> {
  public:
    static constexpr std::string_view object_type = "SendEmailTaskView";
    SendEmailTaskView(Task task, const DrovanelSettings& settings) : TaskView(std::move(task), settings) {}
    SendEmailTaskViewRecord to_record() const;
};

class CleanupImagesTaskView final : public TaskView<CleanupImagesInputsV1, CleanupImagesTaskStateV1> {
  public:
    static constexpr std::string_view object_type = "CleanupImagesTaskView";
    CleanupImagesTaskView(Task task, const DrovanelSettings& settings)
        : TaskView(std::move(task), settings) {}
    CleanupImagesTaskViewRecord to_record() const;
};

class CacheReposTaskView final : public TaskView<CacheReposInputsV1, CacheReposTaskStateV1> {
  public:
    static constexpr std::string_view object_type = "CacheReposTaskView";
    CacheReposTaskView(Task task, const DrovanelSettings& settings) : TaskView(std::move(task), settings) {}
    CacheReposTaskViewRecord to_record() const;
};

// The reduced view of the task the local sync is paired with.
class SyncedTaskView final : public LimitedBaseTaskView<AgentTaskInputsV1, AgentTaskStateV1> {
  public:
    static SyncedTaskView build(Task task, LocalSyncState sync, std::optional<Timestamp> sync_started_at);

    const LocalSyncState& sync() const { return sync_; }
    std::optional<Timestamp> sync_started_at() const { return sync_started_at_; }
    bool is_archived() const { return task().is_archived; }
    bool is_deleted() const { return task().is_deleted || task().is_deleting; }
    std::string source_branch() const { return task_input().initial_branch; }
    std::optional<std::string> branch_name() const;
    std::optional<std::string> title() const;
    std::string title_or_something_like_it() const;
    std::optional<TaskStatus> status() const {
        return status_from_outcome(task_status(), task_state() != nullptr);
    }

    SyncedTaskViewRecord to_record() const;

  private:
    SyncedTaskView(Task task, LocalSyncState sync, std::optional<Timestamp> sync_started_at);

    LocalSyncState sync_;
    std::optional<Timestamp> sync_started_at_;
};

// The one app-wide sync session as the frontend shows it.
struct GlobalLocalSyncInfo {
    static constexpr std::string_view required_fields[] = {"synced_task", "project_path"};
    SyncedTaskView synced_task;
    std::string project_path;
};
BOOST_DESCRIBE_STRUCT(GlobalLocalSyncInfo, (), (synced_task, project_path))

// Told apart by `object_type`.
using TaskViewTypes =
    std::variant<CodingAgentTaskView, SendEmailTaskView, CleanupImagesTaskView, CacheReposTaskView>;

// The view of the task's input kind, with no messages yet; AssertionError for a kind that has none.
TaskViewTypes create_initial_task_view(Task task, const DrovanelSettings& settings);

namespace json {

// Views are written, never read back: the frontend reads them, and a view is only ever made from
// a task record.
template <class View>
requires requires(const View& view) {
    view.to_record();
}
struct Traits<View> {
    static Json dump(const View& view, const DumpOptions& options) {
        return dump_value(view.to_record(), options);
    }
    static void write(TextWriter& out, const View& view, const DumpOptions& options) {
        write_value(out, view.to_record(), options);
    }
    [[noreturn]] static View load(const Json& /*json*/, LoadContext& context) {
        context.fail("a task view is made from a task record and cannot be read");
    }
};

}  // namespace json
}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::LimitedBaseTaskViewRecord);
DROVANEL_DECLARE_JSON(drovanel::CodingAgentTaskViewRecord);
DROVANEL_DECLARE_JSON(drovanel::SendEmailTaskViewRecord);
DROVANEL_DECLARE_JSON(drovanel::CleanupImagesTaskViewRecord);
DROVANEL_DECLARE_JSON(drovanel::CacheReposTaskViewRecord);
DROVANEL_DECLARE_JSON(drovanel::SyncedTaskViewRecord);
