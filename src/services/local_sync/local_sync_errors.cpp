#include "services/local_sync/local_sync_errors.hpp"

#include <utility>

#include "core/models/enum.hpp"

namespace drovanel {

namespace local_sync_errors_detail {

void add_line(std::string& text, std::string_view label, const std::optional<std::string>& value) {
    if (!value) return;
    text += '\n';
    text += label;
    text += *value;
}

std::optional<std::string> id_text(const std::optional<TaskID>& task_id) {
    if (!task_id) return std::nullopt;
    return task_id->str();
}

std::string reasons_of(const NoticeTuple& notices) {
    std::string text;
    for (const auto& notice : notices) {
        if (!text.empty()) text += ", AND ";
        text += std::visit([](const auto& member) -> const std::string& { return member.reason; }, notice);
    }
    return text;
}

std::string with_blockers(std::string text, const std::vector<ExpectedStartupBlocker>& blockers) {
    text += "\nExpected blockers: ";
    for (std::size_t i = 0; i < blockers.size(); ++i) {
        if (i > 0) text += ", ";
        text += enum_text(blockers[i]);
    }
    return text;
}

std::string cleanup_text(const std::string& message, const std::optional<TaskID>& task_id,
                         const std::optional<std::string>& cleanup_step) {
    std::string text = message;
    add_line(text, "Task ID: ", id_text(task_id));
    add_line(text, "Cleanup step: ", cleanup_step);
    return text;
}

}  // namespace local_sync_errors_detail

using local_sync_errors_detail::add_line;

LocalSyncError::~LocalSyncError() = default;

OtherSyncTransitionInProgressError::OtherSyncTransitionInProgressError(std::string action, TaskID task_id)
    : LocalSyncError("Cannot " + action + " " + task_id.str() +
                     ": Another sync state transition is in progress"),
      action_(std::move(action)),
      task_id_(std::move(task_id)) {}

OtherSyncTransitionInProgressError::~OtherSyncTransitionInProgressError() = default;

NewNoticesInSyncHandlingError::NewNoticesInSyncHandlingError(NoticeTuple notices, std::exception_ptr cause)
    : LocalSyncError(local_sync_errors_detail::reasons_of(notices), cause), notices_(std::move(notices)) {}

NewNoticesInSyncHandlingError::~NewNoticesInSyncHandlingError() = default;

std::string SyncStartupError::text_of(const std::string& message, const std::optional<TaskID>& task_id,
                                      const std::optional<std::string>& task_branch) {
    std::string text = message;
    add_line(text, "Task ID: ", local_sync_errors_detail::id_text(task_id));
    add_line(text, "Task branch: ", task_branch);
    return text;
}

SyncStartupError::SyncStartupError(const std::string& message, std::optional<TaskID> task_id,
                                   std::optional<std::string> task_branch, std::exception_ptr cause)
    : SyncStartupError(text_of(message, task_id, task_branch), message, std::move(task_id),
                       std::move(task_branch)) {
    set_cause(std::move(cause));
}

SyncStartupError::SyncStartupError(const std::string& text, std::string message,
                                   std::optional<TaskID> task_id, std::optional<std::string> task_branch)
    : LocalSyncError(text),
      message_(std::move(message)),
      task_id_(std::move(task_id)),
      task_branch_(std::move(task_branch)) {}

SyncStartupError::~SyncStartupError() = default;

std::string describe_startup_blocker(ExpectedStartupBlocker blocker, std::string_view branch,
                                     std::string_view status_description) {
    const std::string b(branch);
    switch (blocker) {
        case ExpectedStartupBlocker::AGENT_BRANCH_MISSING:
            return "Agent branch " + b + " not found in agent's repo.";
        case ExpectedStartupBlocker::AGENT_REPO_WRONG_BRANCH:
            return "Agent's repo must be in " + b + " branch.";
        case ExpectedStartupBlocker::USER_BRANCH_AHEAD_OF_AGENT:
            return "Must push to agent: There are local commits to " + b + " that would be lost.";
        case ExpectedStartupBlocker::BRANCHES_DIVERGED:
            return "Must merge into agent: local and agent histories have diverged for " + b + ".";
        case ExpectedStartupBlocker::USER_GIT_STATE_DIRTY:
            return "Local git state must be pristine with no in-progress operations or untracked files.\n"
                   "Current status:\n" +
                   std::string(status_description);
    }
    return {};
}

std::string build_refused_startup_message(const std::vector<std::string>& blocker_texts) {
    std::string message = "Cannot start Pairing Mode: ";
    for (std::size_t i = 0; i < blocker_texts.size(); ++i) {
        if (i > 0) message += "\nAlso: ";
        message += blocker_texts[i];
    }
    return message;
}

ExpectedSyncStartupError::ExpectedSyncStartupError(std::string message,
                                                   std::vector<ExpectedStartupBlocker> blockers,
                                                   std::optional<TaskID> task_id,
                                                   std::optional<std::string> task_branch)
    : SyncStartupError(
          local_sync_errors_detail::with_blockers(text_of(message, task_id, task_branch), blockers), message,
          std::move(task_id), std::move(task_branch)),
      blockers_(std::move(blockers)) {}

ExpectedSyncStartupError::~ExpectedSyncStartupError() = default;

std::string git_cleanup_step(std::string_view operation) {
    return "git_" + std::string(operation);
}

SyncCleanupError::SyncCleanupError(const std::string& message, std::optional<TaskID> task_id,
                                   std::optional<std::string> cleanup_step, std::exception_ptr cause)
    : LocalSyncError(local_sync_errors_detail::cleanup_text(message, task_id, cleanup_step)),
      message_(message),
      task_id_(std::move(task_id)),
      cleanup_step_(std::move(cleanup_step)) {
    set_cause(std::move(cause));
}

SyncCleanupError::~SyncCleanupError() = default;

std::string MutagenSyncError::text_of(const std::string& message, const MutagenSyncErrorFields& fields) {
    std::string text = message;
    add_line(text, "Operation: ", fields.operation);
    add_line(text, "Session: ", fields.session_name);
    add_line(text, "Sync mode: ", fields.sync_mode);
    add_line(text, "Source: ", fields.source_path);
    add_line(text, "Destination: ", fields.dest_path);
    if (fields.exit_code) add_line(text, "Exit code: ", std::to_string(*fields.exit_code));
    add_line(text, "Stderr: ", fields.stderr);
    return text;
}

MutagenSyncError::MutagenSyncError(const std::string& message, MutagenSyncErrorFields fields)
    : LocalSyncError(text_of(message, fields)), message_(message), fields_(std::move(fields)) {}

MutagenSyncError::~MutagenSyncError() = default;

}  // namespace drovanel
