#pragma once

// The tables of the stored records, registered once per process in this order (the task table's
// foreign keys need project_latest and task_latest): user_settings, project, task,
// saved_agent_message, notification.

#include "database/schema/tables.hpp"

namespace drovanel {

// Registers every table in the registry (schema::metadata()); later calls do nothing.
void register_all_tables();

}  // namespace drovanel
