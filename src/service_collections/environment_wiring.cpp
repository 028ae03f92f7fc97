#include "service_collections/environment_wiring.hpp"

#include <string>
#include <utility>
#include <vector>

#include "interfaces/messages/message_types.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "services/environment/provider_factories.hpp"

namespace drovanel {

namespace {

// The Docker snapshot images of the task's snapshot messages, in message order.
std::vector<std::string> docker_snapshot_image_ids(SQLTransaction& transaction, const TaskID& task_id) {
    std::vector<std::string> ids;
    for (const SavedAgentMessage& saved : transaction.get_messages_for_task(task_id)) {
        const auto* snapshot = saved.message.get_if<AgentSnapshotRunnerMessage>();
        if (snapshot == nullptr || !snapshot->image) continue;
        if (const auto* docker = std::get_if<LocalDockerImage>(&*snapshot->image))
            ids.push_back(docker->image_id.str());
    }
    return ids;
}

}  // namespace

TaskImageCleanupDataByTaskId read_task_image_cleanup_data(SQLTransaction& transaction) {
    TaskImageCleanupDataByTaskId facts;
    for (const Task& task : transaction.get_all_tasks()) {
        if (!task.current_state) continue;
        const auto* state = std::get_if<AgentTaskStateV1>(&*task.current_state);
        if (state == nullptr) continue;
        std::vector<std::string> image_ids = docker_snapshot_image_ids(transaction, task.object_id);
        std::string last_image_id;
        if (state->image) {
            last_image_id = image_id_text(*state->image);
        } else if (!image_ids.empty()) {
            last_image_id = image_ids.back();
        }
        facts.insert_or_assign(task.object_id, TaskImageCleanupData{
                                                   .task_id = task.object_id,
                                                   .last_image_id = std::move(last_image_id),
                                                   .is_deleted = task.is_deleted || task.is_deleting,
                                                   .is_archived = task.is_archived,
                                                   .all_image_ids = std::move(image_ids),
                                               });
    }
    return facts;
}

TaskImageFactsSource make_task_image_facts_source(std::shared_ptr<SQLDataModelService> data_model) {
    return [data_model = std::move(data_model)] {
        return data_model->run_sql_transaction(
            RequestID(), /*is_user_request=*/false,
            [](SQLTransaction& transaction) { return read_task_image_cleanup_data(transaction); });
    };
}

DefaultEnvironmentServiceOptions make_environment_service_options(
    std::shared_ptr<SQLDataModelService> data_model, const std::filesystem::path& data_folder) {
    return DefaultEnvironmentServiceOptions{
        .provider_factories = make_provider_factories(data_folder),
        .task_image_facts = make_task_image_facts_source(std::move(data_model)),
    };
}

}  // namespace drovanel
