#include "web/views/task_views.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/errors/assertion_error.hpp"
#include "core/models/json.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel {

namespace task_views_detail {

// The sync badge that one local-sync message sets; absent for the kinds that leave it as it was
// (set-up started and set-up progress).
std::optional<LocalSyncState> sync_state_from(const AnyMessage& message) {
    const Timestamp time = message.base().approximate_creation_time;
    if (message.holds<LocalSyncUpdatePendingMessage>()) {
        return LocalSyncState{.status = LocalSyncStatus::ACTIVE_SYNCING, .last_updated = time};
    }
    if (const auto* completed = message.get_if<LocalSyncUpdateCompletedMessage>()) {
        return LocalSyncState{.status = LocalSyncStatus::ACTIVE,
                              .last_updated = time,
                              .notices = completed->all_notices(),
                              .is_resumption = completed->is_resumption};
    }
    if (message.holds<LocalSyncSetupAndEnabledMessage>()) {
        return LocalSyncState{.status = LocalSyncStatus::ACTIVE, .last_updated = time};
    }
    if (const auto* paused = message.get_if<LocalSyncUpdatePausedMessage>()) {
        return LocalSyncState{
            .status = LocalSyncStatus::PAUSED, .last_updated = time, .notices = paused->all_notices()};
    }
    if (message.holds<LocalSyncDisabledMessage>()) {
        return LocalSyncState{.status = LocalSyncStatus::INACTIVE, .last_updated = time};
    }
    return std::nullopt;
}

// The request id of a stored completion (success, failure, skipped, stopped).
const AgentMessageID* finished_request_id(const AnyMessage& message) {
    if (const auto* done = message.get_if<RequestSuccessAgentMessage>()) return &done->request_id;
    if (const auto* done = message.get_if<RequestFailureAgentMessage>()) return &done->request_id;
    if (const auto* done = message.get_if<RequestSkippedAgentMessage>()) return &done->request_id;
    if (const auto* done = message.get_if<RequestStoppedAgentMessage>()) return &done->request_id;
    return nullptr;
}

bool is_input(const AnyMessage& message) {
    return message.holds<ChatInputUserMessage>() || message.holds<CommandInputUserMessage>() ||
           message.holds<CompactTaskUserMessage>();
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (text && !text->empty()) return text;
    return std::nullopt;
}

}  // namespace task_views_detail

std::optional<TaskStatus> status_from_outcome(TaskState outcome, bool has_state) {
    switch (outcome) {
        case TaskState::FAILED:
            return TaskStatus::ERROR;
        case TaskState::QUEUED:
            return TaskStatus::BUILDING;
        case TaskState::SUCCEEDED:
        case TaskState::CANCELLED:
        case TaskState::ARCHIVED:
        case TaskState::DELETED:
            return TaskStatus::READY;
        case TaskState::RUNNING:
            if (!has_state) return TaskStatus::BUILDING;
            return std::nullopt;
    }
    throw AssertionError(fmt::format("unknown task outcome {}", static_cast<int>(outcome)));
}

// LimitedBaseTaskView

template <class Input, class State>
LimitedBaseTaskView<Input, State>::LimitedBaseTaskView(Task&& task) : task_(std::move(task)) {
    if (!std::holds_alternative<Input>(task_.input_data)) {
        throw AssertionError(
            fmt::format("task {} is not a {} task", task_.object_id.str(), Input::object_type));
    }
}

template <class Input, class State>
void LimitedBaseTaskView<Input, State>::update_task(Task task) {
    if (task.object_id != task_.object_id) {
        throw AssertionError(fmt::format("the view of task {} was given task {}", task_.object_id.str(),
                                         task.object_id.str()));
    }
    if (!std::holds_alternative<Input>(task.input_data)) {
        throw AssertionError(
            fmt::format("task {} is not a {} task", task.object_id.str(), Input::object_type));
    }
    task_ = std::move(task);
}

template <class Input, class State>
LimitedBaseTaskViewRecord LimitedBaseTaskView<Input, State>::base_record() const {
    return {.id = id(), .project_id = project_id(), .created_at = created_at(), .task_status = task_status()};
}

// TaskView

template <class Input, class State>
TaskView<Input, State>::TaskView(Task&& task, const DrovanelSettings& settings)
    : LimitedBaseTaskView<Input, State>(std::move(task)), is_dev_mode_(settings.DEV_MODE) {}

