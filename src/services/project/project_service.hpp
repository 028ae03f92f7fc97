#pragma once

// Projects: local git repositories the user has opened. The service stores them, keeps the ones
// active in this run, watches their folders, deletes them, and keeps each project's configuration
// (the backup mirror's credentials and the workspace's Claude settings) for the watchers that
// forward it to the project's tasks.

#include <filesystem>
#include <functional>
#include <vector>

#include "config/credentials.hpp"
#include "core/errors/errors.hpp"
#include "core/ids/external_ids.hpp"
#include "core/ids/object_ids.hpp"
#include "core/services/service.hpp"
#include "database/models/records.hpp"
#include "services/data_model_service/data_model_service.hpp"

namespace drovanel {

// Raised by the repository poller as "Project <id> not found".
class ProjectNotFoundError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// Called with every configuration update as it was received (not the merged entry).
using ProjectConfigurationChangeWatcher = std::function<void(const ProjectID&, const ProjectConfiguration&)>;

class ProjectService : public Service {
  public:
    using Service::Service;

    // The active projects that are not deleted, most recently activated first.
    virtual std::vector<Project> get_active_projects() = 0;
    // Marks the project most recently used and puts it first among the active ones (one entry per id).
    virtual void activate_project(const Project& project) = 0;
    // Stores the project of the folder in the caller's transaction without activating it. Once that
    // transaction has committed, the mirror token is provisioned and the workspace settings watched.
    virtual Project initialize_project(const std::filesystem::path& project_path,
                                       const OrganizationReference& organization_reference,
                                       DataModelTransaction& transaction) = 0;
    virtual void register_watcher(ProjectConfigurationChangeWatcher callback) = 0;
    virtual ProjectConfiguration get_current_project_configuration(const Project& project) = 0;
    // Marks the project deleted in the caller's transaction; once committed, its cached repository
    // and its images are removed.
    virtual void delete_project(const Project& project, DataModelTransaction& transaction) = 0;
};

}  // namespace drovanel
