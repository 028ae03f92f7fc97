#include "services/project/default_project_service.hpp"

#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <boost/url/url.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/constants.hpp"
#include "config/gitlab/gitlab_environment.hpp"
#include "core/errors/errors.hpp"
#include "core/http/http_client.hpp"
#include "core/ids/deterministic_ids.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/model.hpp"
#include "core/utils/files.hpp"
#include "providers/docker/outdated_docker.hpp"
#include "services/environment/environment_service.hpp"

namespace drovanel {
namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr std::string_view kConfigurationFileName = "project_config.json";
constexpr std::string_view kMostRecentlyUsedFileName = "most_recently_used_project.txt";
constexpr Seconds kThreadJoinTimeout{5.0};

std::optional<std::filesystem::path> local_path_of(const std::optional<std::string>& url) {
    if (!url || !url->starts_with(kFileScheme)) return std::nullopt;
    return std::filesystem::path(url->substr(kFileScheme.size()));
}

std::filesystem::path data_folder_or_default(const std::optional<std::filesystem::path>& data_folder) {
    return data_folder ? *data_folder : get_drovanel_folder();
}

std::string strip_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

std::filesystem::path normalized_project_path(const std::filesystem::path& project_path) {
    std::filesystem::path normal = std::filesystem::absolute(project_path).lexically_normal();
    // "/repo/" and "/repo/." end in an empty component.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

std::optional<ProjectID> get_most_recently_used_project_id(
    const std::optional<std::filesystem::path>& data_folder) {
    const auto path = data_folder_or_default(data_folder) / kMostRecentlyUsedFileName;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string stripped = strip_blanks(text);
    try {
        return ProjectID(stripped);
    } catch (const std::exception&) {
        log::info("Invalid project ID found in most_recently_used_project.txt: {}", stripped);
        return std::nullopt;
    }
}

void update_most_recently_used_project(const ProjectID& project_id,
                                       const std::optional<std::filesystem::path>& data_folder) {
    const auto folder = data_folder_or_default(data_folder);
    std::filesystem::create_directories(folder);
    atomic_writer_to(folder / kMostRecentlyUsedFileName,
                     [&](const std::filesystem::path& temporary) {
                         std::ofstream(temporary, std::ios::binary | std::ios::trunc) << project_id.str();
                     },
                     {.replace_if_exists = true});
}

DefaultProjectService::DefaultProjectService(std::shared_ptr<ConcurrencyGroup> concurrency_group,
                                             DrovanelSettings settings,
                                             std::shared_ptr<DataModelService> data_model_service,
                                             std::shared_ptr<ConfigService> config_service,
                                             std::shared_ptr<GitRepoService> git_repo_service,
                                             DefaultProjectServiceOptions options)
    : ProjectService(std::move(concurrency_group)),
      settings_(std::move(settings)),
      data_model_service_(std::move(data_model_service)),
      config_service_(std::move(config_service)),
      git_repo_service_(std::move(git_repo_service)),
      options_(std::move(options)),
      data_folder_(data_folder_or_default(options_.data_folder)),
      configuration_file_path_(data_folder_ / "configuration" / kConfigurationFileName),
      most_recently_used_path_(data_folder_ / kMostRecentlyUsedFileName) {}

// ---------------------------------------------------------------------------------------------
// Start and stop

void DefaultProjectService::start() {
    std::filesystem::create_directories(configuration_file_path_.parent_path());
    load_configurations();
    {
        const std::lock_guard lock(threads_mutex_);
        stop_event_ = ShutdownEvent::from_parent(concurrency_group().shutdown_event());
    }
    start_periodic_thread(path_monitor_thread_,
                          {.name = "ProjectPathMonitor",
                           .started = "Project path monitoring thread started",
                           .stopped = "Project path monitoring thread stopped",
                           .already_running = "Project path monitoring thread is already running",
                           .round_failed = "Error in project path monitoring"},
                          options_.path_monitor_interval, [this] { check_active_project_paths(); });
    log::info("Started project path monitoring thread");
    start_periodic_thread(token_refresh_thread_,
                          {.name = "ProjectGitlabTokenRefresh",
                           .started = "Project gitlab token refresh thread started",
                           .stopped = "Project gitlab token refresh thread stopped",
                           .already_running = "Project gitlab token refresh thread is already running",
                           .round_failed = "Error in project gitlab token refresh"},
                          options_.token_refresh_interval, [this] { refresh_active_project_tokens(); });
}

void DefaultProjectService::stop() {
    log::info("Stopping project path monitoring thread");
    std::shared_ptr<ObservableThread> path_monitor;
    std::shared_ptr<ObservableThread> token_refresh;
    {
        const std::lock_guard lock(threads_mutex_);
        if (stop_event_) stop_event_->set();
        path_monitor = std::move(path_monitor_thread_);
        token_refresh = std::move(token_refresh_thread_);
    }
    for (const auto& thread : {path_monitor, token_refresh}) {
        if (thread) thread->join(kThreadJoinTimeout);
    }
    log::info("Project path monitoring thread joined");
}

void DefaultProjectService::start_periodic_thread(std::shared_ptr<ObservableThread>& thread,
                                                  const PeriodicThreadTexts& texts, Seconds interval,
                                                  std::function<void()> round) {
    const std::lock_guard lock(threads_mutex_);
    if (thread && thread->is_alive()) {
        log::info(texts.already_running);
        return;
    }
    // Both do their first round at once, then wait on the stop flag between rounds.
    thread = concurrency_group().start_new_thread(
        [stop = stop_event_, texts, interval, round = std::move(round)] {
            log::info(texts.started);
            while (!stop->is_set()) {
                try {
                    round();
                } catch (const std::exception&) {
                    log_exception(std::current_exception(), log::Message(texts.round_failed));
                }
                stop->wait(interval);
            }
            log::info(texts.stopped);
        },
        {.name = texts.name});
}

void DefaultProjectService::check_active_project_paths() {
    for (const Project& project : get_active_projects()) check_project_path(project);
}

void DefaultProjectService::refresh_active_project_tokens() {
    if (!settings_.is_telvo_gateway_configured()) return;
    for (const Project& project : get_active_projects()) {
        if (stop_event_->is_set()) return;
        const ProjectConfiguration configuration = get_current_project_configuration(project);
        if (!configuration.gitlab_token || !configuration.gitlab_url ||
            is_token_due_for_renewal(configuration)) {
            provision_gitlab_token(project);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Active projects

std::vector<Project> DefaultProjectService::get_active_projects() {
    const std::lock_guard lock(activation_mutex_);
    std::vector<Project> active;
    for (const Project& project : active_projects_) {
        if (!project.is_deleted) active.push_back(project);
    }
    return active;
}

void DefaultProjectService::activate_project(const Project& project) {
    const std::lock_guard lock(activation_mutex_);
    update_most_recently_used_project(project.object_id, data_folder_);
    std::erase_if(active_projects_,
                  [&](const Project& active) { return active.object_id == project.object_id; });
    active_projects_.insert(active_projects_.begin(), project);
}

void DefaultProjectService::check_project_path(const Project& project) {
    const auto path = local_path_of(project.user_git_repo_url);
    if (!path) return;
    std::error_code ignored;
    const bool is_accessible = std::filesystem::is_directory(*path, ignored);
    if (is_accessible == project.is_path_accessible) return;
    log::info("Project path accessibility changed for {}: {} -> {}", project.name, project.is_path_accessible,
              is_accessible);
    try {
        data_model_service_->run_transaction(RequestID(), true, [&](DataModelTransaction& transaction) {
            // The stored version, not the copy activated earlier: that copy may miss the user's later
            // edits, or the project may have been deleted since.
            const std::optional<Project> stored = transaction.get_project(project.object_id);
            if (!stored || stored->is_deleted) return;
            const Project updated =
                transaction.upsert_project(with(*stored, &Project::is_path_accessible, is_accessible));
            const std::lock_guard lock(activation_mutex_);
            for (Project& active : active_projects_) {
                if (active.object_id == updated.object_id) active = updated;
            }
        });
        log::info("Successfully updated project {} accessibility to {}", project.name, is_accessible);
    } catch (const std::exception&) {
        log_exception(std::current_exception(), "Failed to update project {project} accessibility",
                      fmt::arg("project", project.name));
    }
}

// ---------------------------------------------------------------------------------------------
// Initialisation and deletion

Project DefaultProjectService::initialize_project(const std::filesystem::path& project_path,
                                                  const OrganizationReference& organization_reference,
                                                  DataModelTransaction& transaction) {
    const std::filesystem::path folder = normalized_project_path(project_path);
    std::optional<ProjectID> project_id;
    std::optional<Project> previous;
    for (const Project& stored : transaction.get_projects(organization_reference)) {
        const auto stored_path = local_path_of(stored.user_git_repo_url);
        if (stored_path && normalized_project_path(*stored_path) == folder) {
            project_id = stored.object_id;
            previous = stored;
            break;
        }
    }
    if (!project_id) {
        // The normalised path, so that every spelling of the folder repeats the id.
        project_id =
            ProjectID(get_deterministic_typeid_suffix(organization_reference.str() + folder.string()));
        previous = transaction.get_project(*project_id);
    }

    const std::optional<std::string> mirror_url = get_gitlab_environment_value(kGitlabProjectUrlName);
    log::info("Mirror url {} loaded", mirror_url ? http::redact_url_credentials(*mirror_url) : "None");

    Project project;
    project.object_id = *project_id;
    project.organization_reference = organization_reference;
    project.name = folder.filename().string();
    project.user_git_repo_url = std::string(kFileScheme) + folder.string();
    project.our_git_repo_url = mirror_url;
    // What the user set on the project survives opening it again.
    if (previous) {
        project.default_system_prompt = previous->default_system_prompt;
        project.is_loggable = previous->is_loggable;
    }
    project = transaction.upsert_project(project);

    token_lock(project.object_id.str());
    // After the commit: the gateway may take seconds, and the database must not wait for it.
    transaction.add_callback([this, project] {
        provision_gitlab_token(project);
        register_workspace_settings_watcher(project);
    });
    return project;
}

void DefaultProjectService::delete_project(const Project& project, DataModelTransaction& transaction) {
    transaction.upsert_project(with(project, &Project::is_deleted, true));
    {
        const std::lock_guard lock(activation_mutex_);
        std::erase_if(active_projects_,
                      [&](const Project& active) { return active.object_id == project.object_id; });
    }
    // Files and images go once the deletion is committed: a rolled-back deletion keeps them, and no
    // docker command runs while the transaction holds the database.
    transaction.add_callback([this, project] { remove_project_leftovers(project); });
}

void DefaultProjectService::remove_project_leftovers(const Project& project) {
    const std::filesystem::path cached = project.get_cached_repo_path();
    log::info("Cleaning up cached repo path: {}", cached.string());
    if (std::filesystem::exists(cached)) std::filesystem::remove_all(cached);
    log::info("Destroying outdated docker containers and images for project {}", project.object_id);
    const std::string prefix = get_standard_environment_prefix();
    const std::string id = project.object_id.str();
    destroy_outdated_docker_images(
        [&](const std::string& name) {
            return name.starts_with(prefix) && name.find(id) != std::string::npos;
        },
        concurrency_group());
}

// ---------------------------------------------------------------------------------------------
// Configurations

std::mutex& DefaultProjectService::token_lock(const std::string& project_id) {
    return token_locks_.lock_for(project_id);
}

void DefaultProjectService::load_configurations() {
    StoredProjectConfigurations loaded;
    std::ifstream file(configuration_file_path_, std::ios::binary);
    if (!file) {
        log::debug("No project configuration file found, using defaults");
    } else {
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        try {
            loaded = parse_project_configurations(text);
        } catch (const std::exception& e) {
            // Treated as empty: the next update writes the whole file anew, so the unreadable one
            // (with every project's token) is kept aside first.
            log::error("Unable to load project configurations: {}", e.what());
            keep_unreadable_configurations_aside();
        }
    }
    for (const auto& [project_id, stored] : loaded) token_lock(project_id);
    const std::lock_guard lock(configuration_mutex_);
    configurations_ = std::move(loaded);
}

void DefaultProjectService::keep_unreadable_configurations_aside() {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(options_.now());
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    const std::string stem =
        fmt::format("{}.unreadable-{:%Y%m%dT%H%M%S}Z", configuration_file_path_.string(), utc);
    std::filesystem::path kept = stem;
    for (int n = 1; std::filesystem::exists(kept); ++n) kept = fmt::format("{}-{}", stem, n);
    std::error_code error;
    // It holds tokens: readable by its owner only, whatever it was before.
    std::filesystem::permissions(configuration_file_path_,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 error);
    if (!error) std::filesystem::rename(configuration_file_path_, kept, error);
    if (error) {
        log::error("Could not keep the unreadable project configuration file {} aside: {}",
                   configuration_file_path_.string(), error.message());
        return;
    }
    log::warning("Kept the unreadable project configuration file aside as {}", kept.string());
}

void DefaultProjectService::save_configurations() {
    try {
        std::filesystem::create_directories(configuration_file_path_.parent_path());
        config_detail::write_private_file_atomically(configuration_file_path_,
                                                     dump_project_configurations(configurations_));
        log::debug("Saved project configurations to file");
    } catch (const std::exception& e) {
        log::error("Failed to save project configurations: {}", e.what());
    }
}

void DefaultProjectService::register_watcher(ProjectConfigurationChangeWatcher callback) {
    const std::lock_guard lock(configuration_mutex_);
    watchers_.push_back(std::move(callback));
}

ProjectConfiguration DefaultProjectService::get_current_project_configuration(const Project& project) {
    const std::lock_guard lock(configuration_mutex_);
    ProjectConfiguration configuration;
    const auto found = configurations_.find(project.object_id.str());
    if (found == configurations_.end()) return configuration;
    const StoredProjectConfiguration& stored = found->second;
    configuration.gitlab_token = stored.gitlab_token;
    configuration.gitlab_url = stored.gitlab_url;
    configuration.token_expires_at_iso = stored.token_expires_at_iso;
    if (stored.claude_workspace_settings) {
        json::Json settings = json::Json::parse(*stored.claude_workspace_settings, nullptr, false);
        if (settings.is_discarded()) {
            log::error("Failed to deserialize workspace settings for project {}", project.object_id);
        } else {
            configuration.claude_workspace_settings = std::move(settings);
        }
    }
    return configuration;
}

void DefaultProjectService::send_configuration(const ProjectID& project_id,
                                               const ProjectConfiguration& configuration) {
    const std::string id = project_id.str();
    log::debug("Sending configuration to project: {}", id);
    const bool is_empty =
        !configuration.gitlab_token && !configuration.gitlab_url && !configuration.claude_workspace_settings;
    if (is_empty) {
        const std::lock_guard lock(configuration_mutex_);
        if (!configurations_.contains(id)) {
            log::debug("No configuration to send to project: {}", id);
            return;
        }
    }
    token_lock(id);
    const std::lock_guard lock(configuration_mutex_);
    StoredProjectConfiguration entry = configurations_[id];
    if (configuration.gitlab_token) {
        log::debug("Updating GitLab token configuration for project: {}", id);
        entry.gitlab_token = configuration.gitlab_token;
        if (configuration.token_expires_at_iso) {
            log::debug("Updating GitLab token expiration time for project: {}", id);
            entry.token_expires_at_iso = configuration.token_expires_at_iso;
        }
    }
    if (configuration.gitlab_url) {
        log::debug("Updating GitLab URL configuration for project: {}", id);
        entry.gitlab_url = configuration.gitlab_url;
    }
    if (configuration.claude_workspace_settings) {
        log::debug("Updating Claude workspace settings for project: {}", id);
        entry.claude_workspace_settings = configuration.claude_workspace_settings->dump(
            -1, ' ', false, json::Json::error_handler_t::replace);
    }
    configurations_[id] = std::move(entry);
    save_configurations();
    for (const auto& watcher : watchers_) {
        try {
            watcher(project_id, configuration);
        } catch (const std::exception& e) {
            log::error("Error in project configuration watcher callback: {}", e.what());
        }
    }
    log::debug("Finished sending configuration message to project: {}", id);
}

bool DefaultProjectService::is_token_due_for_renewal(const ProjectConfiguration& configuration) const {
    return drovanel::is_token_due_for_renewal(configuration.token_expires_at_iso,
                                              to_local_timestamp(options_.now()));
}

void DefaultProjectService::register_workspace_settings_watcher(const Project& project) {
    if (!config_service_->get_user_config().is_claude_settings_synchronized) return;
    const auto folder = local_path_of(project.user_git_repo_url);
    if (!folder) return;
    const ProjectID project_id = project.object_id;
    config_service_->register_project_configuration_watcher(
        project_id, *folder, [this, project_id](const ProjectConfiguration& configuration) {
            log::debug("Workspace settings changed for project {}", project_id);
            send_configuration(project_id, configuration);
        });
    log::debug("Registered workspace settings watcher for project {} at {}", project_id, folder->string());
}

// ---------------------------------------------------------------------------------------------
// The mirror token

void DefaultProjectService::provision_gitlab_token(const Project& project) {
    const std::lock_guard token_guard(token_lock(project.object_id.str()));
    try {
        const UserConfig user_config = config_service_->get_user_config();
        if (!user_config.is_repo_backup_enabled) {
            log::info("GitLab mirroring disabled or user config not available");
            return;
        }
        request_gitlab_token(project, user_config);
    } catch (const std::exception& e) {
        log::error("Failed to provision GitLab token for project {}: {}", project.object_id, e.what());
    }
}

void DefaultProjectService::request_gitlab_token(const Project& project, const UserConfig& user_config) {
    const auto folder = local_path_of(project.user_git_repo_url);
    if (!folder) {
        log::error("Project does not have a valid local git repository URL");
        return;
    }
    log::info("Provisioning GitLab token for project: {}", folder->string());
    const std::string commit_hash = git_repo_service_->open_local_user_git_repo_for_read(
        project, [](ReadOnlyGitRepo& repo) { return repo.get_current_commit_hash(); });
    log::debug("Base commit hash: {}", commit_hash);

    const std::string endpoint =
        settings_.TELVO_GATEWAY_BASE_URL +
        std::string(endpoint_path(GatewayRemoteAPIEndpoints::GITLAB_ANONYMOUS_PAT_ENDPOINT).substr(1));
    log::debug("Gateway url for PAT is {}", endpoint);
    log::debug("Gitlab mirroring is enabled: {}", settings_.is_telvo_gateway_configured());

    std::optional<Secret> token;
    std::optional<std::string> url;
    if (!settings_.is_telvo_gateway_configured()) {
        log::info("GitLab mirroring disabled, PAT not generated");
    } else if (!settings_.GITLAB_DEFAULT_TOKEN.unwrap().empty()) {
        token = settings_.GITLAB_DEFAULT_TOKEN;
        url = std::string(kDefaultGitlabMirrorUrl);
    } else {
        boost::urls::url target(endpoint);
        target.params().append({"base_commit_hash", commit_hash});
        target.params().append({"user_id", user_config.anonymous_access_token.unwrap()});
        // Texts of failures name the URL; its query holds the installation's access token.
        const std::string full_url(target.buffer());
        const std::string shown_url = endpoint + "?" + std::string(kSecretMask);
        std::shared_ptr<ShutdownEvent> stop;
        {
            const std::lock_guard lock(threads_mutex_);
            stop = stop_event_;
        }
        try {
            const http::Response response = http::send(
                {.method = "POST", .url = full_url, .timeout = kGatewayTokenTimeout, .is_abandoned = [stop] {
                     return stop != nullptr && stop->is_set();
                 }});
            if (response.status >= 400) {
                throw Error(fmt::format("POST {} answered with status {}", shown_url, response.status));
            }
            GatewayTokenReply reply = parse_gateway_token_reply(response.body);
            token = std::move(reply.access_token);
            url = std::move(reply.url);
        } catch (const http::HttpError& e) {
            if (e.is_timeout()) {
                log::error("Call to telvo_gateway reached local timeout, continuing without mirroring.");
            } else {
                std::string text = e.what();
                replace_all(text, full_url, shown_url);
                throw Error(text);
            }
        }
    }

    if (token && !token->unwrap().empty() && url && !url->empty()) {
        log::info("Retrieved GitLab access token from telvo-gateway");
        log::debug("Gitlab project url: {}", http::redact_url_credentials(*url));
        const std::string expiry =
            format_local_iso(to_local_timestamp(options_.now()) + std::chrono::days(kGitlabTokenLifetime));
        send_configuration(project.object_id,
                           {.gitlab_token = token, .gitlab_url = url, .token_expires_at_iso = expiry});
        log::debug("Successfully sent GitLab configuration to project: {}", project.object_id);
    } else {
        log::info("Failed to retrieve GitLab access token from telvo-gateway");
    }
}

}  // namespace drovanel