template <class Input, class State>
void TaskView<Input, State>::add_message(const AnyMessage& message) {
    messages_.push_back(message);
    last_message_time_ = message.base().approximate_creation_time;
    if (message.holds<CompactTaskUserMessage>()) {
        newest_compaction_id_ = message.base().message_id;
    } else if (const auto* started = message.get_if<RequestStartedAgentMessage>()) {
        is_started_by_request_id_[started->request_id] = true;
    } else if (const auto* success = message.get_if<RequestSuccessAgentMessage>()) {
        is_started_by_request_id_[success->request_id] = false;
    } else if (const auto* artifact = message.get_if<UpdatedArtifactAgentMessage>()) {
        if (artifact_name_set_.insert(artifact->artifact.name).second) {
            artifact_names_.push_back(artifact->artifact.name);
        }
    } else if (std::optional<LocalSyncState> sync = task_views_detail::sync_state_from(message)) {
        sync_ = std::move(*sync);
        if (message.holds<LocalSyncSetupAndEnabledMessage>()) {
            sync_started_at_ = message.base().approximate_creation_time;
        } else if (message.holds<LocalSyncDisabledMessage>()) {
            sync_started_at_ = std::nullopt;
        }
    }
    on_message(message);
}

template <class Input, class State>
bool TaskView<Input, State>::is_compacting() const {
    if (!newest_compaction_id_) return false;
    const auto found = is_started_by_request_id_.find(*newest_compaction_id_);
    return found != is_started_by_request_id_.end() && found->second;
}

template <class Input, class State>
TaskViewRecord TaskView<Input, State>::view_record() const {
    TaskViewRecord record{this->base_record()};
    record.is_compacting = is_compacting();
    record.artifact_names = artifact_names_;
    record.updated_at = updated_at();
    record.sync = sync_;
    record.sync_started_at = sync_started_at_;
    return record;
}

template class LimitedBaseTaskView<AgentTaskInputsV1, AgentTaskStateV1>;
template class LimitedBaseTaskView<SendEmailTaskInputsV1, SendEmailTaskStateV1>;
template class LimitedBaseTaskView<CleanupImagesInputsV1, CleanupImagesTaskStateV1>;
template class LimitedBaseTaskView<CacheReposInputsV1, CacheReposTaskStateV1>;
template class TaskView<AgentTaskInputsV1, AgentTaskStateV1>;
template class TaskView<SendEmailTaskInputsV1, SendEmailTaskStateV1>;
template class TaskView<CleanupImagesInputsV1, CleanupImagesTaskStateV1>;
template class TaskView<CacheReposInputsV1, CacheReposTaskStateV1>;

// CodingAgentTaskView

CodingAgentTaskView::CodingAgentTaskView(Task&& task, const DrovanelSettings& settings)
    : TaskView(std::move(task), settings) {}

void CodingAgentTaskView::on_message(const AnyMessage& message) {
    if (const auto* chat = message.get_if<ChatInputUserMessage>()) {
        if (chat->model_name) model_ = chat->model_name;
        const std::string text = chat->text.value_or("");
        if (!first_prompt_) first_prompt_ = text;
        if (has_fork_ && !first_prompt_after_fork_) first_prompt_after_fork_ = text;
    } else if (message.holds<ForkAgentSystemMessage>()) {
        has_fork_ = true;
        first_prompt_after_fork_.reset();
    } else if (const auto* snapshot = message.get_if<AgentSnapshotRunnerMessage>()) {
        if (snapshot->image) ++number_of_snapshots_;
    } else if (const auto* server = message.get_if<ServerReadyAgentMessage>()) {
        auto known = std::find_if(servers_.begin(), servers_.end(),
                                  [&](const auto& entry) { return entry.first == server->name; });
        if (known == servers_.end()) {
            servers_.emplace_back(server->name, server->url);
        } else {
            known->second = server->url;
        }
    } else if (const auto* mcp = message.get_if<MCPStateUpdateAgentMessage>()) {
        mcp_servers_ = mcp->mcp_servers;
    } else if (message.holds<EnvironmentCreatedRunnerMessage>()) {
        is_environment_created_ = true;
    } else if (const auto* status = message.get_if<TaskStatusRunnerMessage>()) {
        if (status->outcome == TaskState::RUNNING) is_environment_created_ = false;
    }

    if (task_views_detail::is_input(message)) {
        const AgentMessageID& id = message.base().message_id;
        if (!finished_request_ids_.contains(id)) unfinished_input_ids_.insert(id);
    } else if (const AgentMessageID* request_id = task_views_detail::finished_request_id(message)) {
        finished_request_ids_.insert(*request_id);
        unfinished_input_ids_.erase(*request_id);
    }
}

std::string CodingAgentTaskView::goal() const {
    if (has_fork_) return first_prompt_after_fork_.value_or("");
    return first_prompt_.value_or("");
}

std::optional<std::string> CodingAgentTaskView::title() const {
    const AgentTaskStateV1* state = task_state();
    return state ? state->title : std::nullopt;
}

std::optional<std::string> CodingAgentTaskView::branch_name() const {
    const AgentTaskStateV1* state = task_state();
    return state ? state->branch_name : std::nullopt;
}

