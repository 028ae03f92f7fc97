#pragma once

// Pairing Mode: at most one task at a time has its branch and files mirrored into the user's
// repository and back. The routes see the service through this interface only.
//
//   if (services.local_sync_service->is_task_synced(task_id)) throw HttpException(409, ...);
//   session.open_transaction(services, [&](DataModelTransaction& t) {
//       services.local_sync_service->sync_to_task(task_id, t);
//   });

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/describe/enum.hpp>

#include "core/ids/object_ids.hpp"
#include "core/models/time.hpp"
#include "core/services/service.hpp"
#include "database/models/records.hpp"
#include "interfaces/messages/system_messages.hpp"
#include "services/data_model_service/data_model_service.hpp"
#include "services/task_service/task_service.hpp"

namespace drovanel {

// One pairing.
struct SyncSessionInfo {
    TaskID task_id;
    ProjectID project_id;
    std::string sync_name;
    // The task's branch, which the user's repository is put on.
    std::string sync_branch;
    // The user's branch before the first pairing of a chain of switches ("HEAD" when detached).
    std::string original_branch;

    bool is_switching_branches() const { return original_branch != sync_branch; }
    bool operator==(const SyncSessionInfo&) const = default;
};

enum class LocalSyncHighLevelStatus { ACTIVE, PAUSED, STOPPED };
BOOST_DESCRIBE_ENUM(LocalSyncHighLevelStatus, ACTIVE, PAUSED, STOPPED)

// The lifecycle of a session's file-system observer, in order.
enum class ObserverLifecycle { INITIALIZED, RUNNING, STOPPING, STOPPED };
BOOST_DESCRIBE_ENUM(ObserverLifecycle, INITIALIZED, RUNNING, STOPPING, STOPPED)

enum class LocalSyncPathBatchSchedulerStatus {
    IDLE,
    HANDLING_PENDING,
    RECONCILING,
    PAUSED_ON_KNOWN_NOTICE,
    PAUSED_ON_UNEXPECTED_EXCEPTION,
    STOPPING,
};
BOOST_DESCRIBE_ENUM(LocalSyncPathBatchSchedulerStatus, IDLE, HANDLING_PENDING, RECONCILING,
                    PAUSED_ON_KNOWN_NOTICE, PAUSED_ON_UNEXPECTED_EXCEPTION, STOPPING)

using LocalSyncSentMessage =
    std::variant<LocalSyncSetupStartedMessage, LocalSyncSetupProgressMessage, LocalSyncSetupAndEnabledMessage,
                 LocalSyncUpdatePendingMessage, LocalSyncUpdateCompletedMessage, LocalSyncUpdatePausedMessage,
                 LocalSyncDisabledMessage>;

// The running session as the routes read it.
struct LocalSyncSessionState {
    SyncSessionInfo info;
    LocalSyncPathBatchSchedulerStatus scheduler_status = LocalSyncPathBatchSchedulerStatus::IDLE;
    ObserverLifecycle observer_lifecycle = ObserverLifecycle::RUNNING;
    Timestamp start_time;
    std::optional<Timestamp> stop_time;
    std::optional<LocalSyncSentMessage> last_sent_message;

    // The notices of the last update message (pause notices first); none after any other message.
    std::vector<LocalSyncNoticeUnion> notices() const;
    LocalSyncHighLevelStatus high_level_status() const;
};

class LocalSyncService : public Service {
  public:
    using Service::Service;

    // None when no session runs or its observer has not started.
    virtual std::optional<LocalSyncSessionState> get_session_state() = 0;
    // Starts pairing with the task, ending any current pairing first. `task`: read through the task
    // service when not given.
    virtual void sync_to_task(const TaskID& task_id, DataModelTransaction& transaction,
                              const std::optional<Task>& task = std::nullopt) = 0;
    // Ends pairing with the task and restores the user's repository.
    virtual void unsync_from_task(const TaskID& task_id, DataModelTransaction& transaction) = 0;
    // Ends the current pairing, if any (at shutdown); never raises a local sync error.
    virtual void cleanup_current_sync(DataModelTransaction& transaction) = 0;
    virtual bool is_task_synced(const TaskID& task_id) = 0;
};

struct LocalSyncServiceCollection : TaskServiceCollection {
    std::shared_ptr<LocalSyncService> local_sync_service;
};

}  // namespace drovanel
