#pragma once

// The project service on the user's machine.
//
// Locks, always taken in this order: a project's token lock, then (briefly, inside it) the
// project's repository lock of the git repository service, then the configuration lock, under
// which the file is written and the watchers are called. The activation lock is taken inside
// database transactions and never while the configuration lock is held. The gateway is asked
// outside every database transaction, so a slow gateway never holds the database's write lock.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "core/threads/events.hpp"
#include "core/threads/observable_thread.hpp"
#include "services/config_service/config_service.hpp"
#include "services/data_model_service/data_model_service.hpp"
#include "services/git_repo/default_git_repo_service.hpp"
#include "services/git_repo/git_repo_service.hpp"
#include "services/project/project_configurations.hpp"
#include "services/project/project_service.hpp"

namespace drovanel {

inline constexpr Seconds kProjectPathMonitorInterval{10.0};
inline constexpr Seconds kGitlabTokenRefreshInterval{3600.0};
inline constexpr std::chrono::milliseconds kGatewayTokenTimeout{5000};
inline constexpr std::chrono::days kGitlabTokenLifetime{30};
// The mirror repository that goes with GITLAB_DEFAULT_TOKEN.
inline constexpr std::string_view kDefaultGitlabMirrorUrl =
    "https://gitlab.com/drovanel/user-repo-mirror.git";

struct DefaultProjectServiceOptions {
    // None: the data folder.
    std::optional<std::filesystem::path> data_folder;
    Seconds path_monitor_interval = kProjectPathMonitorInterval;
    Seconds token_refresh_interval = kGitlabTokenRefreshInterval;
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };
};

class DefaultProjectService final : public ProjectService {
  public:
    DefaultProjectService(std::shared_ptr<ConcurrencyGroup> concurrency_group, DrovanelSettings settings,
                          std::shared_ptr<DataModelService> data_model_service,
                          std::shared_ptr<ConfigService> config_service,
                          std::shared_ptr<GitRepoService> git_repo_service,
                          DefaultProjectServiceOptions options = {});

    void start() override;
    void stop() override;

    std::vector<Project> get_active_projects() override;
    void activate_project(const Project& project) override;
    Project initialize_project(const std::filesystem::path& project_path,
                               const OrganizationReference& organization_reference,
                               DataModelTransaction& transaction) override;
    void register_watcher(ProjectConfigurationChangeWatcher callback) override;
    ProjectConfiguration get_current_project_configuration(const Project& project) override;
    void delete_project(const Project& project, DataModelTransaction& transaction) override;

    // Asks for a mirror token when backup is on and stores it; never raises.
    void provision_gitlab_token(const Project& project);
    // Stores the update's values, writes the file and calls the watchers with the update.
    void send_configuration(const ProjectID& project_id, const ProjectConfiguration& configuration);
    bool is_token_due_for_renewal(const ProjectConfiguration& configuration) const;

    const std::filesystem::path& configuration_file_path() const { return configuration_file_path_; }
    const std::filesystem::path& most_recently_used_file_path() const { return most_recently_used_path_; }

  private:
    void load_configurations();
    // Renames the configuration file that could not be read to "<name>.unreadable-<UTC time>",
    // readable by its owner only, and logs where it went.
    void keep_unreadable_configurations_aside();
    // Called with the configuration lock held.
    void save_configurations();
    std::mutex& token_lock(const std::string& project_id);
    void register_workspace_settings_watcher(const Project& project);
    void request_gitlab_token(const Project& project, const UserConfig& user_config);

    struct PeriodicThreadTexts {
        const char* name;
        const char* started;
        const char* stopped;
        const char* already_running;
        const char* round_failed;
    };
    // Starts `thread` (unless it runs) doing `round` until the stop flag is set, `interval` apart.
    void start_periodic_thread(std::shared_ptr<ObservableThread>& thread, const PeriodicThreadTexts& texts,
                               Seconds interval, std::function<void()> round);
    void check_active_project_paths();
    // Provisions the token of every active project that lacks one or whose token is due.
    void refresh_active_project_tokens();
    void check_project_path(const Project& project);
    void remove_project_leftovers(const Project& project);

    DrovanelSettings settings_;
    std::shared_ptr<DataModelService> data_model_service_;
    std::shared_ptr<ConfigService> config_service_;
    std::shared_ptr<GitRepoService> git_repo_service_;
    DefaultProjectServiceOptions options_;
    std::filesystem::path data_folder_;
    std::filesystem::path configuration_file_path_;
    std::filesystem::path most_recently_used_path_;

    std::mutex activation_mutex_;
    std::vector<Project> active_projects_;

    // Guards the threads and their stop flag.
    std::mutex threads_mutex_;
    std::shared_ptr<ShutdownEvent> stop_event_;
    std::shared_ptr<ObservableThread> path_monitor_thread_;
    std::shared_ptr<ObservableThread> token_refresh_thread_;

    // The configuration lock: the map, the file and the watcher calls.
    std::mutex configuration_mutex_;
    StoredProjectConfigurations configurations_;
    std::vector<ProjectConfigurationChangeWatcher> watchers_;

    KeyedLocks<std::string> token_locks_;
};

// The id in the data folder's most_recently_used_project.txt; absent when there is none or it is no
// project id.
std::optional<ProjectID> get_most_recently_used_project_id(
    const std::optional<std::filesystem::path>& data_folder = std::nullopt);
void update_most_recently_used_project(
    const ProjectID& project_id, const std::optional<std::filesystem::path>& data_folder = std::nullopt);

// The folder as one text whatever its spelling: absolute, "." and ".." resolved, no trailing slash.
std::filesystem::path normalized_project_path(const std::filesystem::path& project_path);

}  // namespace drovanel