std::string CodingAgentTaskView::title_or_something_like_it() const {
    return task_views_detail::non_empty(title()).value_or(initial_prompt());
}

TaskStatus CodingAgentTaskView::status() const {
    if (std::optional<TaskStatus> status = status_from_outcome(task_status(), task_state() != nullptr)) {
        return *status;
    }
    if (!is_environment_created_) return TaskStatus::BUILDING;
    return unfinished_input_ids_.empty() ? TaskStatus::READY : TaskStatus::RUNNING;
}

CodingAgentTaskViewRecord CodingAgentTaskView::to_record() const {
    CodingAgentTaskViewRecord record{view_record()};
    record.goal = goal();
    record.initial_prompt = record.goal;
    record.title = title();
    record.title_or_something_like_it = task_views_detail::non_empty(record.title).value_or(record.goal);
    record.interface = interface();
    record.system_prompt = system_prompt();
    record.parent_id = parent_id();
    record.model = model();
    record.is_archived = is_archived();
    record.is_deleted = is_deleted();
    record.source_branch = source_branch();
    record.branch_name = branch_name();
    record.status = status();
    record.number_of_snapshots = number_of_snapshots_;
    record.server_url_by_name = json::Json::object();
    for (const auto& [name, url] : servers_) record.server_url_by_name[name] = url;
    record.is_dev = is_dev();
    record.mcp_servers = mcp_servers();
    return record;
}

// The views of the other task kinds

SendEmailTaskViewRecord SendEmailTaskView::to_record() const {
    return {view_record()};
}

CleanupImagesTaskViewRecord CleanupImagesTaskView::to_record() const {
    return {view_record()};
}

CacheReposTaskViewRecord CacheReposTaskView::to_record() const {
    return {view_record()};
}

// SyncedTaskView

SyncedTaskView::SyncedTaskView(Task task, LocalSyncState sync, std::optional<Timestamp> sync_started_at)
    : LimitedBaseTaskView(std::move(task)), sync_(std::move(sync)), sync_started_at_(sync_started_at) {}

SyncedTaskView SyncedTaskView::build(Task task, LocalSyncState sync,
                                     std::optional<Timestamp> sync_started_at) {
    return SyncedTaskView(std::move(task), std::move(sync), sync_started_at);
}

std::optional<std::string> SyncedTaskView::title() const {
    const AgentTaskStateV1* state = task_state();
    return state ? state->title : std::nullopt;
}

std::optional<std::string> SyncedTaskView::branch_name() const {
    const AgentTaskStateV1* state = task_state();
    return state ? state->branch_name : std::nullopt;
}

std::string SyncedTaskView::title_or_something_like_it() const {
    return task_views_detail::non_empty(title()).value_or(id().str());
}

SyncedTaskViewRecord SyncedTaskView::to_record() const {
    SyncedTaskViewRecord record{base_record()};
    record.sync = sync_;
    record.sync_started_at = sync_started_at_;
    record.is_archived = is_archived();
    record.is_deleted = is_deleted();
    record.source_branch = source_branch();
    record.branch_name = branch_name();
    record.title = title();
    record.title_or_something_like_it = title_or_something_like_it();
    record.status = status();
    return record;
}

TaskViewTypes create_initial_task_view(Task task, const DrovanelSettings& settings) {
    return std::visit(
        [&](const auto& input) -> TaskViewTypes {
            using Input = std::decay_t<decltype(input)>;
            if constexpr (std::is_same_v<Input, AgentTaskInputsV1>) {
                return CodingAgentTaskView(std::move(task), settings);
            } else if constexpr (std::is_same_v<Input, SendEmailTaskInputsV1>) {
                return SendEmailTaskView(std::move(task), settings);
            } else if constexpr (std::is_same_v<Input, CleanupImagesInputsV1>) {
                return CleanupImagesTaskView(std::move(task), settings);
            } else if constexpr (std::is_same_v<Input, CacheReposInputsV1>) {
                return CacheReposTaskView(std::move(task), settings);
            } else {
                throw AssertionError(fmt::format("no task view for a {} task", Input::object_type));
            }
        },
        task.input_data);
}

}  // namespace drovanel

DROVANEL_DEFINE_JSON(drovanel::LocalSyncState);
DROVANEL_DEFINE_JSON(drovanel::LimitedBaseTaskViewRecord);
DROVANEL_DEFINE_JSON(drovanel::CodingAgentTaskViewRecord);
DROVANEL_DEFINE_JSON(drovanel::SendEmailTaskViewRecord);
DROVANEL_DEFINE_JSON(drovanel::CleanupImagesTaskViewRecord);
DROVANEL_DEFINE_JSON(drovanel::CacheReposTaskViewRecord);
DROVANEL_DEFINE_JSON(drovanel::SyncedTaskViewRecord);
