#pragma once

// The local sync service until Pairing Mode is built: there is never a session, so no task is
// synced, a start is refused, and ending pairing only tells the task that it is not paired.

#include <memory>

#include "core/errors/errors.hpp"
#include "services/local_sync/local_sync_service.hpp"

namespace drovanel {

class LocalSyncUnavailableError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

class NullLocalSyncService : public LocalSyncService {
  public:
    NullLocalSyncService(std::shared_ptr<ConcurrencyGroup> concurrency_group,
                         std::shared_ptr<TaskService> task_service)
        : LocalSyncService(std::move(concurrency_group)), task_service_(std::move(task_service)) {}

    std::optional<LocalSyncSessionState> get_session_state() override { return std::nullopt; }
    // LocalSyncUnavailableError.
    void sync_to_task(const TaskID& task_id, DataModelTransaction& transaction,
                      const std::optional<Task>& task) override;
    // Sends the task a LocalSyncDisabledMessage, as ending pairing does for a task that is not paired.
    void unsync_from_task(const TaskID& task_id, DataModelTransaction& transaction) override;
    void cleanup_current_sync(DataModelTransaction&) override {}
    bool is_task_synced(const TaskID&) override { return false; }

  private:
    std::shared_ptr<TaskService> task_service_;
};

}  // namespace drovanel
