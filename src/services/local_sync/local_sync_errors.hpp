#pragma once

// The failures Pairing Mode reports to its callers and to the user. All are expected errors: the
// routes answer the two a user causes directly (a transition racing another, a refused start) with
// 409. Each keeps its fields; what() is the multi-line text form: the message, then one
// "<label>: <value>" line for each field that is set.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/enum.hpp>

#include "core/errors/errors.hpp"
#include "core/ids/object_ids.hpp"
#include "interfaces/messages/system_messages.hpp"

namespace drovanel {

// A tuple of local sync notices, pause notices and others mixed.
using NoticeTuple = std::vector<LocalSyncNoticeUnion>;

class LocalSyncError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
    ~LocalSyncError() override;
};

// A transition was asked for while another one holds the transition lock.
class OtherSyncTransitionInProgressError : public LocalSyncError {
  public:
    // `action` is "sync to task" or "unsync from task"; `task_id` the task that was asked for.
    OtherSyncTransitionInProgressError(std::string action, TaskID task_id);
    ~OtherSyncTransitionInProgressError() override;

    const std::string& action() const { return action_; }
    const TaskID& task_id() const { return task_id_; }

  private:
    std::string action_;
    TaskID task_id_;
};

// A reconciler found pause notices while handling paths: a known pause, not a failure.
class NewNoticesInSyncHandlingError : public LocalSyncError {
  public:
    // `cause`: the failure in which the notices were found.
    explicit NewNoticesInSyncHandlingError(NoticeTuple notices, std::exception_ptr cause = nullptr);
    ~NewNoticesInSyncHandlingError() override;

    const NoticeTuple& notices() const { return notices_; }

  private:
    NoticeTuple notices_;
};

// A start of Pairing Mode that failed for an unexpected reason.
class SyncStartupError : public LocalSyncError {
  public:
    // `cause`: the failure that stopped the start.
    explicit SyncStartupError(const std::string& message, std::optional<TaskID> task_id = std::nullopt,
                              std::optional<std::string> task_branch = std::nullopt,
                              std::exception_ptr cause = nullptr);
    ~SyncStartupError() override;

    // The message without the field lines.
    const std::string& base_message() const { return message_; }
    const std::optional<TaskID>& task_id() const { return task_id_; }
    const std::optional<std::string>& task_branch() const { return task_branch_; }

    static std::string text_of(const std::string& message, const std::optional<TaskID>& task_id,
                               const std::optional<std::string>& task_branch);

  protected:
    // For subclasses that write their own text form.
    SyncStartupError(const std::string& text, std::string message, std::optional<TaskID> task_id,
                     std::optional<std::string> task_branch);

  private:
    std::string message_;
    std::optional<TaskID> task_id_;
    std::optional<std::string> task_branch_;
};

// The known reasons that refuse a start of Pairing Mode. At most one of the first four applies;
// a dirty user repository is checked besides them and comes last.
enum class ExpectedStartupBlocker {
    AGENT_BRANCH_MISSING,
    AGENT_REPO_WRONG_BRANCH,
    USER_BRANCH_AHEAD_OF_AGENT,
    BRANCHES_DIVERGED,
    USER_GIT_STATE_DIRTY,
};
BOOST_DESCRIBE_ENUM(ExpectedStartupBlocker, AGENT_BRANCH_MISSING, AGENT_REPO_WRONG_BRANCH,
                    USER_BRANCH_AHEAD_OF_AGENT, BRANCHES_DIVERGED, USER_GIT_STATE_DIRTY)

// What the user reads about a blocker. `branch` is the task's branch; `status_description` the
// user repository's status description, read only for USER_GIT_STATE_DIRTY.
std::string describe_startup_blocker(ExpectedStartupBlocker blocker, std::string_view branch,
                                     std::string_view status_description = {});

// The message of a refused start: "Cannot start Pairing Mode: " and the first blocker's text, each
// further text on a new line beginning with "Also: ".
std::string build_refused_startup_message(const std::vector<std::string>& blocker_texts);

// A start refused by the validation; the enable route answers 409 with `base_message()` alone.
class ExpectedSyncStartupError : public SyncStartupError {
  public:
    ExpectedSyncStartupError(std::string message, std::vector<ExpectedStartupBlocker> blockers,
                             std::optional<TaskID> task_id = std::nullopt,
                             std::optional<std::string> task_branch = std::nullopt);
    ~ExpectedSyncStartupError() override;

    const std::vector<ExpectedStartupBlocker>& blockers() const { return blockers_; }

  private:
    std::vector<ExpectedStartupBlocker> blockers_;
};

// The clean-up steps a failed stop names.
inline constexpr std::string_view kCleanupStepWaitForFinalBatch = "wait_for_final_batch";
inline constexpr std::string_view kCleanupStepObserverCleanup = "observer_cleanup";
inline constexpr std::string_view kCleanupStepMutagenTermination = "mutagen_termination";
// "git_" and the git operation that failed.
std::string git_cleanup_step(std::string_view operation);

// A failure while stopping a session.
class SyncCleanupError : public LocalSyncError {
  public:
    explicit SyncCleanupError(const std::string& message, std::optional<TaskID> task_id = std::nullopt,
                              std::optional<std::string> cleanup_step = std::nullopt,
                              std::exception_ptr cause = nullptr);
    ~SyncCleanupError() override;

    const std::string& base_message() const { return message_; }
    const std::optional<TaskID>& task_id() const { return task_id_; }
    const std::optional<std::string>& cleanup_step() const { return cleanup_step_; }

  private:
    std::string message_;
    std::optional<TaskID> task_id_;
    std::optional<std::string> cleanup_step_;
};

struct MutagenSyncErrorFields {
    // "create", or "<sync step>.<operation>" for a session's own operations.
    std::string operation;
    std::optional<std::string> session_name;
    std::optional<std::string> sync_mode;
    std::optional<std::string> source_path;
    std::optional<std::string> dest_path;
    std::optional<int> exit_code;
    std::optional<std::string> stderr;
};

// A failed mutagen command.
class MutagenSyncError : public LocalSyncError {
  public:
    MutagenSyncError(const std::string& message, MutagenSyncErrorFields fields);
    ~MutagenSyncError() override;

    const std::string& base_message() const { return message_; }
    const MutagenSyncErrorFields& fields() const { return fields_; }
    const std::string& operation() const { return fields_.operation; }

    static std::string text_of(const std::string& message, const MutagenSyncErrorFields& fields);

  private:
    std::string message_;
    MutagenSyncErrorFields fields_;
};

}  // namespace drovanel
