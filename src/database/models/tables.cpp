#include "database/models/tables.hpp"

#include <mutex>

#include "database/models/records.hpp"
#include "database/schema/create_tables.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel {

void register_all_tables() {
    static std::once_flag once;
    std::call_once(once, [] {
        using schema::create_tables;
        using schema::ForeignKey;
        using schema::UniqueConstraint;
        create_tables<UserSettings>(
            "user_settings",
            {.constraints = {.unique = {UniqueConstraint{"unique_user_reference", {"user_reference"}}}}});
        create_tables<Project>("project");
        create_tables<Task>(
            "task",
            {.constraints = {
                 .foreign_keys = {
                     ForeignKey{"foreign_key_project_id", "project_id", "project_latest", "object_id"},
                     ForeignKey{"foreign_key_parent_task_id", "parent_task_id", "task_latest", "object_id"},
                 }}});
        create_tables<SavedAgentMessage>(
            "saved_agent_message",
            {.constraints = {.foreign_keys = {ForeignKey{"foreign_key_task_id", "task_id", "task_latest",
                                                         "object_id"}}},
             .is_dual_table = false,
             .has_insertion_sequence = true});
        create_tables<Notification>(
            "notification", {.constraints = {.foreign_keys = {ForeignKey{"foreign_key_task_id", "task_id",
                                                                         "task_latest", "object_id"}}},
                             .is_dual_table = false});
    });
}

}  // namespace drovanel
