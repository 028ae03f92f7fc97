#pragma once

// The services under a run loop that the test drives itself: the data model on a SQLite file in the
// test's folder and a task service over it that dispatches nothing.
//
//   const test::TaskServices<> services(folder.path(), {.settings = settings, .config_service = config,
//                                                        .project_service = projects});
//   services.run([&] { ...services.task_service->create_task(task, t)... });

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "database/database_urls.hpp"
#include "database/models/task_inputs.hpp"
#include "interfaces/agents/agent_config.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "services/task_service/base_task_service.hpp"

namespace drovanel::test {

class RunnerlessTaskService final : public BaseTaskService {
  public:
    using BaseTaskService::BaseTaskService;
    void on_restore_task(const Task&) override {}
};

// `Service` is a BaseTaskService with its constructor.
template <class Service = RunnerlessTaskService>
struct TaskServices {
    // `parts` are the services the task service is given besides its data model; absent ones stay
    // null. The database is a SQLite file in `folder` unless `database_url` names another.
    TaskServices(const std::filesystem::path& folder, const ServiceCollectionForTask& parts,
                 const std::optional<std::string>& database_url = std::nullopt)
        : engine(database::create_new_engine(
              database_url.value_or("sqlite:///" + (folder / "database.db").string()))),
          data_model(std::make_shared<SQLDataModelService>(engine,
                                                           std::make_shared<ConcurrencyGroup>("data_model"))),
          task_service(std::make_shared<Service>(
              std::make_shared<ConcurrencyGroup>("task_service"), parts.settings, parts.environment_service,
              data_model, parts.config_service, parts.git_repo_service, parts.project_service,
              folder / "task_sync",
              [](const Task&, const ServiceCollectionForTask&, const std::optional<Timestamp>&,
                 const DrovanelSettings&,
                 ConcurrencyGroup&) -> std::optional<TaskTransactionCallback> { return std::nullopt; })),
          for_task(parts) {
        for_task.data_model_service = data_model;
        for_task.task_service = task_service;
    }

    // Stores a project and a queued task of the hello agent on `initial_branch` in it; the services
    // must be running.
    Task store_task(const std::string& initial_branch = "main") const {
        Project project;
        project.organization_reference = OrganizationReference("organization");
        project.name = "project";
        project = data_model->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { return t.upsert_project(project); });
        AgentTaskInputsV1 inputs;
        inputs.agent_config = HelloAgentConfig{};
        inputs.initial_branch = initial_branch;
        Task task;
        task.organization_reference = OrganizationReference("organization");
        task.user_reference = UserReference("user");
        task.project_id = project.object_id;
        task.input_data = inputs;
        return data_model->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { return task_service->create_task(task, t); });
    }

    // Runs `body` with the data model and the task service started.
    void run(const std::function<void()>& body) const {
        data_model->run([&] { task_service->run(body); });
    }

    std::shared_ptr<sql::Engine> engine;
    std::shared_ptr<SQLDataModelService> data_model;
    std::shared_ptr<Service> task_service;
    ServiceCollectionForTask for_task;
};

}  // namespace drovanel::test
