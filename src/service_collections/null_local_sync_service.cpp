#include "service_collections/null_local_sync_service.hpp"

#include "core/log/log.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel {

void NullLocalSyncService::sync_to_task(const TaskID& task_id, DataModelTransaction&,
                                        const std::optional<Task>&) {
    throw LocalSyncUnavailableError("Cannot sync to task " + task_id.str() +
                                    ": Pairing Mode is not available in this build");
}

void NullLocalSyncService::unsync_from_task(const TaskID& task_id, DataModelTransaction& transaction) {
    log::debug("No active sync found for task {}. Sending stop message in case of manual cleanup",
               task_id.str());
    task_service_->create_message(LocalSyncDisabledMessage{}, task_id, transaction);
}

}  // namespace drovanel
