#include "service_collections/environment_wiring.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/messages/message_types.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "services/environment/provider_factories.hpp"

namespace drovanel {

namespace {

// The Docker snapshot images of every task's snapshot messages, each task's in message order: only
// the snapshot rows are read and decoded.
std::map<TaskID, std::vector<std::string>> docker_snapshot_image_ids(SQLTransaction& transaction) {
    std::map<TaskID, std::vector<std::string>> ids;
    for (const SavedAgentMessage& saved :
         transaction.get_messages_of_type(AgentSnapshotRunnerMessage::object_type)) {
        const auto* snapshot = saved.message.get_if<AgentSnapshotRunnerMessage>();
        if (snapshot == nullptr || !snapshot->image) continue;
        if (const auto* docker = std::get_if<LocalDockerImage>(&*snapshot->image))
            ids[saved.task_id].push_back(docker->image_id.str());
    }
    return ids;
}

}  // namespace

TaskImageCleanupDataByTaskId read_task_image_cleanup_data(SQLTransaction& transaction) {
    std::map<TaskID, std::vector<std::string>> snapshot_ids = docker_snapshot_image_ids(transaction);
    TaskImageCleanupDataByTaskId facts;
    for (const Task& task : transaction.get_all_tasks()) {
        if (!task.current_state) continue;
        const auto* state = std::get_if<AgentTaskStateV1>(&*task.current_state);
        if (state == nullptr) continue;
        std::vector<std::string> image_ids;
        if (const auto found = snapshot_ids.find(task.object_id); found != snapshot_ids.end())
            image_ids = std::move(found->second);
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
