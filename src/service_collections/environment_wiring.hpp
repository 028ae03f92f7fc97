#pragma once

// The environment service as the program builds it: the providers this program can make, and the
// task facts of its stale-image clean-up read from the data model. Lives above both services,
// which know nothing of each other.

#include <filesystem>
#include <memory>

#include "services/environment/default_environment_service.hpp"

namespace drovanel {

// Named only: a caller that passes the data model includes its header.
class SQLDataModelService;
class SQLTransaction;

// One record per stored task whose state is an agent task's, deleted tasks too: the image of its
// state, whether it is deleted or being deleted, whether it is archived, and the Docker images of
// its snapshot messages in message order. A state without an image (never stored by the task
// runner) takes the task's newest snapshot, so that one is kept like any task's latest image.
TaskImageCleanupDataByTaskId read_task_image_cleanup_data(SQLTransaction& transaction);

// Reads the records in one task transaction per call.
TaskImageFactsSource make_task_image_facts_source(std::shared_ptr<SQLDataModelService> data_model);

// The program's providers (their files in `data_folder`) and the task facts from `data_model`.
DefaultEnvironmentServiceOptions make_environment_service_options(
    std::shared_ptr<SQLDataModelService> data_model, const std::filesystem::path& data_folder);

}  // namespace drovanel
